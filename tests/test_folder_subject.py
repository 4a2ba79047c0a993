"""FolderSubject with pipe, FolderObserver with hooks and error routing."""
import threading

import pytest

from conftest import wait_until
from tidewire import FolderChangeType as K
from tidewire import FolderData, FolderDispatcher, FolderObserver, FolderSubject, Observable


def record(kind):
    return FolderData("/x", change_type=kind)


class Log:
    """Callables that write their name into one shared list."""

    def __init__(self):
        self.calls = []

    def __call__(self, name):
        return lambda value: self.calls.append((name, value))


# Subject ------------------------------------------------------------------------------

def test_subject_runs_and_delivers_from_construction(tmp_path):
    subject = FolderSubject([str(tmp_path)])
    try:
        assert subject.is_running and subject.backend_name == "native"
        seen = []
        handle = subject.subscribe(seen.append)
        assert type(handle).__name__ == "FolderSubscriptionHandle"
        (tmp_path / "a").mkdir()
        assert wait_until(lambda: seen)
        assert seen[0].path == str(tmp_path / "a") and seen[0].change_type == K.CREATED
        assert subject.dispatch_count >= 1 and subject.error_count == 0
        handle.dispose()
        assert handle.is_disposed()
    finally:
        subject.stop()
    assert not subject.is_running


def test_subject_without_auto_start_and_as_context_manager(tmp_path):
    subject = FolderSubject([str(tmp_path)], auto_start=False)
    assert not subject.is_running
    with subject as entered:
        assert entered is subject and subject.is_running
    assert not subject.is_running
    subject.start()
    assert subject.is_running
    subject.stop()


def test_subject_add_path_and_argument_checks(tmp_path):
    subject = FolderSubject([], backend="polling", interval=0.02)
    try:
        assert subject.is_running and subject.backend_name == "polling"
        with pytest.raises(TypeError):
            subject.add_path(None)
        subject.add_path(str(tmp_path))
        seen = []
        subject.subscribe(seen.append)
        # The new path's first pass is its starting point: a folder made before
        # it is not news, so make new ones until one is reported.
        for attempt in range(50):
            (tmp_path / f"new{attempt}").mkdir()
            if wait_until(lambda: any(r.path == str(tmp_path / f"new{attempt}") for r in seen), 0.5):
                break
        assert any(r.change_type == K.CREATED for r in seen)
        subject.remove_path(str(tmp_path))
    finally:
        subject.stop()


@pytest.mark.parametrize("kwargs", [
    {"paths": "one"}, {"_tags": "solo"}, {"_tags": [1]}, {"auto_start": 1},
    {"interval": "slow"}, {"change_types": [-1]},
])
def test_subject_refuses_bad_arguments(kwargs):
    with pytest.raises((TypeError, OverflowError)):
        FolderSubject(**kwargs)


def test_subject_tags_are_checked_and_ignored(tmp_path):
    subject = FolderSubject([str(tmp_path)], _tags=["t"], auto_start=False)
    assert not hasattr(subject, "dispatcher")


def test_pipe_applies_a_tuple_of_callables(tmp_path):
    subject = FolderSubject([str(tmp_path)], auto_start=False)
    same = subject.pipe(())
    assert isinstance(same, FolderSubject) and same is not subject
    same.start()
    assert subject.is_running  # shares the dispatcher
    subject.stop()
    assert subject.pipe((lambda s: ("wrapped", s),))[0] == "wrapped"
    assert subject.pipe((lambda s: 1, lambda n: n + 1)) == 2
    with pytest.raises(TypeError):
        subject.pipe(lambda s: s)
    with pytest.raises(ZeroDivisionError):
        subject.pipe((lambda s: 1 / 0,))


def test_pipe_into_a_core_observable(tmp_path):
    subject = FolderSubject([str(tmp_path)])
    try:
        names = []
        stream = subject.pipe((lambda s: Observable.from_subscribe_fn(s.subscribe),))
        assert isinstance(stream, Observable)
        stream.subscribe(lambda r: names.append(r.path.rsplit("/", 1)[-1]))
        (tmp_path / "piped").mkdir()
        assert wait_until(lambda: "piped" in names)
    finally:
        subject.stop()


# Observer routing -----------------------------------------------------------------------

def test_routing_order_any_then_kind_then_hooks():
    log = Log()
    observer = FolderObserver(on_content=log("content"), on_any=log("any"),
                              on_created=log("created"))
    observer.add_hook("content", log("hook"))
    observer(record(6))
    assert [name for name, _ in log.calls] == ["any", "content", "hook"]
    log.calls.clear()
    observer(record(9))  # unknown kinds reach on_any only
    assert [name for name, _ in log.calls] == ["any"]


def test_each_kind_reaches_its_callback():
    names = ["on_created", "on_deleted", "on_renamed", "on_moved_in", "on_moved_out",
             "on_attrib", "on_content"]
    log = Log()
    observer = FolderObserver(**{name: log(name) for name in names})
    for kind in range(7):
        observer(record(kind))
    assert [name for name, _ in log.calls] == names


def test_observer_and_wrapper_on_objects_without_a_kind(tmp_path):
    log = Log()
    observer = FolderObserver(on_content=log("content"))
    observer({"change_type": 0})  # a dict has no attribute: routed as content
    assert [name for name, _ in log.calls] == ["content"]

    class Odd:
        change_type = "zero"

    observer(Odd())
    assert len(log.calls) == 2
    # The wrapper that sources call reports the missing attribute.
    captured = []

    class Source:
        def subscribe(self, fn):
            captured.append(fn)
            return "handle"

    assert observer.subscribe(Source()) == "handle"
    wrapper = captured[0]
    with pytest.raises(AttributeError):
        wrapper(object())
    wrapper(Odd())
    assert len(log.calls) == 3
    with pytest.raises(TypeError):
        type(wrapper)()


def test_errors_go_to_on_error_and_routing_goes_on():
    errors, log = [], Log()

    def bad(_):
        raise ValueError("bad callback")

    def bad_handler(exc):
        errors.append(exc)
        raise RuntimeError("handler fails too")

    observer = FolderObserver(on_any=bad, on_created=log("created"), on_error=bad_handler)
    observer.add_hook(0, bad)
    observer(record(0))
    assert [name for name, _ in log.calls] == ["created"]
    assert len(errors) == 2 and all(isinstance(e, ValueError) for e in errors)
    # Without on_error the failure is dropped.
    FolderObserver(on_any=bad)(record(0))


@pytest.mark.parametrize("spelling", ["created", "CREATED", "Folder_Created", "0", 0])
def test_hook_kind_spellings(spelling):
    log = Log()
    observer = FolderObserver()
    observer.add_hook(spelling, log("hook"))
    observer(record(0))
    observer(record(1))
    assert [value.change_type for _, value in log.calls] == [0]


@pytest.mark.parametrize("bad, message", [
    ("created_x", "Unknown change_type: created_x"),
    ("7", "Unknown change_type: 7"),
    (1.5, "change_type_or_name must be int or str"),
    (None, "change_type_or_name must be int or str"),
    (-1, "change_type_or_name must be int or str"),
    (2**32, "change_type_or_name must be int or str"),
])
def test_hook_kind_errors(bad, message):
    observer = FolderObserver()
    with pytest.raises(ValueError) as info:
        observer.add_hook(bad, print)
    assert str(info.value) == message
    with pytest.raises(ValueError):
        observer.remove_hook(bad, print)


def test_remove_and_clear_hooks():
    log = Log()
    hook = log("hook")
    observer = FolderObserver(on_created=log("created"))
    observer.add_hook(0, hook)
    observer.add_hook("CREATED", hook)
    observer.add_hook(99, hook)  # never matches a record, but is accepted
    observer(record(0))
    assert [name for name, _ in log.calls] == ["created", "hook", "hook"]
    assert observer.remove_hook(0, hook) is True
    assert observer.remove_hook(0, hook) is False
    assert observer.remove_hook(5, hook) is False
    observer.add_hook(0, hook)
    observer.clear_hooks()
    log.calls.clear()
    observer(record(0))
    assert [name for name, _ in log.calls] == ["created"]


def test_remove_hook_matches_equal_bound_methods():
    class Target:
        def __init__(self):
            self.seen = 0

        def on(self, _):
            self.seen += 1

    target = Target()
    observer = FolderObserver()
    observer.add_hook(0, target.on)
    assert observer.remove_hook(0, target.on) is True  # a new bound method object
    observer(record(0))
    assert target.seen == 0


def test_hooks_changed_from_inside_a_callback_apply_next_time():
    observer = FolderObserver()
    log = Log()

    def adder(value):
        observer.add_hook(0, log("late"))
        observer.remove_hook(0, adder)

    observer.add_hook(0, adder)
    observer(record(0))
    assert log.calls == []
    observer(record(0))
    assert [name for name, _ in log.calls] == ["late"]


def test_routing_from_many_threads_while_hooks_change():
    observer = FolderObserver()
    counts = []
    observer.add_hook(0, counts.append)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            observer.add_hook(0, print)
            observer.remove_hook(0, print)

    churner = threading.Thread(target=churn)
    churner.start()
    routers = [threading.Thread(target=lambda: [observer(record(0)) for _ in range(500)])
               for _ in range(3)]
    for t in routers:
        t.start()
    for t in routers:
        t.join()
    stop.set()
    churner.join()
    assert len(counts) == 1500


# Observer subscriptions -------------------------------------------------------------------

def test_subscribe_and_unsubscribe_dispose_handles(tmp_path):
    dispatcher = FolderDispatcher([str(tmp_path)])
    log = Log()
    observer = FolderObserver(on_created=log("created"))
    with dispatcher:
        handle = observer.subscribe(dispatcher)
        assert observer.is_subscribed
        (tmp_path / "a").mkdir()
        assert wait_until(lambda: log.calls)
        observer.unsubscribe()
        assert handle.is_disposed() and not observer.is_subscribed
        (tmp_path / "b").mkdir()
        # A sentinel subscriber proves the second record was dispatched.
        seen = []
        dispatcher.subscribe(seen.append)
        (tmp_path / "c").mkdir()
        assert wait_until(lambda: any(r.path.endswith("c") for r in seen))
        assert len(log.calls) == 1


def test_subscribe_failure_and_attach_sharing(tmp_path):
    observer = FolderObserver()
    with pytest.raises(AttributeError):
        observer.subscribe(object())
    assert not observer.is_subscribed
    with pytest.raises(AttributeError):
        observer.attach(object())
    subject = FolderSubject([str(tmp_path)], auto_start=False)
    twin = observer.attach(subject)
    assert isinstance(twin, FolderObserver) and twin is not observer
    assert twin.is_subscribed and observer.is_subscribed
    twin.add_hook(0, print)
    assert observer.remove_hook(0, print) is True  # hooks are shared
    twin.unsubscribe()  # and so are the subscriptions and the flag
    assert not observer.is_subscribed


def test_unsubscribe_skips_what_cannot_be_disposed():
    class Source:
        def __init__(self, result):
            self.result = result

        def subscribe(self, fn):
            return self.result

    class Failing:
        def dispose(self):
            raise RuntimeError("cannot")

    observer = FolderObserver()
    observer.subscribe(Source(42))
    observer.subscribe(Source(Failing()))
    observer.unsubscribe()
    assert not observer.is_subscribed
    with observer as same:
        assert same is observer


def test_routing_hooks_and_pipe_hold_no_stray_references(tmp_path):
    import gc
    import sys
    from types import SimpleNamespace

    def hook(record):
        pass

    item = SimpleNamespace(change_type=0)

    def failing(_):
        raise ValueError("always")

    tracked = (hook, item, failing)
    gc.collect()
    before = [sys.getrefcount(obj) for obj in tracked]
    subject = FolderSubject([str(tmp_path)], auto_start=False)
    for _ in range(100):
        observer = FolderObserver(on_any=failing, on_error=lambda exc: None)
        observer.add_hook(0, hook)
        observer.add_hook("created", hook)
        observer(item)
        observer.remove_hook(0, hook)
        observer.add_hook(1, hook)
        observer.clear_hooks()
        subject.pipe((lambda s: (s, item), lambda pair: pair[0]))
        del observer
    del subject
    gc.collect()
    assert [sys.getrefcount(obj) for obj in tracked] == before
