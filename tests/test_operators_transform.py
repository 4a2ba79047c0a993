"""Transformation and combination operators, and how a chain is stopped."""

import pytest

from tidewire import Observable, PublishSubject, Subscription


def values_of(observable):
    out = []
    observable.subscribe(out.append)
    return out


def hot():
    """A subject wrapped as an Observable, and the subject to feed it."""
    subject = PublishSubject()
    return subject, Observable.from_subscribe_fn(subject.subscribe)


def delivery_outcome(build):
    """What the first delivery into `build(source)` reports to the source."""
    outcome = {}

    def fn(observer):
        try:
            outcome["result"] = observer(2)
        except Exception as exc:  # the source decides what to do with it
            outcome["error"] = exc

    build(Observable.from_subscribe_fn(fn)).subscribe(lambda v: None)
    return outcome


# map / filter ----------------------------------------------------------------------------------

def test_map_transforms_each_value():
    assert values_of(Observable.range(1, 3).map(lambda v: v * 10)) == [10, 20, 30]


def test_map_error_wraps_mapper_exception_as_cause():
    outcome = delivery_outcome(lambda src: src.map(lambda v: v / 0))
    error = outcome["error"]
    assert type(error) is RuntimeError and str(error) == "map error"
    assert isinstance(error.__cause__, ZeroDivisionError)


def test_map_and_filter_pass_downstream_failure_back():
    def bad(v):
        raise KeyError("downstream")

    for build in (lambda src: src.map(lambda v: v), lambda src: src.filter(lambda v: True)):
        outcome = {}

        def fn(observer):
            try:
                observer(1)
            except KeyError as exc:
                outcome["error"] = exc

        build(Observable.from_subscribe_fn(fn)).subscribe(bad)
        assert "error" in outcome


@pytest.mark.parametrize(
    "verdict, passes",
    [(True, True), (False, False), (1, False), ([1], False), ("yes", False), (None, False)],
)
def test_filter_needs_exactly_true(verdict, passes):
    assert values_of(Observable.of(5).filter(lambda v: verdict)) == ([5] if passes else [])


def test_filter_accepts_numpy_booleans():
    np = pytest.importorskip("numpy")
    src = Observable.from_iter([1, 2, 3, 4])
    assert values_of(src.filter(lambda v: np.bool_(v % 2 == 0))) == [2, 4]


def test_filter_drops_value_when_predicate_raises():
    def predicate(v):
        if v == 2:
            raise ValueError
        return True

    assert values_of(Observable.range(1, 3).filter(predicate)) == [1, 3]
    assert delivery_outcome(lambda src: src.filter(lambda v: 1 / 0)) == {"result": None}


# flat_map --------------------------------------------------------------------------------------------

class ItemAccessOnly:
    def __getitem__(self, index):
        if index < 3:
            return index
        raise IndexError


def half_broken_iterable():
    yield 1
    yield 2
    raise RuntimeError("mid-way")


@pytest.mark.parametrize(
    "mapper, expected",
    [
        (lambda v: [v, v], [1, 1, 2, 2]),
        (lambda v: "ab" if v == 1 else "", ["a", "b"]),
        (lambda v: Observable.of(v * 10), [10, 20]),
        (lambda v: (x for x in range(v)), [0, 0, 1]),
        (lambda v: 42, []),  # neither subscribable nor iterable
        (lambda v: ItemAccessOnly(), []),  # iterable through item access only
        (lambda v: half_broken_iterable() if v == 1 else [], [1, 2]),
        (lambda v: 1 / 0, []),
    ],
)
def test_flat_map_flattens_streams_and_iterables(mapper, expected):
    assert values_of(Observable.from_iter([1, 2]).flat_map(mapper)) == expected


def test_flat_map_ignores_downstream_failure():
    seen = []

    def observer(v):
        seen.append(v)
        raise ValueError

    assert delivery_outcome(lambda src: src.flat_map(lambda v: [v, v])) == {"result": None}
    Observable.of(1).flat_map(lambda v: [v, v + 1]).subscribe(observer)
    assert seen == [1, 2]


def test_flat_map_inner_subject_stops_with_chain_handle():
    inner = PublishSubject()
    got = []
    handle = Observable.of(1).flat_map(lambda v: inner).subscribe(got.append)
    inner.on_next("a")
    handle.dispose()
    inner.on_next("b")
    assert got == ["a"]


# scan ---------------------------------------------------------------------------------------------

def test_scan_emits_initial_then_running_results():
    assert values_of(Observable.empty().scan(0, lambda a, v: a + v)) == [0]
    assert values_of(Observable.range(1, 4).scan(0, lambda a, v: a + v)) == [0, 1, 3, 6, 10]


def test_scan_drops_value_when_scanner_raises():
    def scanner(acc, v):
        if v == 2:
            raise ValueError
        return acc + v

    assert values_of(Observable.range(1, 3).scan(100, scanner)) == [100, 101, 104]
    assert delivery_outcome(lambda src: src.scan(0, lambda a, v: 1 / 0)) == {"result": None}


def test_scan_state_is_per_subscription():
    scanned = Observable.range(1, 3).scan(0, lambda a, v: a + v)
    assert values_of(scanned) == values_of(scanned) == [0, 1, 3, 6]


# take / skip -----------------------------------------------------------------------------------------

def known(values):
    return Observable.from_iter(values)


def unknown(values):
    # Same values, but nothing is known about them in advance.
    return Observable.from_iter(values).map(lambda v: v)


@pytest.mark.parametrize("source", [known, unknown], ids=["known", "unknown"])
@pytest.mark.parametrize(
    "ops, expected",
    [
        ([("take", 2)], [1, 2]),
        ([("take", 0)], []),
        ([("take", 99)], [1, 2, 3, 4, 5]),
        ([("skip", 0)], [1, 2, 3, 4, 5]),
        ([("skip", 3)], [4, 5]),
        ([("skip", 5)], []),
        ([("skip", 2 ** 64 - 1)], []),
        ([("skip", 1), ("take", 2)], [2, 3]),
        ([("take", 2), ("take", 10)], [1, 2]),
        ([("take", 4), ("skip", 1), ("take", 2)], [2, 3]),
        ([("skip", 2), ("skip", 2)], [5]),
    ],
)
def test_take_and_skip(source, ops, expected):
    observable = source([1, 2, 3, 4, 5])
    for name, n in ops:
        observable = getattr(observable, name)(n)
    assert values_of(observable) == expected
    assert values_of(observable) == expected  # a second subscription replays the same


@pytest.mark.parametrize("name", ["take", "skip"])
@pytest.mark.parametrize("bad, error", [(-1, OverflowError), (1.5, TypeError), ("2", TypeError)])
def test_take_and_skip_refuse_bad_counts(name, bad, error):
    with pytest.raises(error):
        getattr(Observable.of(1), name)(bad)


def test_take_keeps_dropping_after_n_on_a_hot_source():
    subject, source = hot()
    got = []
    source.take(2).subscribe(got.append)
    for v in range(5):
        subject.on_next(v)
    assert got == [0, 1]


def test_take_and_skip_ignore_downstream_failure():
    seen = []

    def observer(v):
        seen.append(v)
        raise ValueError

    unknown([1, 2, 3]).skip(1).take(5).subscribe(observer)
    known([1, 2, 3]).skip(1).take(5).subscribe(observer)
    assert seen == [2, 3, 2, 3]


# start_with / do_on_next / default_if_empty --------------------------------------------------------------

def test_start_with():
    assert values_of(Observable.of(3).start_with(1, 2)) == [1, 2, 3]
    assert values_of(Observable.of(3).start_with()) == [3]
    with pytest.raises(TypeError):
        Observable.of(3).start_with(value=1)


def test_do_on_next_runs_action_and_forwards_even_when_it_raises():
    seen = []

    def action(v):
        seen.append(v)
        raise ValueError

    assert values_of(Observable.range(1, 2).do_on_next(action)) == [1, 2]
    assert seen == [1, 2]


@pytest.mark.parametrize(
    "source, expected",
    [(Observable.empty(), [9]), (Observable.of(1), [1]), (Observable.of(None), [None])],
)
def test_default_if_empty(source, expected):
    assert values_of(source.default_if_empty(9)) == expected


def test_default_if_empty_judges_at_subscription_only():
    subject, source = hot()
    got = []
    source.default_if_empty("none yet").subscribe(got.append)
    subject.on_next(1)
    assert got == ["none yet", 1]


# debug ------------------------------------------------------------------------------------------------

def test_debug_lines_go_to_stdout(capfd):
    debugged = Observable.from_iter([1, "x"]).debug()
    got = values_of(debugged)
    values_of(Observable.of(2).debug("tap"))
    out = capfd.readouterr().out
    assert got == [1, "x"]
    assert out.splitlines() == [
        "[Observable] subscribed",
        "[Observable] on_next: 1",
        "[Observable] on_next: 'x'",
        "[Observable] on_completed",
        "tap subscribed",
        "tap on_next: 2",
        "tap on_completed",
    ]


def test_debug_repr_rules(capfd):
    class NotText:
        def __repr__(self):
            return 7

    class Broken:
        def __repr__(self):
            raise ValueError("no repr")

    got = values_of(Observable.of(NotText()).debug("n"))
    assert len(got) == 1
    outcome = {}

    def fn(observer):
        try:
            observer(Broken())
        except ValueError as exc:
            outcome["error"] = exc

    forwarded = []
    Observable.from_subscribe_fn(fn).debug("b").subscribe(forwarded.append)
    lines = capfd.readouterr().out.splitlines()
    assert "n on_next: " in lines
    assert "error" in outcome and forwarded == []
    assert not any(line.startswith("b on_next") for line in lines)


def test_debug_name_must_be_text():
    with pytest.raises(TypeError, match="name"):
        Observable.of(1).debug(5)


# concat / merge -------------------------------------------------------------------------------------------

class RaisingSubscribe:
    def subscribe(self, observer):
        raise RuntimeError("cannot subscribe")


@pytest.mark.parametrize("name", ["concat", "merge"])
@pytest.mark.parametrize(
    "other, expected",
    [(Observable.of(2), [1, 2]), (42, [1]), (RaisingSubscribe(), [1]), (Observable.range(2, 2), [1, 2, 3])],
)
def test_concat_and_merge(name, other, expected):
    assert values_of(getattr(Observable.of(1), name)(other)) == expected


@pytest.mark.parametrize("name", ["concat", "merge"])
def test_concat_and_merge_take_any_subscribable_and_stop_both(name):
    left, source = hot()
    right = PublishSubject()
    got = []
    handle = getattr(source, name)(right).subscribe(got.append)
    left.on_next("l")
    right.on_next("r")
    handle.dispose()
    left.on_next("late")
    right.on_next("late")
    assert got == ["l", "r"]


# chain disposal ---------------------------------------------------------------------------------------------

CHAINS = {
    "map": lambda o: o.map(lambda v: v),
    "filter": lambda o: o.filter(lambda v: True),
    "flat_map": lambda o: o.flat_map(lambda v: [v]),
    "scan": lambda o: o.scan(None, lambda a, v: v),
    "take": lambda o: o.take(100),
    "skip": lambda o: o.skip(0),
    "first": lambda o: o.first(),
    "start_with": lambda o: o.start_with(),
    "do_on_next": lambda o: o.do_on_next(lambda v: None),
    "default_if_empty": lambda o: o.default_if_empty(None),
    "concat": lambda o: o.concat(Observable.empty()),
    "merge": lambda o: o.merge(Observable.empty()),
    "throttle_events": lambda o: o.throttle_events(0),
    "long chain": lambda o: o.map(lambda v: v).filter(lambda v: True).skip(0).take(100).do_on_next(print),
}


@pytest.mark.parametrize("build", CHAINS.values(), ids=CHAINS.keys())
def test_disposing_a_chain_stops_its_hot_source(build, capfd):
    subject, source = hot()
    got = []
    handle = build(source).subscribe(got.append)
    subject.on_next(1)
    handle.dispose()
    subject.on_next(2)
    assert [v for v in got if v is not None] == [1]
    assert handle.is_disposed()


def test_chain_on_synchronous_source_returns_a_fresh_live_handle():
    handle = Observable.of(1).map(lambda v: v).subscribe(lambda v: None)
    assert type(handle) is Subscription and not handle.is_disposed()
    handle.dispose()  # nothing upstream to stop; must not raise
    assert handle.is_disposed()


def test_disposal_calls_dispose_of_whatever_upstream_returned():
    calls = []

    class Handle:
        def dispose(self):
            calls.append("disposed")
            raise RuntimeError("ignored")

    class Foreign:
        def subscribe(self, observer):
            return Handle()

    # merge keeps what Foreign.subscribe returned; map's handle reaches it.
    handle = Observable.empty().merge(Foreign()).map(lambda v: v).subscribe(lambda v: None)
    handle.dispose()
    handle.dispose()
    assert calls == ["disposed"]


# arguments ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.map(),
        lambda o: o.filter(),
        lambda o: o.scan(0),
        lambda o: o.take(),
        lambda o: o.concat(),
        lambda o: o.map(lambda v: v, lambda v: v),
        lambda o: o.debug(nom="x"),
    ],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(Observable.of(1))
