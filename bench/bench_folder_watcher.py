"""Folder watcher benchmark: tidewire's FolderDispatcher against watchdog and
a plain Python scan, on the same trees, in the same run.

  python3 bench/bench_folder_watcher.py [--folders 10000] [--mkdirs 1000]

Measures
  polling  cost of one polling pass over a tree of N folders (each holding a
           file, which the folder watcher never looks at). tidewire's pass is
           read from process CPU time while a polling dispatcher runs with a
           10 ms interval: cpu = passes * c and passes = wall / (interval + c)
           give c = cpu * interval / (wall - cpu). Baselines: the same
           snapshot written with os.scandir (folders only, the floor a user
           would write) and watchdog's DirectorySnapshot (what its polling
           observer takes every pass), both timed directly.
  latency  mkdir -> the subscriber's call, folders created one at a time (the
           next after the previous was delivered), p50 and p99, for tidewire's
           native dispatcher and watchdog's inotify Observer.
Needs watchdog (pip install watchdog). Figures are ratios within one run;
absolute numbers depend on the machine.
"""
import argparse
import os
import shutil
import statistics
import tempfile
import threading
import time

import tidewire

try:
    from watchdog.events import FileSystemEventHandler
    from watchdog.observers import Observer
    from watchdog.utils.dirsnapshot import DirectorySnapshot
except ImportError:  # pragma: no cover - reported, not fatal
    Observer = None

CREATED = tidewire.FolderChangeType.CREATED


def percentile(values, q):
    values = sorted(values)
    k = max(0, min(len(values) - 1, int(round(q / 100.0 * (len(values) - 1)))))
    return values[k]


def build_tree(root, folders):
    """`folders` folders, 100 per parent, each with one small file."""
    made = 0
    group = 0
    while made < folders:
        parent = os.path.join(root, f"g{group}")
        os.mkdir(parent)
        made += 1
        for i in range(min(99, folders - made)):
            leaf = os.path.join(parent, f"d{i}")
            os.mkdir(leaf)
            with open(os.path.join(leaf, "f.txt"), "w") as f:
                f.write("x")
            made += 1
        group += 1


def scandir_snapshot(root):
    snapshot = {root: os.stat(root).st_mtime_ns}
    stack = [root]
    while stack:
        with os.scandir(stack.pop()) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    snapshot[entry.path] = entry.stat(follow_symlinks=False).st_mtime_ns
                    stack.append(entry.path)
    return snapshot


def best_of(fn, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def tidewire_pass_cost(root, seconds=3.0, interval=0.01):
    dispatcher = tidewire.FolderDispatcher([root], backend="polling", interval=interval)
    dispatcher.start()
    time.sleep(0.5)  # the first snapshot
    wall0, cpu0 = time.perf_counter(), time.process_time()
    time.sleep(seconds)
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    dispatcher.stop()
    return cpu * interval / max(wall - cpu, 1e-9)


def bench_polling(folders):
    root = tempfile.mkdtemp(prefix="bench_folders_")
    try:
        build_tree(root, folders)
        count = len(scandir_snapshot(root)) - 1
        rows = [("tidewire FolderDispatcher (polling)", tidewire_pass_cost(root)),
                ("os.scandir snapshot (Python floor)", best_of(lambda: scandir_snapshot(root)))]
        if Observer is not None:
            rows.append(("watchdog DirectorySnapshot", best_of(lambda: DirectorySnapshot(root), 3)))
        print(f"\npolling pass over {count} folders (each with one file)")
        base = rows[0][1]
        for name, cost in rows:
            print(f"  {name:38s} {cost * 1e3:8.2f} ms   x{cost / base:6.1f} of tidewire")
    finally:
        shutil.rmtree(root, ignore_errors=True)


class Arrivals:
    def __init__(self):
        self.cond = threading.Condition()
        self.times = {}

    def arrived(self, path):
        now = time.perf_counter()
        with self.cond:
            self.times.setdefault(path, now)
            self.cond.notify_all()

    def wait(self, path, timeout=5.0):
        with self.cond:
            return self.cond.wait_for(lambda: path in self.times, timeout)


def measure_latency(root, mkdirs, arrivals):
    latencies = []
    for i in range(mkdirs):
        path = os.path.join(root, f"n{i}")
        start = time.perf_counter()
        os.mkdir(path)
        if not arrivals.wait(path):
            raise RuntimeError(f"no record for {path}")
        latencies.append(arrivals.times[path] - start)
    return latencies


def tidewire_latency(mkdirs):
    root = tempfile.mkdtemp(prefix="bench_lat_tw_")
    arrivals = Arrivals()
    dispatcher = tidewire.FolderDispatcher([root], change_types=[CREATED])
    dispatcher.subscribe(lambda record: arrivals.arrived(record.path))
    try:
        with dispatcher:
            return measure_latency(root, mkdirs, arrivals)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def watchdog_latency(mkdirs):
    root = tempfile.mkdtemp(prefix="bench_lat_wd_")
    arrivals = Arrivals()

    class Handler(FileSystemEventHandler):
        def on_created(self, event):
            if event.is_directory:
                arrivals.arrived(event.src_path)

    observer = Observer()
    observer.schedule(Handler(), root, recursive=True)
    observer.start()
    try:
        return measure_latency(root, mkdirs, arrivals)
    finally:
        observer.stop()
        observer.join()
        shutil.rmtree(root, ignore_errors=True)


def bench_latency(mkdirs):
    rows = [("tidewire FolderDispatcher (native)", tidewire_latency(mkdirs))]
    if Observer is not None:
        rows.append(("watchdog Observer (inotify)", watchdog_latency(mkdirs)))
    print(f"\nlatency mkdir -> subscriber, {mkdirs} folders one at a time")
    base = statistics.median(rows[0][1])
    for name, values in rows:
        p50, p99 = percentile(values, 50), percentile(values, 99)
        print(f"  {name:38s} p50 {p50 * 1e3:7.3f} ms  p99 {p99 * 1e3:7.3f} ms"
              f"   p50 x{p50 / base:6.1f} of tidewire")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folders", type=int, default=10_000)
    parser.add_argument("--mkdirs", type=int, default=1_000)
    args = parser.parse_args()
    if Observer is None:
        print("watchdog is not installed: its rows are skipped")
    bench_polling(args.folders)
    bench_latency(args.mkdirs)


if __name__ == "__main__":
    main()
