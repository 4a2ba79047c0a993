"""brooklet: the reduced synchronous core in its own extension module."""

import gc
import signal
import textwrap
import threading
import weakref

import pytest
from conftest import run_script

import brooklet
from brooklet import (
    PyBehaviorSubject,
    PyObservable,
    PyPublishSubject,
    PyReplaySubject,
    PySubscription,
    PyThreadPoolScheduler,
)

# Module surface ----------------------------------------------------------------


def test_module_registers_nine_classes_in_order():
    assert brooklet.__all__ == [
        "PySubscription",
        "PyObservable",
        "PyPublishSubject",
        "PyBehaviorSubject",
        "PyReplaySubject",
        "PyCurrentThreadScheduler",
        "PyImmediateScheduler",
        "PyAsyncScheduler",
        "PyThreadPoolScheduler",
    ]
    for name in brooklet.__all__:
        assert getattr(brooklet, name).__module__ == "brooklet"
    assert brooklet.__doc__ == ""


@pytest.mark.parametrize(
    "obj, signature",
    [
        (PyObservable.of, "(value)"),
        (PyObservable.range, "(start, count)"),
        (PyObservable.from_iter, "(values)"),
        (PyObservable.repeat, "(value, count)"),
        (PyObservable.empty, "()"),
        (PyObservable.never, "()"),
        (PyObservable.map, "($self, mapper)"),
        (PyObservable.filter, "($self, predicate)"),
        (PyObservable.skip, "($self, n)"),
        (PyObservable.take, "($self, n)"),
        (PyObservable.first, "($self)"),
        (PyObservable.reduce, "($self, initial, reducer)"),
        (PyObservable.subscribe, "($self, on_next)"),
        (PyObservable.collect, "($self)"),
        (PySubscription.dispose, "($self)"),
        (PySubscription.is_disposed, "($self)"),
        (PyPublishSubject.on_next, "($self, value)"),
        (PyReplaySubject.subscribe, "($self, on_next)"),
        (PySubscription, "()"),
        (PyPublishSubject, "()"),
        (PyBehaviorSubject, "(initial_value)"),
        (PyReplaySubject, "(capacity)"),
        (brooklet.PyCurrentThreadScheduler, "()"),
        (brooklet.PyImmediateScheduler, "()"),
        (brooklet.PyAsyncScheduler, "()"),
        (PyThreadPoolScheduler, "(workers)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_observable_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for PyObservable$"):
        PyObservable()


# Sources and operators -----------------------------------------------------------


def boom_on_2(x):
    if x == 2:
        raise ValueError("two")
    return x * 10


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: PyObservable.range(-2, 3), [-2, -1, 0]),
        (lambda: PyObservable.range(5, 0), []),
        # The true sums, not values wrapped around at the 64-bit limit.
        (lambda: PyObservable.range(2**63 - 2, 3), [2**63 - 2, 2**63 - 1, 2**63]),
        (lambda: PyObservable.of("x"), ["x"]),
        (lambda: PyObservable.of(None), [None]),
        (lambda: PyObservable.repeat("r", 3), ["r", "r", "r"]),
        (lambda: PyObservable.repeat("r", 0), []),
        (lambda: PyObservable.empty(), []),
        (lambda: PyObservable.never(), []),
        (lambda: PyObservable.of(1).first(), [1]),
        (lambda: PyObservable.empty().first(), []),
        (lambda: PyObservable.from_iter([1, 2, 3]).take(2), [1, 2]),
        (lambda: PyObservable.from_iter([1, 2, 3]).take(0), []),
        (lambda: PyObservable.from_iter([1, 2, 3]).skip(1), [2, 3]),
        (lambda: PyObservable.from_iter([1, 2, 3]).skip(5), []),
        (lambda: PyObservable.range(0, 10).skip(2).take(3), [2, 3, 4]),
        (lambda: PyObservable.range(0, 6).map(lambda x: x * x).filter(lambda x: x % 2), [1, 9, 25]),
        # Python truth testing, not identity with True.
        (lambda: PyObservable.from_iter([0, 1, "", "a", [0]]).filter(lambda x: x), [1, "a", [0]]),
        (lambda: PyObservable.range(1, 4).reduce(100, lambda acc, x: acc + x), [110]),
        (lambda: PyObservable.from_iter(["a", "b"]).reduce("", str.__add__).map(str.upper), ["AB"]),
        # Failures of one value are dropped; the stream goes on.
        (lambda: PyObservable.from_iter([1, 2, 3]).map(boom_on_2), [10, 30]),
        (lambda: PyObservable.from_iter([1, 2, 3]).filter(lambda x: boom_on_2(x) > 0), [1, 3]),
        (lambda: PyObservable.from_iter([1, 2, 3]).reduce(0, lambda a, x: a + boom_on_2(x)), [40]),
    ],
)
def test_streams_collect(build, expected):
    assert build().collect() == expected


def test_reduce_of_empty_stream_sends_initial_without_calling_reducer():
    calls = []
    result = PyObservable.empty().reduce(10, lambda *a: calls.append(a)).collect()
    assert (result, calls) == ([10], [])


def test_from_iter_copies_the_list_and_accepts_subclasses():
    class MyList(list):
        pass

    values = MyList([1, 2])
    stream = PyObservable.from_iter(values)
    values.append(3)
    values[0] = 99
    assert stream.collect() == [1, 2]


def test_each_subscription_gets_fresh_operator_state():
    stream = PyObservable.range(0, 5).skip(1).take(2).reduce(0, lambda a, x: a + x)
    assert stream.collect() == [3]
    assert stream.collect() == [3]
    got = []
    stream.subscribe(got.append)
    assert got == [3]


def test_take_does_not_stop_the_upstream():
    seen = []
    result = PyObservable.range(0, 5).map(lambda x: seen.append(x) or x).take(2).collect()
    assert result == [0, 1]
    assert seen == [0, 1, 2, 3, 4]


def test_operators_build_lazily():
    calls = []
    stream = PyObservable.range(0, 3).map(calls.append)
    assert calls == []
    stream.collect()
    assert calls == [0, 1, 2]


@pytest.mark.parametrize(
    "on_next",
    [
        lambda x: 1 / 0,
        5,  # not callable: every delivery fails
    ],
)
def test_subscribe_drops_subscriber_failures(on_next, capfd):
    subscription = PyObservable.range(0, 3).subscribe(on_next)
    assert isinstance(subscription, PySubscription)
    assert capfd.readouterr() == ("", "")  # dropped without being printed


def test_subscribe_runs_now_and_returns_a_disposed_subscription():
    got = []
    subscription = PyObservable.from_iter([1, 2]).map(str).subscribe(got.append)
    assert got == ["1", "2"]
    assert subscription.is_disposed() is True
    assert subscription.dispose() is None


def test_failing_truth_test_is_dropped_like_a_raising_predicate():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    verdicts = {1: True, 2: NoTruth(), 3: True}
    assert PyObservable.from_iter([1, 2, 3]).filter(verdicts.get).collect() == [1, 3]


# Requests to stop are not value failures ----------------------------------------


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_stop_requests_from_callbacks_end_the_stream_and_propagate(exc):
    seen = []

    def mapper(x):
        seen.append(x)
        if x == 2:
            raise exc()
        return x

    with pytest.raises(exc):
        PyObservable.range(0, 10).map(mapper).collect()
    assert seen == [0, 1, 2]

    subject = PyPublishSubject()
    after = []
    subject.subscribe(lambda v: (_ for _ in ()).throw(exc()))
    subject.subscribe(after.append)
    with pytest.raises(exc):
        subject.on_next(1)
    assert after == []


def test_signal_ends_a_loop_that_runs_no_python_code():
    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(KeyboardInterrupt):
            # Ten trillion values, all dropped natively by take(1).
            PyObservable.repeat(1, 10**13).take(1).collect()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Argument errors -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: PyObservable.range(0, -1), OverflowError, None),
        (lambda: PyObservable.repeat(1, -1), OverflowError, None),
        (lambda: PyObservable.of(1).skip(-1), OverflowError, None),
        (lambda: PyObservable.of(1).take(-1), OverflowError, None),
        (lambda: PyReplaySubject(-1), OverflowError, None),
        (lambda: PyThreadPoolScheduler(-1), OverflowError, None),
        (lambda: PyObservable.range(2**63, 1), OverflowError, None),
        (lambda: PyObservable.range("0", 1), TypeError, "^argument 'start': "),
        (lambda: PyObservable.range(0, 1.0), TypeError, "^argument 'count': "),
        (lambda: PyObservable.of(1).take(None), TypeError, "^argument 'n': "),
        (lambda: PyObservable.of(1).skip("2"), TypeError, "^argument 'n': "),
        (lambda: PyObservable.repeat(1, 2.5), TypeError, "^argument 'count': "),
        (lambda: PyReplaySubject("2"), TypeError, "^argument 'capacity': "),
        (lambda: PyThreadPoolScheduler(1.0), TypeError, "^argument 'workers': "),
        (
            lambda: PyObservable.from_iter((1, 2)),
            TypeError,
            r"^argument 'values': 'tuple' object cannot be converted to 'PyList'$",
        ),
        (
            lambda: PyObservable.from_iter(iter([1])),
            TypeError,
            r"^argument 'values': 'list_iterator' object cannot be converted to 'PyList'$",
        ),
        (lambda: PyObservable.of(1).subscribe(), TypeError, "on_next"),
        (lambda: PyObservable.of(1).reduce(0), TypeError, "reducer"),
        (lambda: PyBehaviorSubject(), TypeError, "initial_value"),
        (lambda: PyPublishSubject(1), TypeError, None),
        (lambda: PySubscription(1), TypeError, None),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_arguments_by_keyword():
    assert PyObservable.range(start=1, count=2).take(n=5).collect() == [1, 2]
    assert PyObservable.from_iter(values=[3]).reduce(initial=1, reducer=max).collect() == [3]
    assert PyBehaviorSubject(initial_value=7) is not None
    assert PyReplaySubject(capacity=2) is not None
    assert PyThreadPoolScheduler(workers=4) is not None


# Subscriptions ----------------------------------------------------------------------


def test_bare_subscription_has_no_pending_action():
    subscription = PySubscription()
    assert subscription.is_disposed() is True
    assert subscription.dispose() is None
    assert subscription.is_disposed() is True


# Subjects -------------------------------------------------------------------------


def test_publish_subject_fans_out_in_subscription_order(capfd):
    subject = PyPublishSubject()
    calls = []
    subject.subscribe(lambda v: calls.append(("a", v)))
    subject.subscribe(lambda v: 1 / 0)  # its failure reaches nobody
    subject.subscribe(lambda v: calls.append(("c", v)))
    assert subject.on_next(1) is None
    assert calls == [("a", 1), ("c", 1)]
    assert capfd.readouterr() == ("", "")


def test_behavior_subject_hands_latest_value_to_new_subscribers():
    subject = PyBehaviorSubject(0)
    first, second = [], []
    subject.subscribe(first.append)
    assert first == [0]
    subject.on_next(5)
    subject.subscribe(second.append)
    assert (first, second) == ([0, 5], [5])


@pytest.mark.parametrize(
    "capacity, pushed, replayed",
    [(2, [1, 2, 3], [2, 3]), (0, [1, 2], []), (5, [1, 2], [1, 2])],
)
def test_replay_subject_replays_its_last_values(capacity, pushed, replayed):
    subject = PyReplaySubject(capacity)
    live = []
    subject.subscribe(live.append)
    for v in pushed:
        subject.on_next(v)
    late = []
    subject.subscribe(late.append)
    assert (live, late) == (pushed, replayed)


@pytest.mark.parametrize(
    "subject_factory", [PyPublishSubject, lambda: PyBehaviorSubject(None), lambda: PyReplaySubject(0)]
)
def test_dispose_removes_exactly_its_own_subscriber(subject_factory):
    subject = subject_factory()
    calls = []

    def recorder(name):
        return lambda v: calls.append(name) if v == "go" else None

    a = subject.subscribe(recorder("a"))
    b = subject.subscribe(recorder("b"))
    subject.subscribe(recorder("c"))
    # Same callable twice: two registrations, disposed one at a time.
    twice = recorder("d")
    d1 = subject.subscribe(twice)
    subject.subscribe(twice)
    assert a.is_disposed() is False
    a.dispose()
    b.dispose()  # b's place in the list moved when a left
    d1.dispose()
    b.dispose()  # a second dispose does nothing
    subject.on_next("go")
    assert calls == ["c", "d"]
    assert a.is_disposed() and b.is_disposed() and d1.is_disposed()


def test_subscribers_may_reenter_the_subject():
    subject = PyPublishSubject()
    calls = []
    late = []
    holder = {}

    def first(v):
        calls.append(("first", v))
        if v == 1:
            subject.subscribe(late.append)  # does not get the value in flight
            holder["second"].dispose()  # skipped for the value in flight
            subject.on_next(2)  # nested push reaches the new subscriber

    subject.subscribe(first)
    holder["second"] = subject.subscribe(lambda v: calls.append(("second", v)))
    subject.on_next(1)
    assert calls == [("first", 1), ("first", 2)]
    assert late == [2]


def test_subject_subscription_outliving_its_subject():
    subject = PyPublishSubject()
    subscription = subject.subscribe(print)
    del subject
    gc.collect()
    subscription.dispose()
    assert subscription.is_disposed()


def test_subject_from_several_threads():
    subject = PyPublishSubject()
    got = []
    subject.subscribe(got.append)

    def push(base):
        for i in range(2000):
            subject.on_next(base + i)
            if i % 100 == 0:
                subject.subscribe(lambda v: None).dispose()

    threads = [threading.Thread(target=push, args=(k * 10_000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == sorted(k * 10_000 + i for k in range(4) for i in range(2000))


# Memory ---------------------------------------------------------------------------


def test_reference_cycles_through_subjects_and_streams_are_collected():
    class Owner:
        def __init__(self):
            self.subject = PyBehaviorSubject(self)
            self.subject.subscribe(self.on_value)
            self.replay = PyReplaySubject(1)
            self.replay.on_next(self)
            self.stream = PyObservable.of(self).map(self.on_value).reduce(self, self.fold)

        def on_value(self, v):
            return v

        def fold(self, acc, v):
            return acc

    owner = Owner()
    assert owner.stream.collect() == [owner]
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


def test_long_chains_do_not_crash():
    # Run apart: a fault here would end the interpreter, not fail a test.
    script = textwrap.dedent(
        """
        import brooklet
        stream = brooklet.PyObservable.of(-1)
        for _ in range(300_000):
            stream = stream.map(abs)
        try:
            stream.collect()
        except RecursionError:
            print("deep refused")
        del stream  # freed without exhausting the C stack
        short = brooklet.PyObservable.of(-1)
        for _ in range(200):
            short = short.map(abs)
        print(short.collect())
        """
    )
    out = run_script(script, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["deep refused", "[1]"]


# Separation from tidewire ---------------------------------------------------------


def test_objects_of_one_module_are_not_accepted_by_the_other():
    tidewire = pytest.importorskip("tidewire")
    calls = [
        (brooklet.PySubscription.dispose, tidewire.Subscription(), ()),
        (tidewire.Subscription.dispose, brooklet.PySubscription(), ()),
        (brooklet.PyPublishSubject.on_next, tidewire.PublishSubject(), (1,)),
        (tidewire.PublishSubject.on_next, brooklet.PyPublishSubject(), (1,)),
        (brooklet.PyObservable.subscribe, tidewire.Observable.of(1), (print,)),
        (tidewire.Observable.subscribe, brooklet.PyObservable.of(1), (print,)),
    ]
    for method, foreign, args in calls:
        assert not isinstance(foreign, method.__objclass__)
        with pytest.raises(TypeError, match="doesn't apply to"):
            method(foreign, *args)
    # tidewire hands back its own Subscription objects only.
    own = brooklet.PySubscription()
    handle = tidewire.Observable.from_subscribe_fn(lambda observer: own).subscribe(print)
    assert handle is not own and isinstance(handle, tidewire.Subscription)
