"""Operators that keep a lock across Python calls (scan, sum, reduce,
event_rate, throttle_events), driven from real threads.

A deadlock here would freeze the whole interpreter, pytest included, so each
scenario runs in a child interpreter with a deadline: a hang fails the test
instead of stopping the run.
"""

import subprocess
import textwrap

import pytest
from conftest import run_script

DEADLINE = 60  # seconds; each scenario normally takes well under one

PRELUDE = """
import sys, threading, time
from tidewire import Observable, PublishSubject

def fed_by_two_threads(values):
    # A source whose subscription feeds the observer from two threads at once
    # and returns once both are done, so aggregates still see the end.
    def subscribe(observer):
        def feed(part):
            for v in part:
                observer(v)
        threads = [threading.Thread(target=feed, args=(values[i::2],)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return Observable.from_subscribe_fn(subscribe)

def pause():
    time.sleep(0.0005)  # gives up the interpreter lock while the gate is held

class Slow:
    def __init__(self, n):
        self.n = n
    def __add__(self, other):
        pause()
        return Slow(self.n + (other.n if isinstance(other, Slow) else other))
    __radd__ = __add__

VALUES = list(range(1, 201))
TOTAL = sum(VALUES)
"""


def run_isolated(body):
    code = PRELUDE + textwrap.dedent(body) + '\nprint("done")\n'
    try:
        proc = run_script(code, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"deadlocked: no result within {DEADLINE} s")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("done"), proc.stdout


TWO_THREADS = {
    "scan": """
        out = []
        def scanner(acc, v):
            pause()
            return acc + v
        fed_by_two_threads(VALUES).scan(0, scanner).subscribe(out.append)
        assert len(out) == len(VALUES) + 1 and out[-1] == TOTAL, out[-3:]
    """,
    "sum": """
        out = []
        fed_by_two_threads([Slow(v) for v in VALUES]).sum().subscribe(out.append)
        assert out[0].n == TOTAL, out[0].n
    """,
    "reduce": """
        out = []
        def reducer(acc, v):
            pause()
            return acc + v
        fed_by_two_threads(VALUES).reduce(0, reducer).subscribe(out.append)
        assert out == [TOTAL], out
    """,
    "event_rate": """
        out = []
        def observer(rate):
            pause()
            out.append(rate)
        fed_by_two_threads(VALUES).event_rate(10_000).subscribe(observer)
        assert len(out) == len(VALUES) - 1, len(out)
    """,
    "throttle_events": """
        out = []
        def observer(v):
            pause()
            out.append(v)
        objects = [object() for _ in VALUES]
        fed_by_two_threads(objects).throttle_events(60.0).subscribe(observer)
        assert len(out) == len(objects) and set(map(id, out)) == set(map(id, objects))
    """,
}


@pytest.mark.parametrize("scenario", TWO_THREADS.values(), ids=TWO_THREADS.keys())
def test_two_threads_with_lock_released_inside_python(scenario):
    run_isolated(scenario)


REENTRY = {
    # The callback feeds the chain it runs in; the inner value is handled
    # right after the outer one, on the same thread, and nothing is lost.
    "scan": """
        subject = PublishSubject()
        out = []
        def scanner(acc, v):
            if v == 1:
                subject.on_next(100)
            return acc + v
        Observable.from_subscribe_fn(subject.subscribe).scan(0, scanner).subscribe(out.append)
        subject.on_next(1)
        subject.on_next(2)
        assert out == [0, 1, 101, 103], out
    """,
    "sum": """
        out = []
        class FeedsBack:
            def __radd__(self, other):
                observer_ref[0](5)
                return other + 1
        observer_ref = []
        def source(observer):
            observer_ref.append(observer)
            observer(1)
            observer(FeedsBack())
        Observable.from_subscribe_fn(source).sum().subscribe(out.append)
        assert out == [7], out
    """,
    "reduce": """
        out = []
        observer_ref = []
        def source(observer):
            observer_ref.append(observer)
            observer(1)
            observer(2)
        def reducer(acc, v):
            if v == 2:
                observer_ref[0](30)
            return acc + v
        Observable.from_subscribe_fn(source).reduce(0, reducer).subscribe(out.append)
        assert out == [33], out
    """,
    "event_rate": """
        subject = PublishSubject()
        out = []
        def observer(rate):
            out.append(rate)
            if len(out) == 1:
                time.sleep(0.001)
                subject.on_next("again")
        Observable.from_subscribe_fn(subject.subscribe).event_rate(10).subscribe(observer)
        subject.on_next(1)
        time.sleep(0.001)
        subject.on_next(2)
        assert len(out) == 2, out
    """,
    "throttle_events": """
        subject = PublishSubject()
        out = []
        second = object()
        def observer(v):
            out.append(v)
            if len(out) == 1:
                subject.on_next(second)
        throttled = Observable.from_subscribe_fn(subject.subscribe).throttle_events(60.0)
        throttled.subscribe(observer)
        first = object()
        subject.on_next(first)
        assert out == [first, second], out
    """,
}


@pytest.mark.parametrize("scenario", REENTRY.values(), ids=REENTRY.keys())
def test_same_thread_reentry(scenario):
    run_isolated(scenario)


# Where a value fed back on the same thread lands. From the downstream call
# (the state is already updated) it passes through the chain at once, before
# the on_next that pushed it returns, as it would with no lock at all. From
# inside the user's own scanner, reducer or __add__ (the state is half
# updated) it waits until the current value is done. `log` shows the order.
REENTRY_ORDER = {
    "scan, from downstream": ("""
        def downstream(v):
            log.append(v)
            if v == 1:
                subject.on_next(2)
                log.append("ret")
        hot.scan(0, lambda acc, v: v).subscribe(downstream)
        subject.on_next(1)
    """, [0, 1, 2, "ret"]),
    "scan, from the scanner": ("""
        def scanner(acc, v):
            if v == 1:
                subject.on_next(2)
                log.append("ret")
            return acc + v
        hot.scan(0, scanner).subscribe(log.append)
        subject.on_next(1)
    """, [0, "ret", 1, 3]),
    "sum, from downstream": ("""
        def downstream(total):
            log.append(total.n)
            feed[0](Logged(5))
            log.append("ret")
        Observable.from_subscribe_fn(source(Logged(1), Logged(2))).sum().subscribe(downstream)
    """, [("add", 1, 2), 3, ("add", 3, 5), "ret"]),
    "sum, from __add__": ("""
        class FeedsBack(Logged):
            def __add__(self, other):
                if other.n == 2:
                    feed[0](Logged(10))
                    log.append("ret")
                return Logged.__add__(self, other)
        src = source(FeedsBack(1), Logged(2))
        Observable.from_subscribe_fn(src).sum().subscribe(lambda t: log.append(t.n))
    """, ["ret", ("add", 1, 2), ("add", 3, 10), 13]),
    "reduce, from downstream": ("""
        # The result has been taken out: a value fed back is dropped unseen.
        def reducer(acc, v):
            log.append(("reduce", acc, v))
            return acc + v
        def downstream(result):
            log.append(result)
            feed[0](5)
            log.append("ret")
        Observable.from_subscribe_fn(source(1, 2)).reduce(0, reducer).subscribe(downstream)
    """, [("reduce", 0, 1), ("reduce", 1, 2), 3, "ret"]),
    "reduce, from the reducer": ("""
        def reducer(acc, v):
            log.append(("reduce", acc, v))
            if v == 1:
                feed[0](10)
                log.append("ret")
            return acc + v
        Observable.from_subscribe_fn(source(1, 2)).reduce(0, reducer).subscribe(log.append)
    """, [("reduce", 0, 1), "ret", ("reduce", 1, 10), ("reduce", 11, 2), 13]),
    "event_rate, from downstream": ("""
        def downstream(rate):
            log.append("rate")
            if len(log) == 1:
                clock_moves_on()
                subject.on_next("c")
                log.append("ret")
        hot.event_rate(3).subscribe(downstream)
        subject.on_next("a")
        clock_moves_on()
        subject.on_next("b")
    """, ["rate", "rate", "ret"]),
    "throttle_events, from downstream": ("""
        def downstream(v):
            log.append(v)
            if v == 1:
                subject.on_next(2)
                log.append("ret")
        hot.throttle_events(0).subscribe(downstream)
        subject.on_next(1)
    """, [1, 2, "ret"]),
    "throttle_events, from a value it lets go": ("""
        # Each step first forgets the values that no longer throttle
        # anything; the last reference to one may run a finalizer that feeds
        # the chain while that sweep is under way.
        class Noisy:
            def __del__(self):
                subject.on_next(3)
                log.append("del")
        hot.throttle_events(0).subscribe(lambda v: log.append(v if type(v) is int else "noisy"))
        subject.on_next(Noisy())
        subject.on_next(2)
    """, ["noisy", "del", 2, 3]),
}

REENTRY_ORDER_PRELUDE = """
subject = PublishSubject()
hot = Observable.from_subscribe_fn(subject.subscribe)
log, feed = [], []

def source(*values):
    # Keeps its observer in `feed`, so callbacks can deliver to it later.
    def subscribe(observer):
        feed.append(observer)
        for v in values:
            observer(v)
    return subscribe

class Logged:
    def __init__(self, n):
        self.n = n
    def __add__(self, other):
        log.append(("add", self.n, other.n))
        return Logged(self.n + other.n)

def clock_moves_on():
    # Far beyond the resolution of a float of seconds since the epoch.
    start = time.time()
    while time.time() < start + 1e-5:
        pass
"""


@pytest.mark.parametrize("scenario", REENTRY_ORDER.values(), ids=REENTRY_ORDER.keys())
def test_same_thread_reentry_order(scenario):
    body, expected = scenario
    run_isolated(REENTRY_ORDER_PRELUDE + textwrap.dedent(body)
                 + f"\nassert log == {expected!r}, log\n")


def test_background_threads_feed_a_chain_on_a_subject():
    run_isolated("""
        subject = PublishSubject()
        got, rates = [], []
        chain = (Observable.from_subscribe_fn(subject.subscribe)
                 .map(lambda v: v * 2)
                 .filter(lambda v: v % 4 == 0)
                 .scan(0, lambda acc, v: acc + 1)
                 .throttle_events(0)
                 .do_on_next(lambda v: pause() if v % 50 == 0 else None))
        handle = chain.subscribe(got.append)
        rate_handle = Observable.from_subscribe_fn(subject.subscribe).event_rate(5).subscribe(rates.append)
        def producer(start):
            for v in range(start, start + 1000):
                subject.on_next(v)
        threads = [threading.Thread(target=producer, args=(i * 1000,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Half of the 4000 values pass the filter; scan counts them in order.
        assert got[0] == 0 and got[-1] == 2000 and len(got) == 2001, (len(got), got[-1])
        assert len(rates) >= 3990, len(rates)
        handle.dispose()
        rate_handle.dispose()
        before = len(got)
        subject.on_next(4)
        assert len(got) == before
    """)


def test_interpreter_exits_while_threads_are_in_the_gate():
    # Daemon threads still inside a gated operator when the interpreter ends
    # must not crash the exit.
    run_isolated("""
        subject = PublishSubject()
        def scanner(acc, v):
            time.sleep(0.01)
            return acc + v
        Observable.from_subscribe_fn(subject.subscribe).scan(0, scanner).subscribe(lambda v: None)
        def producer():
            while True:
                subject.on_next(1)
        for _ in range(3):
            threading.Thread(target=producer, daemon=True).start()
        time.sleep(0.1)
    """)
