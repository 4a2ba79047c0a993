"""asyncio benchmark: `async for` over a PublishSubject fed by another thread,
against the bridge users write by hand (an asyncio.Queue filled through
loop.call_soon_threadsafe from a subscriber), in the same run.

  python3 bench/bench_asyncio.py [--values 100000] [--pings 2000] [--rounds 3]

Measures
  throughput  a thread pushes N values with subject.on_next as fast as it can;
              the loop consumes them with `async for` (values per second,
              from the first on_next to the last value in the loop);
  latency     one value at a time: on_next on the thread -> the consuming
              task resumes with it (the thread waits for each value to be
              taken before it sends the next), p50 and p99.
Both sides use the same subject and the same thread; only the hand-over to
the loop differs. Figures are ratios within one run; absolute numbers depend
on the machine (and on how busy it is).

One run on a shared 2-core machine (other builds running, so absolute values
wander by 2-3x between runs; the ratios hold), 100,000 values, 3,000 pings,
median of 7 rounds:
                                  values/s   ratio   p50 us   p99 us
  3.11  tidewire async for         585,581  23.7x     21.0    102.8
        asyncio.Queue bridge        24,698   1.0x     23.4    205.3
  3.12  tidewire async for         198,013   8.5x     20.1    137.2
        asyncio.Queue bridge        23,266   1.0x     24.3    130.3
  3.13  tidewire async for       1,585,388  13.0x     22.3     80.0
        asyncio.Queue bridge       121,800   1.0x     22.4     58.4
On a quieter machine the 3.12 run gave 1,453,288 against 121,442 values/s
(12.0x) with p50 12.3 us against 14.8 us. The producer wakes the loop once per
batch rather than once per value, which is where the throughput comes from;
one value at a time, both hand-overs cost a thread wake-up and one pass of
the loop, so their latencies are alike.
"""
import argparse
import asyncio
import statistics
import sys
import threading
import time

from tidewire import PublishSubject, to_async_iterator

DONE = object()


def percentile(values, q):
    values = sorted(values)
    k = max(0, min(len(values) - 1, int(round(q / 100.0 * (len(values) - 1)))))
    return values[k]


# The two hand-overs: each returns an async iterator over the subject's values
# and the subscription to dispose afterwards.

def tidewire_bridge(subject, loop):
    it = to_async_iterator(subject)
    return it, None


def hand_written_bridge(subject, loop):
    queue = asyncio.Queue()
    subscription = subject.subscribe(lambda v: loop.call_soon_threadsafe(queue.put_nowait, v))

    async def values():
        while True:
            yield await queue.get()
    return values(), subscription


BRIDGES = [("tidewire async for", tidewire_bridge),
           ("asyncio.Queue + call_soon_threadsafe", hand_written_bridge)]


async def throughput(make_bridge, n):
    loop = asyncio.get_running_loop()
    subject = PublishSubject()
    values, subscription = make_bridge(subject, loop)
    started = threading.Event()
    t0 = [0]

    def producer():
        started.wait()
        t0[0] = time.perf_counter()
        on_next = subject.on_next
        for i in range(n):
            on_next(i)
        on_next(DONE)

    thread = threading.Thread(target=producer)
    thread.start()
    started.set()
    count = 0
    async for v in values:
        if v is DONE:
            break
        count += 1
    elapsed = time.perf_counter() - t0[0]
    thread.join()
    if subscription is not None:
        subscription.dispose()
    assert count == n, (count, n)
    return n / elapsed


async def latency(make_bridge, pings):
    loop = asyncio.get_running_loop()
    subject = PublishSubject()
    values, subscription = make_bridge(subject, loop)
    taken = threading.Event()
    samples = []

    def producer():
        for _ in range(pings):
            taken.clear()
            subject.on_next(time.perf_counter_ns())
            taken.wait()
        subject.on_next(DONE)

    thread = threading.Thread(target=producer)
    thread.start()
    async for v in values:
        if v is DONE:
            break
        samples.append(time.perf_counter_ns() - v)
        taken.set()
    thread.join()
    if subscription is not None:
        subscription.dispose()
    return percentile(samples, 50) / 1000, percentile(samples, 99) / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=100_000)
    parser.add_argument("--pings", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    print(f"Python {sys.version.split()[0]}; {args.values} values, {args.pings} pings, "
          f"median of {args.rounds} rounds (rounds alternate between the bridges)")
    rates = {name: [] for name, _ in BRIDGES}
    p50s = {name: [] for name, _ in BRIDGES}
    p99s = {name: [] for name, _ in BRIDGES}
    for _ in range(args.rounds):
        for name, bridge in BRIDGES:
            rates[name].append(asyncio.run(throughput(bridge, args.values)))
            p50, p99 = asyncio.run(latency(bridge, args.pings))
            p50s[name].append(p50)
            p99s[name].append(p99)

    base = BRIDGES[1][0]
    print(f"{'':40} {'values/s':>12} {'ratio':>7} {'p50 us':>9} {'p99 us':>9}")
    for name, _ in BRIDGES:
        rate = statistics.median(rates[name])
        ratio = rate / statistics.median(rates[base])
        print(f"{name:40} {rate:12,.0f} {ratio:6.2f}x {statistics.median(p50s[name]):9.1f} "
              f"{statistics.median(p99s[name]):9.1f}")


if __name__ == "__main__":
    main()
