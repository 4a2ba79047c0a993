"""Many threads at once: producers feeding one subject that drives operator
chains while other threads subscribe and dispose, and every dispatcher kind
started and stopped hundreds of times while events flow.

Each scenario runs in a child interpreter with a deadline, so a deadlock
fails the test instead of freezing the run; the counters are checked for
consistency (nothing lost between what was delivered and what was counted).
"""
import subprocess
import textwrap

import pytest

from clipboard_fakes import xserver  # noqa: F401  (fixture)
from conftest import SANITIZED, run_script

DEADLINE = 600 if SANITIZED else 120  # seconds; each scenario normally takes a few

PRELUDE = """
import os, sys, threading, time
import tidewire

def native_threads():
    return len(os.listdir("/proc/self/task"))

def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return bool(predicate())

def warm_clipboard():
    # The clipboard's thread (and Tk's) start on first use and live until
    # the process ends, by design: thread counts are taken after this.
    subject = tidewire.ClipSubject(auto_start=False)
    subject.dispatcher.try_dispatch_once()
    subject.set_text("warm")

def run_threads(threads, timeout=60.0):
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a thread did not finish"
"""


def run_isolated(body, env=None):
    code = PRELUDE + textwrap.dedent(body) + '\nprint("done")\n'
    try:
        proc = run_script(code, timeout=DEADLINE, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no result within {DEADLINE} s: deadlock or livelock")
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip().endswith("done"), proc.stdout[-2000:]
    return proc


def test_producers_feed_chains_while_others_subscribe_and_dispose():
    run_isolated("""
        from tidewire import Observable, PublishSubject
        PRODUCERS, PER = 4, 2500
        TOTAL = PRODUCERS * PER
        subject = PublishSubject()
        source = Observable.from_subscribe_fn(subject.subscribe)

        seen, counts, rates, throttled, evens = [], [], [], [], []
        handles = [
            source.subscribe(seen.append),
            source.scan(0, lambda acc, v: acc + 1).subscribe(counts.append),
            source.event_rate(50).subscribe(rates.append),
            # Every value is a distinct int object pushed once: all pass.
            source.throttle_events(3600.0, lambda v: v).subscribe(throttled.append),
            source.map(lambda v: v * 2).filter(lambda v: v % 4 == 0).subscribe(evens.append),
        ]

        # sum and reduce emit when their source's subscribe call returns: these
        # sources hold the subscription until the producers are done.
        ready = threading.Barrier(3)
        done = threading.Event()
        def until_done(observer):
            handle = subject.subscribe(observer)
            ready.wait()
            done.wait()
            handle.dispose()
            return handle
        def slow_add(acc, v):
            if v % 500 == 0:
                time.sleep(0.0005)  # gives the interpreter lock away inside the gate
            return acc + v
        totals = {}
        aggregators = [
            threading.Thread(target=lambda: Observable.from_subscribe_fn(until_done).sum()
                             .subscribe(lambda v: totals.__setitem__("sum", v))),
            threading.Thread(target=lambda: Observable.from_subscribe_fn(until_done)
                             .reduce(0, slow_add).subscribe(lambda v: totals.__setitem__("reduce", v))),
        ]
        for t in aggregators:
            t.start()
        ready.wait()

        stop_churn = threading.Event()
        churned = []
        def churn(kind):
            n = 0
            while not stop_churn.is_set():
                got = []
                chain = {0: source, 1: source.scan(0, lambda a, v: a + 1),
                         2: source.throttle_events(0.0), 3: source.event_rate(3)}[kind]
                handle = chain.subscribe(got.append)
                time.sleep(0)
                handle.dispose()
                n += 1
            churned.append(n)

        def produce(p):
            for i in range(PER):
                subject.on_next(p * PER + i)

        churners = [threading.Thread(target=churn, args=(k,)) for k in range(4)]
        for t in churners:
            t.start()
        run_threads([threading.Thread(target=produce, args=(p,)) for p in range(PRODUCERS)])
        done.set()
        stop_churn.set()
        for t in aggregators + churners:
            t.join(60)
            assert not t.is_alive()

        assert len(seen) == TOTAL, len(seen)
        for p in range(PRODUCERS):
            mine = [v for v in seen if v // PER == p]
            assert mine == list(range(p * PER, (p + 1) * PER)), p  # each producer's order kept
        assert counts == list(range(0, TOTAL + 1)), counts[-3:]  # the seed, then one per value
        assert len(rates) == TOTAL - 1, len(rates)
        assert len(throttled) == TOTAL and sorted(throttled) == list(range(TOTAL))
        assert sorted(evens) == [v * 2 for v in range(0, TOTAL, 2)], len(evens)
        assert totals == {"sum": TOTAL * (TOTAL - 1) // 2, "reduce": TOTAL * (TOTAL - 1) // 2}, totals
        assert all(n > 0 for n in churned), churned

        for h in handles:
            h.dispose()
        subject.on_next(-1)
        assert len(seen) == TOTAL and len(counts) == TOTAL + 1
    """)


FILE_DISPATCHERS = {
    "FileDispatcher native": "tidewire.FileDispatcher([ROOT], interval=0.01)",
    "FileDispatcher polling": "tidewire.FileDispatcher([ROOT], backend='polling', interval=0.01)",
    "FileSubject": "tidewire.FileSubject([ROOT], interval=0.01)",
    "FolderDispatcher native": "tidewire.FolderDispatcher([ROOT], interval=0.01)",
    "FolderDispatcher polling": "tidewire.FolderDispatcher([ROOT], backend='polling', interval=0.01)",
    "FolderSubject": "tidewire.FolderSubject([ROOT], interval=0.01)",
}


@pytest.mark.parametrize("make", FILE_DISPATCHERS.values(), ids=FILE_DISPATCHERS.keys())
def test_file_dispatchers_start_and_stop_while_files_change(make, tmp_path):
    run_isolated(f"""
        ROOT = {str(tmp_path)!r}
        base_threads = native_threads()
        d = {make}
        got = []
        d.subscribe(got.append)
        d.stop()

        writing = threading.Event()
        writing.set()
        def writer():
            i = 0
            while writing.is_set():
                with open(os.path.join(ROOT, "f%d" % (i % 20)), "a") as f:
                    f.write("x")
                folder = os.path.join(ROOT, "d%d" % (i % 7))
                if os.path.isdir(folder):
                    os.rmdir(folder)
                else:
                    os.mkdir(folder)
                i += 1
                time.sleep(0.0005)

        def toggler(cycles):
            for i in range(cycles):
                d.start()
                if i % 3 == 0:
                    time.sleep(0.002)  # sometimes long enough for records to arrive
                d.stop()

        def churner(cycles):
            # Paths and subscribers come and go while runs start and stop.
            sub = os.path.join(ROOT, "sub")
            os.makedirs(sub, exist_ok=True)
            for i in range(cycles):
                d.add_path(sub)
                handle = d.subscribe(lambda record: None)
                time.sleep(0)
                handle.dispose()
                d.remove_path(sub)

        # Two threads start and stop the same dispatcher at once.
        w = threading.Thread(target=writer)
        w.start()
        run_threads([threading.Thread(target=toggler, args=(150,)) for _ in range(2)]
                    + [threading.Thread(target=churner, args=(150,))])
        d.start()
        assert wait_until(lambda: len(got) > 0), "no record arrived while files changed"
        d.stop()
        writing.clear()
        w.join()

        assert d.is_running is False
        assert wait_until(lambda: native_threads() <= base_threads), (native_threads(), base_threads)
        # Every record the dispatcher counted reached the subscriber and
        # nothing arrives after stop.
        settled = len(got)
        assert d.dispatch_count == settled, (d.dispatch_count, settled)
        time.sleep(0.1)
        assert len(got) == settled
    """)


DEVICE_DISPATCHERS = {
    "KeyboardDispatcher": ("tidewire.KeyboardDispatcher(interval=0.01)", "d.press('a')"),
    "MouseDispatcher": ("tidewire.MouseDispatcher(interval=0.01)", "d.move_to(1, 2)"),
    "KeySubject": ("tidewire.KeySubject(interval=0.01)", "d.tap('a')"),
    "MouseSubject": ("tidewire.MouseSubject(interval=0.01)", "d.click('left')"),
    "ClipboardDispatcher": ("tidewire.from_clipboard(interval=0.01)[1]",
                            "d.set_clipboard('x%d' % time.monotonic_ns())"),
    "ClipSubject": ("tidewire.ClipSubject(interval=0.01)", "d.set_text('y%d' % time.monotonic_ns())"),
}


@pytest.mark.parametrize("make, act", DEVICE_DISPATCHERS.values(), ids=DEVICE_DISPATCHERS.keys())
def test_device_dispatchers_start_and_stop_while_records_flow(make, act, xserver):
    # The clipboard ones poll and write a private X server (DISPLAY is set).
    run_isolated(f"""
        warm_clipboard()
        base_threads = native_threads()
        d = {make}
        d.stop()
        got = []
        # The clipboard dispatcher is subscribed through its subject.
        (d.subscribe if hasattr(d, "subscribe") else d.subject.subscribe)(got.append)
        pushed = []
        flowing = threading.Event()
        flowing.set()
        def pusher():
            i = 0
            while flowing.is_set():
                d.subject.on_next(i)
                pushed.append(i)
                i += 1
                if i % 50 == 0:
                    time.sleep(0.0005)
        def actor():
            while flowing.is_set():
                {act}
                time.sleep(0.001)
        def toggler(cycles):
            for i in range(cycles):
                d.start()
                if i % 5 == 0:
                    time.sleep(0.001)
                d.stop()
        workers = [threading.Thread(target=pusher), threading.Thread(target=actor)]
        for t in workers:
            t.start()
        run_threads([threading.Thread(target=toggler, args=(150,)) for _ in range(2)])
        flowing.clear()
        for t in workers:
            t.join(30)
            assert not t.is_alive()
        assert d.is_running is False
        assert wait_until(lambda: native_threads() <= base_threads), (native_threads(), base_threads)
        # The records pushed through the dispatcher's subject all arrived, in order.
        values = [v for v in got if isinstance(v, int)]
        assert values == pushed, (len(values), len(pushed))
    """)
