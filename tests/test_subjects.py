"""PublishSubject, BehaviorSubject and ReplaySubject."""
import threading

import pytest

from tidewire import BehaviorSubject, PublishSubject, ReplaySubject, Subscription


def test_publish_reaches_every_subscriber_in_order():
    subject = PublishSubject()
    a, b = [], []
    subject.subscribe(a.append)
    subject.subscribe(b.append)
    for v in (1, 2):
        assert subject.on_next(v) is None
    assert a == [1, 2] and b == [1, 2]


def test_behavior_hands_current_value_to_new_subscribers():
    subject = BehaviorSubject(5)
    first = []
    subject.subscribe(first.append)
    assert first == [5]
    subject.on_next(6)
    assert subject.value() == 6
    later = []
    subject.subscribe(later.append)
    assert first == [5, 6] and later == [6]


@pytest.mark.parametrize("size, pushed, replayed", [
    (2, [1, 2, 3], [2, 3]),
    (0, [1, 2], []),
    (5, [1], [1]),
])
def test_replay_buffer(size, pushed, replayed):
    subject = ReplaySubject(size)
    live = []
    subject.subscribe(live.append)
    for v in pushed:
        subject.on_next(v)
    late = []
    subject.subscribe(late.append)
    assert late == replayed
    assert live == pushed  # current subscribers get every value


@pytest.mark.parametrize("make", [PublishSubject, lambda: BehaviorSubject(0), lambda: ReplaySubject(1)])
def test_on_completed_empties_list_but_subject_stays_usable(make):
    subject = make()
    early = []
    subject.subscribe(early.append)
    subject.on_completed()
    subject.on_next("after")
    assert "after" not in early
    late = []
    subject.subscribe(late.append)
    subject.on_next("later")
    assert late[-1] == "later"


def test_behavior_keeps_value_after_completion():
    subject = BehaviorSubject("kept")
    subject.on_completed()
    out = []
    subject.subscribe(out.append)
    assert out == ["kept"]


def test_failing_observers_do_not_stop_delivery():
    subject = PublishSubject()
    out = []
    calls = []

    class HasOnNextOnly:
        def on_next(self, value):
            calls.append(value)

    subject.subscribe(lambda v: 1 / 0)
    subject.subscribe(HasOnNextOnly())  # not callable itself: receives nothing
    subject.subscribe(5)
    subject.subscribe(out.append, on_error=calls.append, on_completed=calls.append)
    subject.on_next("v")
    subject.on_completed()
    assert out == ["v"] and calls == []


def test_dispose_stops_that_subscriber_only():
    subject = PublishSubject()
    a, b = [], []
    sub_a = subject.subscribe(a.append)
    subject.subscribe(b.append)
    assert isinstance(sub_a, Subscription)
    sub_a.dispose()
    assert sub_a.is_disposed()
    subject.on_next(1)
    assert a == [] and b == [1]


def test_reentrant_subscribe_and_dispose_during_delivery():
    subject = PublishSubject()
    added, second = [], []
    handles = {}

    def first(value):
        if value == 1:
            subject.subscribe(added.append)  # does not get the value being delivered
            handles["second"].dispose()      # skipped for the rest of this delivery

    subject.subscribe(first)
    handles["second"] = subject.subscribe(second.append)
    subject.on_next(1)
    subject.on_next(2)
    assert added == [2] and second == []


def test_subject_feeding_itself_from_a_subscriber():
    subject = PublishSubject()
    out = []

    def echo(value):
        out.append(value)
        if value < 3:
            subject.on_next(value + 1)

    subject.subscribe(echo)
    subject.on_next(0)
    assert out == [0, 1, 2, 3]


@pytest.mark.parametrize("call, error", [
    (lambda: ReplaySubject(-1), OverflowError),
    (lambda: ReplaySubject("2"), TypeError),
    (lambda: BehaviorSubject(), TypeError),
    (lambda: PublishSubject(1), TypeError),
    (lambda: PublishSubject().subscribe(), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_many_threads_push_and_subscribe():
    subject = PublishSubject()
    totals = []
    lock = threading.Lock()

    def count(value):
        with lock:
            totals.append(value)

    subject.subscribe(count)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            subject.subscribe(lambda v: None).dispose()

    def push():
        for i in range(2000):
            subject.on_next(i)

    churner = threading.Thread(target=churn)
    churner.start()
    pushers = [threading.Thread(target=push) for _ in range(4)]
    for t in pushers:
        t.start()
    for t in pushers:
        t.join(timeout=30)
    stop.set()
    churner.join(timeout=30)
    assert len(totals) == 8000


def test_subject_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    class Owner:
        def __init__(self):
            self.subject = BehaviorSubject(self)
            self.subject.subscribe(self.on_value)

        def on_value(self, value):
            pass

    owner = Owner()
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


def test_classes_can_be_parameterised_in_annotations():
    from tidewire import Observable

    for cls in (Observable, PublishSubject, BehaviorSubject, ReplaySubject):
        alias = cls[int]
        assert alias.__origin__ is cls and alias.__args__ == (int,)
