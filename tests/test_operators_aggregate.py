"""Aggregation operators: one result per subscription, delivered when the
upstream subscribe call returns."""

import gc
import sys

import pytest

from tidewire import Observable, PublishSubject


def result_of(observable):
    out = []
    observable.subscribe(out.append)
    return out


def hot():
    subject = PublishSubject()
    return subject, Observable.from_subscribe_fn(subject.subscribe)


class Money:
    """Adds only from the right-hand side, to show reflected addition is used."""

    def __init__(self, cents):
        self.cents = cents

    def __radd__(self, other):
        return Money(other + self.cents)

    def __eq__(self, other):
        return isinstance(other, Money) and other.cents == self.cents


NAN = float("nan")


def raise_on(bad):
    def predicate(v):
        if v == bad:
            raise ValueError(v)
        return True

    return predicate


@pytest.mark.parametrize(
    "values, build, expected",
    [
        # count
        ([], lambda o: o.count(), [0]),
        (["a", None, 3], lambda o: o.count(), [3]),
        # sum: Python's +, reflected forms included
        ([], lambda o: o.sum(), [0]),
        ([1, 2, 3], lambda o: o.sum(), [6]),
        ([1, 2.5], lambda o: o.sum(), [3.5]),
        ([5, Money(10)], lambda o: o.sum(), [Money(15)]),
        (["a", "b"], lambda o: o.sum(), ["ab"]),
        ([1, "x", 2], lambda o: o.sum(), [3]),  # the failing addition drops "x"
        # reduce
        ([], lambda o: o.reduce(10, lambda a, v: a * v), [10]),
        ([2, 3], lambda o: o.reduce(10, lambda a, v: a * v), [60]),
        ([2, 0, 3], lambda o: o.reduce(12, lambda a, v: a / v), [2.0]),  # 12/0 dropped
        ([1], lambda o: o.reduce(None, lambda a, v: v), [1]),
        # all
        ([], lambda o: o.all(lambda v: False), [True]),
        ([1, 2], lambda o: o.all(lambda v: v > 0), [True]),
        ([1, 2], lambda o: o.all(lambda v: 1), [False]),  # truthy is not True
        ([1, 2, 3], lambda o: o.all(raise_on(2)), [False]),
        # contains
        ([], lambda o: o.contains(1), [False]),
        ([1, 2, 3], lambda o: o.contains(3), [True]),
        ([1, 2, 3], lambda o: o.contains(4), [False]),
        ([1], lambda o: o.contains(1.0), [True]),  # Python ==, reflected forms included
        (["a"], lambda o: o.contains("a"), [True]),
        ([1, 5], lambda o: o.contains(lambda v: v > 3), [True]),
        ([1, 5], lambda o: o.contains(lambda v: 1), [False]),  # callable: a predicate, strictly
        ([NAN], lambda o: o.contains(NAN), [True]),  # the same object, as `in` does
        # first / last
        ([], lambda o: o.first(), []),
        ([7, 8], lambda o: o.first(), [7]),
        ([], lambda o: o.last(), []),
        ([7, 8], lambda o: o.last(), [8]),
    ],
)
@pytest.mark.parametrize("known", [True, False], ids=["list", "mapped"])
def test_aggregates(values, build, expected, known):
    source = Observable.from_iter(values)
    if not known:
        source = source.map(lambda v: v)
    assert result_of(build(source)) == expected


def test_all_stops_asking_after_first_false():
    asked = []

    def predicate(v):
        asked.append(v)
        return v < 2

    assert result_of(Observable.range(0, 5).all(predicate)) == [False]
    assert asked == [0, 1, 2]


def test_contains_survives_raising_equality():
    class Grumpy:
        def __eq__(self, other):
            raise TypeError("no comparing")

    assert result_of(Observable.from_iter([Grumpy(), 2]).contains(2)) == [True]
    assert result_of(Observable.from_iter([Grumpy()]).contains(2)) == [False]


def test_results_ignore_downstream_failure():
    seen = []

    def observer(v):
        seen.append(v)
        raise ValueError

    src = Observable.from_iter([1, 2])
    for build in (
        lambda o: o.count(),
        lambda o: o.sum(),
        lambda o: o.reduce(0, lambda a, v: a + v),
        lambda o: o.all(lambda v: True),
        lambda o: o.contains(2),
        lambda o: o.last(),
    ):
        build(src).subscribe(observer)
    assert seen == [2, 3, 3, True, True, 2]


def test_state_is_per_subscription():
    counted = Observable.range(0, 3).count()
    assert result_of(counted) == result_of(counted) == [3]
    summed = Observable.range(0, 3).sum()
    assert result_of(summed) == result_of(summed) == [3]


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda o: o.count(), [0]),
        (lambda o: o.sum(), [0]),
        (lambda o: o.reduce("init", lambda a, v: v), ["init"]),
        (lambda o: o.all(lambda v: False), [True]),
        (lambda o: o.contains(1), [False]),
        (lambda o: o.last(), []),
    ],
)
def test_hot_upstream_gives_empty_result_at_once_and_handle_stops_it(build, expected):
    subject, source = hot()
    got = []
    handle = build(source).subscribe(got.append)
    assert got == expected
    handle.dispose()
    assert handle.is_disposed()
    subject.on_next(1)
    assert got == expected


def test_reduce_drops_values_after_its_end():
    calls = []
    subject, source = hot()
    got = []
    source.reduce(0, lambda a, v: calls.append(v) or a + v).subscribe(got.append)
    subject.on_next(5)
    assert got == [0] and calls == []


def test_collect():
    assert Observable.range(0, 3).collect() == [0, 1, 2]
    assert Observable.empty().collect() == []
    assert Observable.from_iter([1, 2]).skip(1).collect() == [2]


def test_collect_on_hot_source_returns_empty_list_and_lets_go():
    subject, source = hot()
    seen = []
    wrapped = Observable.from_subscribe_fn(lambda obs: subject.subscribe(obs))
    assert source.do_on_next(seen.append).collect() == []
    assert wrapped.collect() == []
    subject.on_next(1)
    # Nobody could read later values: the registration was disposed instead
    # of feeding a hidden list forever.
    assert seen == []


LEAK_CHAINS = [
    lambda o: o.map(lambda v: v),
    lambda o: o.filter(lambda v: True),
    lambda o: o.flat_map(lambda v: [v, v]),
    lambda o: o.scan(None, lambda a, v: v),
    lambda o: o.take(1).skip(0),
    lambda o: o.start_with(SENTINEL).do_on_next(lambda v: None),
    lambda o: o.default_if_empty(SENTINEL).concat(Observable.of(SENTINEL)),
    lambda o: o.merge(Observable.of(SENTINEL)).count(),
    lambda o: o.sum(),
    lambda o: o.reduce(SENTINEL, lambda a, v: v),
    lambda o: o.all(lambda v: True),
    lambda o: o.contains(SENTINEL),
    lambda o: o.first(),
    lambda o: o.last(),
    lambda o: o.event_rate(3),
    lambda o: o.throttle_events(0.0),
    lambda o: o.filter_by_event_type(SENTINEL),
]

SENTINEL = object()


@pytest.mark.parametrize("build", LEAK_CHAINS)
def test_operators_release_every_reference(build):
    subject = PublishSubject()
    before = sys.getrefcount(SENTINEL)
    for _ in range(50):
        for source in (Observable.of(SENTINEL), Observable.from_iter([SENTINEL, SENTINEL])):
            build(source).subscribe(lambda v: None)
        handle = build(Observable.from_subscribe_fn(subject.subscribe)).subscribe(lambda v: None)
        subject.on_next(SENTINEL)
        handle.dispose()
        build(Observable.of(SENTINEL)).collect()
    subject.on_next(None)  # lets the subject drop disposed registrations
    del source, handle
    gc.collect()
    assert sys.getrefcount(SENTINEL) == before
