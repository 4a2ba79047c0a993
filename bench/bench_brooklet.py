"""brooklet against its baselines, as ratios measured in one run.

The pipeline is ``range(0, N).map(f).filter(p)`` collected into a list. The
floor is a bare Python loop calling the same f and p; the peer is reactivex.
When tidewire is importable (and has the operators), its row is shown beside
brooklet's.

    python3 bench/bench_brooklet.py [N] [repeats]
"""

import sys
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def f(x):
    return x + 1


def p(x):
    return x % 3 == 0


def python_loop(n):
    out = []
    for x in range(n):
        y = f(x)
        if p(y):
            out.append(y)
    return out


def brooklet_chain(n):
    import brooklet

    return brooklet.PyObservable.range(0, n).map(f).filter(p).collect()


def tidewire_chain(n):
    import tidewire

    return tidewire.Observable.range(0, n).map(f).filter(p).collect()


def reactivex_chain(n):
    import reactivex
    from reactivex import operators as ops

    out = []
    reactivex.range(0, n).pipe(ops.map(f), ops.filter(p)).subscribe(out.append)
    return out


def best_time(fn):
    best = float("inf")
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn(N)
        best = min(best, time.perf_counter() - start)
    return best, result


def available(name, fn):
    """A peer that is not installed, or lacks an operator, is left out."""
    try:
        fn(10)
        return True
    except (ImportError, AttributeError) as exc:
        print(f"({name} left out: {exc})")
        return False


def main():
    rows = [("python loop", python_loop), ("brooklet", brooklet_chain)]
    for name, fn in (("tidewire", tidewire_chain), ("reactivex", reactivex_chain)):
        if available(name, fn):
            rows.append((name, fn))

    print(f"range(0, {N:,}).map(f).filter(p) collected, best of {REPEATS}")
    expected = python_loop(N)
    timings = {}
    for name, fn in rows:
        seconds, result = best_time(fn)
        if result != expected:
            raise SystemExit(f"{name} produced a different result")
        timings[name] = seconds

    floor, ours = timings["python loop"], timings["brooklet"]
    print(f"{'':14}{'seconds':>10}{'vs loop':>10}{'vs brooklet':>13}")
    for name, seconds in timings.items():
        print(f"{name:14}{seconds:10.3f}{seconds / floor:9.2f}x{seconds / ours:12.2f}x")


if __name__ == "__main__":
    main()
