"""Observable, Subscription, VantorObserver and the creation operators."""
import gc
import sys

import pytest

from tidewire import Observable, PublishSubject, Subscription


def collect(observable):
    out = []
    observable.subscribe(out.append)
    return out


@pytest.mark.parametrize("make, expected", [
    (lambda: Observable.of(1), [1]),
    (lambda: Observable.range(5, 3), [5, 6, 7]),
    (lambda: Observable.range(5, 0), []),
    (lambda: Observable.range(5, -2), []),
    (lambda: Observable.range(2**63 - 2, 3), [2**63 - 2, 2**63 - 1, 2**63]),
    (lambda: Observable.from_iter([1, "a", None]), [1, "a", None]),
    (lambda: Observable.repeat("x", 3), ["x", "x", "x"]),
    (lambda: Observable.repeat("x", 0), []),
    (lambda: Observable.empty(), []),
    (lambda: Observable.never(), []),
])
def test_creation_values_replayed_per_subscriber(make, expected):
    observable = make()
    assert collect(observable) == expected
    assert collect(observable) == expected  # every subscription starts again


@pytest.mark.parametrize("call, error", [
    (lambda: Observable.from_iter((1, 2)), TypeError),
    (lambda: Observable.from_iter(range(3)), TypeError),
    (lambda: Observable.repeat("x", -1), OverflowError),
    (lambda: Observable.range(0, 2**64), OverflowError),
    (lambda: Observable.range(0.5, 1), TypeError),
    (lambda: Observable.range("0", 1), TypeError),
    (lambda: Observable.of(), TypeError),
    (lambda: Observable(), TypeError),
])
def test_creation_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_argument_messages_name_the_argument():
    with pytest.raises(TypeError, match=r"^argument 'values': 'tuple' object cannot be converted to 'PyList'$"):
        Observable.from_iter((1, 2))
    with pytest.raises(TypeError, match="No constructor defined for Observable"):
        Observable()
    with pytest.raises(TypeError):
        Observable.of(1).subscribe()


def test_from_iter_takes_a_snapshot():
    items = [1, 2]
    observable = Observable.from_iter(items)
    items.append(3)
    items[0] = "changed"
    assert collect(observable) == [1, 2]


class ListSubclass(list):
    pass


def test_from_iter_accepts_list_subclass():
    assert collect(Observable.from_iter(ListSubclass([4, 5]))) == [4, 5]


def test_raising_or_uncallable_observer_never_stops_a_source():
    seen = []

    def raising(value):
        seen.append(value)
        raise ValueError(value)

    for observable in (Observable.range(0, 3), Observable.repeat(7, 3),
                       Observable.from_iter([1, 2, 3])):
        seen.clear()
        assert isinstance(observable.subscribe(raising), Subscription)
        assert len(seen) == 3
        observable.subscribe(5)  # not callable: each delivery fails quietly


def test_on_error_and_on_completed_are_never_called():
    calls = []
    out = []
    Observable.of(1).subscribe(out.append, on_error=calls.append,
                               on_completed=lambda: calls.append("done"))
    assert out == [1] and calls == []


@pytest.mark.parametrize("returned, same", [(42, False), (None, False), ("sub", True)])
def test_from_subscribe_fn_result(returned, same):
    existing = Subscription()

    def fn(observer):
        observer("v")
        return existing if returned == "sub" else returned

    out = []
    result = Observable.from_subscribe_fn(fn).subscribe(out.append)
    assert out == ["v"]
    assert isinstance(result, Subscription)
    assert (result is existing) == same
    assert not result.is_disposed()


def test_from_subscribe_fn_wraps_a_foreign_handle_so_disposal_reaches_it():
    disposed = []

    class Handle:
        def dispose(self):
            disposed.append(True)

    result = Observable.from_subscribe_fn(lambda o: Handle()).subscribe(print)
    assert isinstance(result, Subscription)
    result.dispose()
    result.dispose()
    assert disposed == [True]


def test_chain_on_a_file_watcher_stops_when_disposed(tmp_path):
    from tidewire import FileDispatcher
    from conftest import wait_until

    dispatcher = FileDispatcher([str(tmp_path)])
    seen = []
    handle = (Observable.from_subscribe_fn(dispatcher.subscribe)
              .map(lambda record: record.path).subscribe(seen.append))
    dispatcher.start()
    try:
        (tmp_path / "before").write_text("x")
        assert wait_until(lambda: str(tmp_path / "before") in seen)
        handle.dispose()
        count = len(seen)
        (tmp_path / "after").write_text("x")
        marker = []
        dispatcher.subscribe(marker.append)
        (tmp_path / "marker").write_text("x")
        assert wait_until(lambda: any(r.path.endswith("marker") for r in marker))
        assert len(seen) == count
    finally:
        dispatcher.stop()


def test_from_subscribe_fn_swallows_exceptions():
    def fn(observer):
        raise RuntimeError("boom")

    result = Observable.from_subscribe_fn(fn).subscribe(print)
    assert isinstance(result, Subscription) and not result.is_disposed()


def test_run_delivers_to_none_and_returns_a_new_observable():
    received = []

    def fn(observer):
        received.append(observer)
        observer(1)  # calling None raises TypeError, discarded by the caller

    source = Observable.from_subscribe_fn(fn)
    again = source.run()
    assert received == [None]
    assert isinstance(again, Observable) and again is not source
    out = []
    again.subscribe(out.append)
    assert out == [1] and received[-1] == out.append


def test_subscription_dispose_runs_once():
    sub = Subscription()
    assert not sub.is_disposed()
    assert sub.dispose() is None
    sub.dispose()
    assert sub.is_disposed()


def _vantor_observer():
    """A VantorObserver as Python code meets it: what an operator hands upstream."""
    handed_up = []
    source = Observable.from_subscribe_fn(handed_up.append)
    source.map(lambda v: v).subscribe(lambda v: None)
    return handed_up[0]


def test_vantor_observer_is_callable_with_one_value():
    observer = _vantor_observer()
    assert type(observer).__name__ == "VantorObserver"
    assert observer(3) is None
    with pytest.raises(TypeError, match="No constructor defined for VantorObserver"):
        type(observer)()


def test_no_reference_leak_through_sources():
    sentinel = object()
    before = sys.getrefcount(sentinel)
    for _ in range(200):
        Observable.of(sentinel).subscribe(lambda v: None)
        Observable.repeat(sentinel, 3).subscribe(lambda v: None)
        Observable.from_iter([sentinel]).subscribe(lambda v: None)
    gc.collect()
    assert sys.getrefcount(sentinel) == before
