"""File watcher benchmark: tidewire's FileDispatcher against a watchdog
Observer, on the same directory, in the same run.

  python3 bench/bench_file_watcher.py [--files 1000] [--burst 10000] [--idle 5]

Measures
  latency  creation of a file -> the subscriber's call, files created one at a
           time (the next one after the previous was delivered), p50 and p99;
  burst    N files created as fast as possible in a watched tree: how many
           CREATED records arrive (none may be lost) and how long until the
           last one does;
  idle     process CPU time over a few seconds with a running watcher on a
           tree and nothing happening, as a share of one core.
Needs watchdog (pip install watchdog). Figures are ratios within one run;
absolute numbers depend on the machine.
"""
import argparse
import os
import resource
import shutil
import statistics
import tempfile
import threading
import time

import tidewire

try:
    from watchdog.events import FileSystemEventHandler
    from watchdog.observers import Observer
except ImportError:  # pragma: no cover - reported, not fatal
    Observer = None

CREATED = tidewire.FileChangeType.CREATED


def percentile(values, q):
    values = sorted(values)
    k = max(0, min(len(values) - 1, int(round(q / 100.0 * (len(values) - 1)))))
    return values[k]


class Arrivals:
    """Arrival time of each created path, with a wait for one path or a count."""

    def __init__(self):
        self.cond = threading.Condition()
        self.times = {}

    def arrived(self, path):
        t = time.perf_counter_ns()
        with self.cond:
            if path not in self.times:
                self.times[path] = t
                self.cond.notify_all()

    def wait_path(self, path, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while path not in self.times:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def wait_count(self, n, quiet=3.0):
        """Waits for n arrivals, or until none came for `quiet` seconds."""
        with self.cond:
            last_len, last_change = len(self.times), time.monotonic()
            while len(self.times) < n:
                self.cond.wait(0.05)
                if len(self.times) != last_len:
                    last_len, last_change = len(self.times), time.monotonic()
                elif time.monotonic() - last_change > quiet:
                    break
            return len(self.times)


# Watchers under test: each returns (arrivals, stop function).

def start_tidewire(path, **kwargs):
    arrivals = Arrivals()
    dispatcher = tidewire.FileDispatcher([path], **kwargs)

    def on_record(fd):
        if fd.change_type == CREATED:
            arrivals.arrived(fd.path)

    dispatcher.subscribe(on_record)
    dispatcher.start()
    return arrivals, dispatcher.stop


def start_watchdog(path):
    arrivals = Arrivals()

    class Handler(FileSystemEventHandler):
        def on_created(self, event):
            arrivals.arrived(event.src_path)

    observer = Observer()
    observer.schedule(Handler(), path, recursive=True)
    observer.start()

    def stop():
        observer.stop()
        observer.join()

    return arrivals, stop


def create(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


def measure_latency(start, root, tag, n):
    arrivals, stop = start(root)
    time.sleep(0.2)  # let the watcher settle
    latencies = []
    lost = 0
    try:
        for i in range(n):
            p = os.path.join(root, f"{tag}_{i}")
            t0 = time.perf_counter_ns()
            create(p)
            if arrivals.wait_path(p):
                latencies.append((arrivals.times[p] - t0) / 1e6)
            else:
                lost += 1
    finally:
        stop()
    return latencies, lost


def measure_burst(start, root, tag, n):
    dirs = [os.path.join(root, f"{tag}_d{k}") for k in range(10)]
    for d in dirs:
        os.makedirs(d)
    arrivals, stop = start(root)
    time.sleep(0.2)
    paths = [os.path.join(dirs[i % len(dirs)], f"f{i}") for i in range(n)]
    try:
        t0 = time.perf_counter_ns()
        for p in paths:
            create(p)
        created_s = (time.perf_counter_ns() - t0) / 1e9
        got = arrivals.wait_count(n)
        with arrivals.cond:
            delivered = [arrivals.times[p] for p in paths if p in arrivals.times]
        last_s = (max(delivered) - t0) / 1e9 if delivered else float("nan")
    finally:
        stop()
    return {"delivered": got, "lost": n - len(delivered), "create_s": created_s, "last_s": last_s}


def measure_idle(start, root, seconds):
    for k in range(200):
        os.makedirs(os.path.join(root, "idle", f"d{k // 20}", f"e{k}"), exist_ok=True)
    _, stop = start(os.path.join(root, "idle"))
    time.sleep(0.5)
    try:
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        w0 = time.monotonic()
        time.sleep(seconds)
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.monotonic() - w0
    finally:
        stop()
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return 100.0 * cpu / wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000, help="files for the latency run")
    parser.add_argument("--burst", type=int, default=10000, help="files in the burst")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of idle measurement")
    args = parser.parse_args()

    contenders = [("tidewire native", start_tidewire)]
    if Observer is not None:
        contenders.append(("watchdog", start_watchdog))
    else:
        print("watchdog is not installed: pip install watchdog")

    root = tempfile.mkdtemp(prefix="tidewire-bench-")
    try:
        print(f"latency: {args.files} files created one at a time (ms, creation -> subscriber call)")
        lat = {}
        for name, start in contenders:
            lats, lost = measure_latency(start, root, name.split()[0] + "_lat", args.files)
            lat[name] = lats
            print(f"  {name:16s} p50 {percentile(lats, 50):8.3f}  p99 {percentile(lats, 99):8.3f}"
                  f"  mean {statistics.fmean(lats):8.3f}  lost {lost}")
        if len(lat) == 2:
            tw, wd = lat["tidewire native"], lat["watchdog"]
            print(f"  ratio watchdog/tidewire: p50 {percentile(wd, 50) / percentile(tw, 50):.1f}x"
                  f"  p99 {percentile(wd, 99) / percentile(tw, 99):.1f}x")

        print(f"burst: {args.burst} files created as fast as possible in a tree of 10 directories")
        burst = {}
        for name, start in contenders:
            r = measure_burst(start, root, name.split()[0] + "_burst", args.burst)
            burst[name] = r
            print(f"  {name:16s} delivered {r['delivered']:6d}  lost {r['lost']:6d}"
                  f"  creating took {r['create_s']:.3f} s  last record at {r['last_s']:.3f} s")
        if len(burst) == 2:
            print(f"  ratio watchdog/tidewire (time to last record): "
                  f"{burst['watchdog']['last_s'] / burst['tidewire native']['last_s']:.1f}x")

        print(f"idle: process CPU over {args.idle:.0f} s with a running watcher on 200 directories "
              f"(% of one core)")
        idle = [("tidewire native", start_tidewire),
                ("tidewire polling", lambda p: start_tidewire(p, backend="polling"))]
        if Observer is not None:
            idle.append(("watchdog", start_watchdog))
        for name, start in idle:
            print(f"  {name:16s} {measure_idle(start, root, args.idle):6.2f} %")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
