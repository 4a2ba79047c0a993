"""File-event CPU benchmark: tidewire's FileDispatcher (native inotify
backend) against `inotifywait -m -r` printing every event, on the same work,
in the same run.

  python3 bench/bench_file_events.py [--files 8000 26000] [--runs 3]
                                     [--change-types CREATED,DELETED]

The work: a tar archive of N files (sizes like a source tree, nested
directories) is extracted with tar into an empty watched tree and then
removed again with `rm -rf`. Each watcher runs in its own process:

  inotifywait  -m -r <tree>, its output on a pipe this process drains (it
               must write every event); its CPU is read from
               /proc/<pid>/schedstat (nanoseconds; /proc/<pid>/stat ticks
               if that is missing) before the work and when its output stops;
  tidewire     a child interpreter running a FileDispatcher on the tree with
               one subscriber that counts records by kind; it reads its own
               time.process_time() when told the work starts and whenever its
               count moves, so interpreter start-up does not count.

Each side's CPU has its idle cost over the same wall time taken off (measured
for one second before the work, with the same polling). Both must see every
entry created and deleted: tidewire's CREATED and DELETED counts against the
archive's entries, inotifywait's CREATE and DELETE lines likewise (it may miss
entries in a directory created before its watch is in place; that is shown).
Needs inotify-tools (apt-get install inotify-tools). Figures are ratios
within one run; the absolute numbers depend on the machine.
"""
import argparse
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import threading
import time

_CHILD = textwrap.dedent(r"""
    import json, sys, time
    import tidewire
    root = sys.argv[1]
    KINDS = ("CREATED", "MODIFIED", "DELETED", "RENAMED", "MOVED_IN", "MOVED_OUT", "ACCESS", "ATTRIB")
    kinds = json.loads(sys.argv[2])
    change_types = None if kinds is None else [int(getattr(tidewire.FileChangeType, k)) for k in kinds]
    counts = [0] * 16  # kinds are 0..7; room for unknown ones
    def count(r):
        counts[r.change_type] += 1
    d = tidewire.FileDispatcher([root], backend="native", change_types=change_types)
    d.subscribe(count)
    d.start()
    assert d.backend_name == "native", d.backend_name
    def watch_until_quiet(quiet, wall_limit=None):
        # Polls the counts; returns the CPU and wall time at the last moment
        # they moved (or at the end when nothing moved).
        c0, t0 = time.process_time(), time.monotonic()
        last_total, c_last, t_last = sum(counts), c0, t0
        while True:
            time.sleep(0.02)
            now = time.monotonic()
            total = sum(counts)
            if total != last_total:
                last_total, c_last, t_last = total, time.process_time(), now
            elif wall_limit is not None and now - t0 >= wall_limit:
                return time.process_time() - c0, now - t0
            elif wall_limit is None and now - t_last >= quiet:
                return c_last - c0, t_last - t0
    print("ready", flush=True)
    sys.stdin.readline()
    idle_cpu, idle_wall = watch_until_quiet(0, wall_limit=1.0)
    print("go", flush=True)
    sys.stdin.readline()  # the work has started
    cpu, wall = watch_until_quiet(float(sys.argv[3]))
    d.stop()
    print(json.dumps({"cpu": cpu, "wall": wall, "idle_rate": idle_cpu / idle_wall,
                      "overflows": d.overflow_count,
                      "counts": {k: counts[int(getattr(tidewire.FileChangeType, k))] for k in KINDS}}),
          flush=True)
""")


def build_archive(path, n, seed=1):
    """A tar of n files under one top directory, in nested directories of a
    few to a few dozen entries, sizes log-normal around 3 KiB (capped at
    256 KiB) like a source tree. Returns (files, directories) counted with the
    top directory."""
    rng = random.Random(seed)
    text = (b"static int frobnicate(struct widget *w, size_t n) { return n ? w->id : -1; }\n" * 4096)
    dirs = ["tree"]
    frontier = ["tree"]
    names = []
    while len(names) < n:
        parent = rng.choice(frontier)
        if rng.random() < 0.07 and parent.count("/") < 6:
            d = f"{parent}/d{len(dirs)}"
            dirs.append(d)
            frontier.append(d)
            continue
        names.append(f"{parent}/f{len(names)}.c")
    with tarfile.open(path, "w") as tar:
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1_700_000_000
            tar.addfile(info)
        for name in names:
            size = min(262144, int(rng.lognormvariate(8.0, 1.2)))
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = size, 0o644, 1_700_000_000
            tar.addfile(info, io.BytesIO(text[:size]))
    return len(names), len(dirs)


def do_work(archive, root):
    subprocess.run(["tar", "-xf", archive, "-C", root], check=True)
    subprocess.run(["rm", "-rf", os.path.join(root, "tree")], check=True)


def proc_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_inotifywait(archive, root, quiet):
    proc = subprocess.Popen(["inotifywait", "-m", "-r", root],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        while b"Watches established" not in proc.stderr.readline():
            if proc.poll() is not None:
                raise RuntimeError("inotifywait did not start")
        lines = {"n": 0, "CREATE": 0, "DELETE": 0}

        def drain():
            for line in proc.stdout:
                lines["n"] += 1
                events = line.split(b" ", 2)[1] if line.count(b" ") >= 2 else b""
                if b"CREATE" in events:
                    lines["CREATE"] += 1
                if b"DELETE" in events and b"DELETE_SELF" not in events:
                    lines["DELETE"] += 1

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()

        def until_quiet(quiet_s, wall_limit=None):
            c0, t0 = proc_cpu_seconds(proc.pid), time.monotonic()
            last_n, c_last, t_last = lines["n"], c0, t0
            while True:
                time.sleep(0.02)
                now = time.monotonic()
                if lines["n"] != last_n:
                    last_n, c_last, t_last = lines["n"], proc_cpu_seconds(proc.pid), now
                elif wall_limit is not None and now - t0 >= wall_limit:
                    return proc_cpu_seconds(proc.pid) - c0, now - t0
                elif wall_limit is None and now - t_last >= quiet_s:
                    return c_last - c0, t_last - t0

        idle_cpu, idle_wall = until_quiet(0, wall_limit=1.0)
        result = {}

        def measure():
            cpu, wall = until_quiet(quiet)
            result.update(cpu=cpu, wall=wall)

        m = threading.Thread(target=measure)
        m.start()
        do_work(archive, root)
        m.join()
        cpu = result["cpu"] - idle_cpu / idle_wall * result["wall"]
        return {"cpu": cpu, "wall": result["wall"], "created": lines["CREATE"],
                "deleted": lines["DELETE"], "lines": lines["n"]}
    finally:
        proc.terminate()
        proc.wait()


def run_tidewire(archive, root, quiet, kinds):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, root, json.dumps(kinds), str(quiet)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        assert proc.stdout.readline() == b"ready\n"
        proc.stdin.write(b"idle\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"go\n"
        proc.stdin.write(b"work\n")
        proc.stdin.flush()
        do_work(archive, root)
        r = json.loads(proc.stdout.readline())
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return {"cpu": r["cpu"] - r["idle_rate"] * r["wall"], "wall": r["wall"],
            "created": r["counts"]["CREATED"], "deleted": r["counts"]["DELETED"],
            "records": sum(r["counts"].values()), "overflows": r["overflows"]}


def spread(values):
    return f"{statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, nargs="+", default=[8000, 26000])
    parser.add_argument("--runs", type=int, default=3, help="alternating runs of each watcher")
    parser.add_argument("--quiet", type=float, default=1.5,
                        help="seconds without events that end a run")
    parser.add_argument("--change-types", default=None,
                        help="comma-separated FileChangeType names for tidewire's filter "
                             "(default: none; inotifywait always prints everything)")
    args = parser.parse_args()
    if shutil.which("inotifywait") is None:
        sys.exit("inotifywait is missing: apt-get install inotify-tools")
    kinds = args.change_types.split(",") if args.change_types else None

    work = tempfile.mkdtemp(prefix="tidewire-events-")
    try:
        for n in args.files:
            archive = os.path.join(work, f"tree{n}.tar")
            files, dirs = build_archive(archive, n)
            entries = files + dirs
            print(f"{n} files in {dirs} directories ({os.path.getsize(archive) >> 20} MiB tar), "
                  f"extracted and removed; filter {kinds or 'none'}")
            ratios, per_event, cpu = [], [], {"inotifywait": [], "tidewire": []}
            for run in range(args.runs):
                root = os.path.join(work, f"root{n}_{run}")
                os.mkdir(root)
                iw = run_inotifywait(archive, root, args.quiet)
                tw = run_tidewire(archive, root, args.quiet, kinds)
                os.rmdir(root)
                cpu["inotifywait"].append(iw["cpu"])
                cpu["tidewire"].append(tw["cpu"])
                ratios.append(tw["cpu"] / iw["cpu"])
                # inotifywait misses what lands in a directory before its
                # watch is in place, and so does less work: per event as well.
                per_event.append((tw["cpu"] / tw["records"]) / (iw["cpu"] / iw["lines"]))
                print(f"  run {run + 1}: inotifywait {iw['cpu']:.3f} s "
                      f"(created {iw['created']}/{entries}, deleted {iw['deleted']}/{entries}, "
                      f"{iw['lines']} lines)  tidewire {tw['cpu']:.3f} s "
                      f"(created {tw['created']}/{entries}, deleted {tw['deleted']}/{entries}, "
                      f"{tw['records']} records, {tw['overflows']} overflows)  ratio {tw['cpu'] / iw['cpu']:.2f}")
                if kinds is None or "CREATED" in kinds:
                    if tw["created"] < entries:
                        print(f"    tidewire LOST {entries - tw['created']} creations")
                if kinds is None or "DELETED" in kinds:
                    if tw["deleted"] < entries:
                        print(f"    tidewire LOST {entries - tw['deleted']} deletions")
            print(f"  cpu s, median: inotifywait {spread(cpu['inotifywait'])}  "
                  f"tidewire {spread(cpu['tidewire'])}")
            print(f"  ratio tidewire/inotifywait: {spread(ratios)}")
            print(f"  ratio per event (records vs lines): {spread(per_event)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
