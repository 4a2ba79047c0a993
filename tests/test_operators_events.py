"""Event-stream operators: event_rate, throttle_events, filter_by_event_type."""

import gc
import time
import weakref

import pytest
from conftest import wait_until

from tidewire import Observable, PublishSubject


def hot():
    subject = PublishSubject()
    return subject, Observable.from_subscribe_fn(subject.subscribe)


# event_rate ------------------------------------------------------------------------------------------

def test_event_rate_reports_events_per_second_over_window():
    subject, source = hot()
    rates = []
    source.event_rate(3).subscribe(rates.append)
    stamps = []  # (before, after) wall-clock bounds of each arrival
    for i in range(4):
        if i:
            time.sleep(0.03)
        before = time.time()
        subject.on_next(object())
        stamps.append((before, time.time()))
    assert len(rates) == 3 and all(isinstance(r, float) for r in rates)

    def bounds(first, last, intervals):
        # The widest and narrowest spans the operator can have measured.
        longest = stamps[last][1] - stamps[first][0]
        shortest = stamps[last][0] - stamps[first][1]
        return intervals / longest, intervals / shortest

    for rate, (first, last, intervals) in zip(rates, [(0, 1, 1), (0, 2, 2), (1, 3, 2)]):
        low, high = bounds(first, last, intervals)
        assert low <= rate <= high


@pytest.mark.parametrize("window", [0, 1])
def test_event_rate_needs_two_events_in_window(window):
    subject, source = hot()
    rates = []
    source.event_rate(window).subscribe(rates.append)
    for _ in range(5):
        subject.on_next(1)
        time.sleep(0.002)
    assert rates == []


def test_event_rate_window_is_shared_by_subscriptions():
    subject, source = hot()
    rate = source.event_rate(3)
    a, b = [], []
    rate.subscribe(a.append)
    rate.subscribe(b.append)
    # Each value reaches both subscriptions, so one shared window holds two
    # arrivals per value. After two values 20 ms apart the first subscriber's
    # window spans three arrivals (a rate of about 2 per span); separate
    # windows would hold two (about 1 per span).
    started = time.time()
    subject.on_next(1)
    time.sleep(0.02)
    subject.on_next(1)
    span = time.time() - started
    assert len(a) == 1
    assert a[0] * span > 1.5


def test_event_rate_arguments():
    with pytest.raises(OverflowError):
        Observable.of(1).event_rate(-1)
    with pytest.raises(TypeError):
        Observable.of(1).event_rate(2.0)
    with pytest.raises(MemoryError):
        Observable.of(1).event_rate(2 ** 63)


def test_event_rate_ignores_downstream_failure():
    subject, source = hot()
    calls = []

    def observer(rate):
        calls.append(rate)
        raise ValueError

    source.event_rate(2).subscribe(observer)
    for _ in range(3):
        time.sleep(0.002)
        subject.on_next(1)
    assert len(calls) == 2


# throttle_events -----------------------------------------------------------------------------------------

def test_throttle_same_object_passes_once_within_duration():
    subject, source = hot()
    got = []
    source.throttle_events(1.0).subscribe(got.append)
    value = ["x"]
    subject.on_next(value)
    subject.on_next(value)
    twin = ["x"]  # equal, but a different object
    subject.on_next(twin)
    assert got == [value, twin] and got[1] is twin


def test_throttle_lets_object_through_again_after_duration():
    subject, source = hot()
    got = []
    source.throttle_events(0.05).subscribe(got.append)
    value = object()
    subject.on_next(value)
    subject.on_next(value)
    assert len(got) == 1
    assert wait_until(lambda: subject.on_next(value) or len(got) == 2)


@pytest.mark.parametrize("duration", [0, 0.0, -1])
def test_throttle_non_positive_duration_passes_everything(duration):
    subject, source = hot()
    got = []
    source.throttle_events(duration).subscribe(got.append)
    value = object()
    for _ in range(3):
        subject.on_next(value)
    assert got == [value] * 3


def test_throttle_never_confuses_new_objects_with_freed_ones():
    # Fresh objects freed right after delivery would reuse addresses; each is
    # a distinct value and must pass.
    subject, source = hot()
    got = []
    source.throttle_events(60.0).subscribe(lambda v: got.append(1))
    for i in range(200):
        subject.on_next(object())
    assert len(got) == 200


def test_throttle_keeps_passed_values_only_while_they_throttle():
    subject, source = hot()
    source.throttle_events(0.05).subscribe(lambda v: None)

    class Token:
        pass

    token = Token()
    ref = weakref.ref(token)
    subject.on_next(token)
    del token
    gc.collect()
    assert ref() is not None, "a passed value is held while it throttles"
    # Once the duration is over, the next delivery forgets the old entry.
    assert wait_until(lambda: subject.on_next(object()) or (gc.collect(), ref() is None)[1])


def test_throttle_table_is_shared_by_subscriptions():
    subject, source = hot()
    throttled = source.throttle_events(1.0)
    a, b = [], []
    throttled.subscribe(a.append)
    throttled.subscribe(b.append)
    value = object()
    subject.on_next(value)
    assert len(a) + len(b) == 1


def test_throttle_arguments():
    obs = Observable.of(1)
    assert obs.throttle_events(1, get_key=lambda v: v) is not None
    assert obs.throttle_events(duration=1.5, get_key=None) is not None
    with pytest.raises(TypeError, match="duration"):
        obs.throttle_events("1")
    with pytest.raises(TypeError):
        obs.throttle_events()


# filter_by_event_type ---------------------------------------------------------------------------------------

class Method:
    def __init__(self, kind):
        self.kind = kind

    def event_type(self):
        return self.kind


class Attribute:
    def __init__(self, kind):
        self.event_type = kind


class RaisingMethod:
    def event_type(self):
        raise RuntimeError


class BadEquality:
    def __eq__(self, other):
        raise RuntimeError

    def __bool__(self):
        raise RuntimeError


class BadTruth:
    def __eq__(self, other):
        return self

    def __bool__(self):
        raise RuntimeError


@pytest.mark.parametrize(
    "value, passes",
    [
        (Method("x"), True),
        (Method("y"), False),
        (Attribute("x"), False),  # a plain attribute is not called
        (object(), False),
        (5, False),
        (RaisingMethod(), False),
        (Method(BadEquality()), False),
        (Method(BadTruth()), False),
    ],
)
def test_filter_by_event_type(value, passes):
    got = []
    Observable.of(value).filter_by_event_type("x").subscribe(got.append)
    assert got == ([value] if passes else [])


def test_filter_by_event_type_uses_python_equality():
    class Kind:
        def __eq__(self, other):
            return other == "key"

    got = []
    Observable.of(Method(Kind())).filter_by_event_type("key").subscribe(got.append)
    assert len(got) == 1
