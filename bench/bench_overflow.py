"""Kernel queue overflow benchmark: tidewire's FileDispatcher against a
watchdog Observer, on the same burst, in the same run.

  python3 bench/bench_overflow.py [--files 100000]

Each watcher runs in a child process that stops itself (SIGSTOP) once it
watches an empty folder; this process then creates --files empty files there
(far more events than fs.inotify.max_queued_events, 16384 by default, so
the kernel drops most of them) and continues the child.

Measures
  resynced  continue -> every file reported (tidewire, which rescans after an
            overflow): seconds, and how many were reported twice;
  lost      files never reported, for each watcher (watchdog is given until
            no event has come for 3 s);
  memory    growth of the resident set when a native FileDispatcher starts
            on a tree of --files files, per file: the picture of the tree
            that a resync compares against (and the watch bookkeeping).
Needs watchdog (pip install watchdog). Absolute numbers depend on the machine.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

_TIDEWIRE = textwrap.dedent(r"""
    import json, os, signal, sys, threading, time
    import tidewire
    root, count = sys.argv[1], int(sys.argv[2])
    CREATED = tidewire.FileChangeType.CREATED
    seen, twice, done = set(), [0], threading.Event()
    def keep(r):
        if r.change_type == CREATED:
            if r.path in seen:
                twice[0] += 1
            seen.add(r.path)
            if len(seen) >= count:
                done.set()
    d = tidewire.FileDispatcher([root])
    d.subscribe(keep)
    d.start()
    print("ready", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    done.wait(120)
    t_all = time.monotonic()
    time.sleep(1.0)  # duplicates would follow
    d.stop()
    print(json.dumps({"reported": len(seen), "twice": twice[0], "at": t_all,
                      "overflows": d.overflow_count}), flush=True)
""")

_WATCHDOG = textwrap.dedent(r"""
    import json, os, signal, sys, threading, time
    from watchdog.events import FileSystemEventHandler
    from watchdog.observers import Observer
    root, count = sys.argv[1], int(sys.argv[2])
    seen, last = set(), [time.monotonic()]
    class H(FileSystemEventHandler):
        def on_created(self, event):
            seen.add(event.src_path)
            last[0] = time.monotonic()
    o = Observer()
    o.schedule(H(), root, recursive=True)
    o.start()
    time.sleep(0.2)
    print("ready", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    last[0] = time.monotonic()
    while len(seen) < count and time.monotonic() - last[0] < 3.0:
        time.sleep(0.05)
    o.stop()
    print(json.dumps({"reported": len(seen)}), flush=True)
""")


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def burst(directory, count):
    for i in range(count):
        os.close(os.open(os.path.join(directory, f"n{i}"), os.O_CREAT | os.O_WRONLY, 0o644))


def run_child(script, count):
    root = tempfile.mkdtemp(prefix="tidewire-overflow-")
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        proc = subprocess.Popen([sys.executable, "-c", script, root, str(count)],
                                stdout=subprocess.PIPE, env=env)
        assert proc.stdout.readline() == b"ready\n"
        while not stopped(proc.pid):
            time.sleep(0.01)
        burst(root, count)
        t_cont = time.monotonic()
        os.kill(proc.pid, signal.SIGCONT)
        result = json.loads(proc.stdout.read())
        proc.wait()
        result["t_cont"] = t_cont
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory_per_entry(count):
    import tidewire
    root = tempfile.mkdtemp(prefix="tidewire-picture-")
    try:
        for d in range(count // 1000):
            os.mkdir(os.path.join(root, f"d{d}"))
            burst(os.path.join(root, f"d{d}"), 1000)
        d = tidewire.FileDispatcher([root])
        before = rss_kib()
        d.start()
        after = rss_kib()
        d.stop()
        return (after - before) * 1024.0 / count
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100000)
    args = parser.parse_args()
    n = args.files
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        print(f"burst of {n} files while the watcher is stopped; kernel queue {f.read().strip()} events")

    t = run_child(_TIDEWIRE, n)
    print(f"tidewire  reported {t['reported']}/{n}, lost {n - t['reported']}, twice {t['twice']}, "
          f"overflows {t['overflows']}, continue -> all reported {t['at'] - t['t_cont']:.2f} s")
    try:
        import watchdog  # noqa: F401
    except ImportError:
        print("watchdog  not installed (pip install watchdog)")
    else:
        w = run_child(_WATCHDOG, n)
        print(f"watchdog  reported {w['reported']}/{n}, lost {n - w['reported']} "
              f"({100.0 * (n - w['reported']) / n:.0f} %)")
    print(f"memory    {memory_per_entry(n):.0f} bytes per watched entry (resident set growth at start)")


if __name__ == "__main__":
    main()
