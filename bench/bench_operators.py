"""Operator benchmarks, printed as one table of ratios measured in the same run.

Baselines: the bare Python loop that calls the same callbacks (the floor) and
reactivex, the library a user would otherwise pick (``pip install reactivex``).

    python3 bench/bench_operators.py            # against the installed package
    PYTHONPATH=build/dev:python python3 bench/bench_operators.py

Options: ``--quick`` runs each measurement once (rough figures, for a smoke
test); ``--no-reactivex`` skips the reactivex rows (they take ~10 s).
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

import tidewire
from tidewire import Observable, PublishSubject


def f(x):
    return x + 1


def p(x):
    return x % 2 == 0


def best_of(fn, repeat):
    """Shortest wall time of `repeat` runs, with the collector paused."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best


def best_of_pair(first, second, repeat):
    """best_of for two functions, run alternately so that load from other
    processes on the machine weighs on both alike."""
    a = b = float("inf")
    for _ in range(repeat):
        a = min(a, best_of(first, 1))
        b = min(b, best_of(second, 1))
    return a, b


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, measured, baseline, ratio, goal, ok):
        met = ok if isinstance(ok, str) else ("yes" if ok else "NO")
        self.rows.append((name, measured, baseline, ratio, goal, met))

    def print(self):
        header = ("benchmark", "tidewire", "baseline", "ratio", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*header))
        print(line.format(*("-" * w for w in widths)))
        for row in self.rows:
            print(line.format(*row))


def ms(seconds):
    if seconds < 0.01:
        return f"{seconds * 1e6:.0f} us"
    return f"{seconds * 1e3:.1f} ms"


# 1. map / filter / sum over a million values ------------------------------------------

N_PIPE = 1_000_000


def pipeline_tidewire():
    result = Observable.range(0, N_PIPE).map(f).filter(p).sum().collect()
    assert result == [250000500000], result


def pipeline_floor():
    total = 0
    for i in range(N_PIPE):
        v = f(i)
        if p(v):
            total += v
    assert total == 250000500000


def pipeline_reactivex():
    import reactivex
    from reactivex import operators as ops

    out = []
    reactivex.range(0, N_PIPE).pipe(ops.map(f), ops.filter(p), ops.sum()).subscribe(out.append)
    assert out == [250000500000], out


# 2. subject fan-out to ten subscribers ------------------------------------------------

N_FAN = 100_000
FAN = 10


def make_sinks():
    # Ten distinct trivial Python callables, as a user would subscribe.
    sinks = []
    for _ in range(FAN):
        def sink(value):
            pass
        sinks.append(sink)
    return sinks


def fanout_tidewire():
    subject = PublishSubject()
    for sink in make_sinks():
        subject.subscribe(sink)
    on_next = subject.on_next
    return lambda: [on_next(i) for i in range(N_FAN)] and None


def fanout_floor():
    sinks = make_sinks()

    def run():
        for i in range(N_FAN):
            for sink in sinks:
                sink(i)

    return run


def fanout_reactivex():
    from reactivex.subject import Subject

    subject = Subject()
    for sink in make_sinks():
        subject.subscribe(sink)
    on_next = subject.on_next
    return lambda: [on_next(i) for i in range(N_FAN)] and None


# 3. skip / take on a known list ---------------------------------------------------------

def skip_take(source, k, m):
    out = []
    source.skip(k).take(m).subscribe(out.append)
    assert len(out) == m


def slice_floor(values, k, m):
    out = []
    for v in values[k:k + m]:
        out.append(v)


# 4. resident memory of a ten-operator chain on a subject --------------------------------

N_MEM = 1_000_000


def memory_growth():
    subject = PublishSubject()
    seen = [0]

    def sink(value):
        seen[0] += 1

    chain = (
        Observable.from_subscribe_fn(subject.subscribe)
        .map(f)                                # 1
        .filter(lambda v: True)                # 2
        .scan(0, lambda a, v: v)               # 3
        .do_on_next(lambda v: None)            # 4
        .skip(1)                               # 5
        .take(10 ** 12)                        # 6
        .start_with(-1)                        # 7
        .default_if_empty(None)                # 8
        .map(lambda v: v)                      # 9
        .throttle_events(0.0)                  # 10
    )
    handle = chain.subscribe(sink)
    on_next = subject.on_next
    for i in range(50_000):  # warm the allocator pools first
        on_next(i)
    gc.collect()
    before = resident_bytes()
    for i in range(N_MEM):
        on_next(i)
    gc.collect()
    after = resident_bytes()
    handle.dispose()
    assert seen[0] >= N_MEM
    return after - before


# 5. the reduced core -------------------------------------------------------------------------

def brooklet_rows(table, repeat):
    try:
        import brooklet
    except ImportError:
        return

    def collected(observable):
        if hasattr(observable, "collect"):
            return observable.collect()
        out = []
        observable.subscribe(out.append)
        return out

    def run_brooklet():
        out = collected(brooklet.PyObservable.range(0, N_PIPE).map(f).filter(p))
        assert len(out) == N_PIPE // 2

    def run_floor():
        out = []
        for i in range(N_PIPE):
            v = f(i)
            if p(v):
                out.append(v)

    def run_tidewire():
        out = Observable.range(0, N_PIPE).map(f).filter(p).collect()
        assert len(out) == N_PIPE // 2

    b = best_of(run_brooklet, repeat)
    floor = best_of(run_floor, repeat)
    tw = best_of(run_tidewire, repeat)
    table.add("brooklet range(0,1e6).map(f).filter(p) collected", ms(b), "bare loop " + ms(floor),
              f"{b / floor:.2f}x", "report", True)
    table.add("brooklet vs tidewire, same chain", ms(b), "tidewire " + ms(tw),
              f"{b / tw:.2f}x", "report", True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run per measurement")
    parser.add_argument("--no-reactivex", action="store_true", help="skip the reactivex rows")
    args = parser.parse_args()
    repeat = 1 if args.quick else 7
    try:
        import reactivex  # noqa: F401
        have_rx = not args.no_reactivex
    except ImportError:
        have_rx = False
        print("reactivex is not installed (pip install reactivex): its rows are skipped\n")

    print(f"tidewire from {os.path.dirname(tidewire.__file__) or '.'}, Python {sys.version.split()[0]}\n")
    table = Table()

    # 1
    tw, floor = best_of_pair(pipeline_tidewire, pipeline_floor, repeat)
    ratio = tw / floor
    table.add("range(0,1e6).map(f).filter(p).sum()", ms(tw), "bare loop " + ms(floor),
              f"{ratio:.2f}x", "<=1.0x (never >1.3x)",
              "yes" if ratio <= 1.0 else "within 1.3x" if ratio <= 1.3 else "NO")
    if have_rx:
        rx = best_of(pipeline_reactivex, 1)
        table.add("  same, against reactivex pipe", ms(tw), "reactivex " + ms(rx),
                  f"{rx / tw:.0f}x faster", ">=30x faster", rx / tw >= 30)

    # 2
    tw, floor = best_of_pair(fanout_tidewire(), fanout_floor(), repeat)
    table.add("PublishSubject.on_next to 10 subscribers, 1e5", ms(tw), "bare loop " + ms(floor),
              f"{tw / floor:.2f}x", "<=1.2x", tw / floor <= 1.2)
    if have_rx:
        rx = best_of(fanout_reactivex(), repeat)
        table.add("  same, against reactivex Subject", ms(tw), "reactivex " + ms(rx),
                  f"{rx / tw:.1f}x faster", ">=20x faster", rx / tw >= 20)
        # No implementation can beat the bare loop by much, so this bounds
        # the speed-up that is possible at all.
        table.add("  (reactivex Subject against the bare loop)", ms(rx), "bare loop " + ms(floor),
                  f"{rx / floor:.1f}x", "bound on the above", "-")

    # 3: from_iter takes its snapshot once, when it is called (O(list));
    # skip(k).take(m) on it must then cost O(m), whatever the list's length.
    k = 10_000
    big_list, small_list = list(range(1_000_000)), list(range(20_000))
    big, small = Observable.from_iter(big_list), Observable.from_iter(small_list)
    snapshot = best_of(lambda: Observable.from_iter(big_list), repeat)
    for m in (100, 10_000):
        on_big = best_of(lambda: skip_take(big, k, m), repeat * 3)
        on_small = best_of(lambda: skip_take(small, k, m), repeat * 3)
        table.add(f"from_iter(list).skip({k}).take({m}): 1e6 vs 2e4 items", ms(on_big),
                  "2e4 list " + ms(on_small), f"{on_big / on_small:.2f}x",
                  "~1x (cost not in list size)", on_big / on_small <= 1.5)
    m_small, m_big = 1_000, 100_000
    t_small = best_of(lambda: skip_take(big, k, m_small), repeat * 3)
    t_big = best_of(lambda: skip_take(big, k, m_big), repeat * 3)
    per_item = (t_big / m_big) / (t_small / m_small)
    table.add(f"  take({m_big}) vs take({m_small}), per item", ms(t_big), ms(t_small),
              f"{per_item:.2f}x", "~1x (cost in m)", per_item <= 1.5)
    floor = best_of(lambda: slice_floor(big_list, k, m_big), repeat * 3)
    table.add(f"  take({m_big}) against a loop over the slice", ms(t_big), "bare loop " + ms(floor),
              f"{t_big / floor:.2f}x", "report", True)
    table.add("  (from_iter snapshot of the 1e6 list, once)", ms(snapshot), "-", "-", "report", True)

    # 4
    growth = memory_growth()
    table.add("10-operator chain on a subject, 1e6 values", f"{growth / 2**20:.2f} MB", "-",
              "RSS growth", "<5 MB", growth < 5 * 2**20)

    # 5
    brooklet_rows(table, repeat)

    table.print()


if __name__ == "__main__":
    main()
