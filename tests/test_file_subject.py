"""FileSubject, FileObserver, FileObserverWrapper and their handles."""
import pytest

from tidewire import FileChangeType as K, FileData, FileDispatcher, FileObserver, FileSubject
from file_watch_support import Recorder, settle

CALLBACKS = ["on_created", "on_modified", "on_deleted", "on_renamed", "on_moved_in",
             "on_moved_out", "on_access", "on_attrib"]


def test_subject_runs_from_construction(tmp_path):
    s = FileSubject([str(tmp_path)])
    try:
        assert s.is_running and s.backend_name == "native"
        assert isinstance(s.dispatcher, FileDispatcher) and s.dispatcher is s.dispatcher
        rec = Recorder()
        s.subscribe(rec)
        (tmp_path / "f").write_text("x")
        assert rec.wait_kind(tmp_path / "f", K.CREATED)
        assert s.dispatch_count == s.dispatcher.dispatch_count >= 1
        assert not hasattr(s, "error_count")
    finally:
        s.stop()
    assert not s.is_running


def test_empty_subject_watches_added_paths_at_once(tmp_path):
    with FileSubject([]) as s:
        assert s.is_running
        rec = Recorder()
        s.subscribe(rec)
        settle(0.05)
        s.add_path(str(tmp_path))
        (tmp_path / "new").write_text("x")
        assert rec.wait_kind(tmp_path / "new", K.CREATED)
        s.remove_path(str(tmp_path))
        (tmp_path / "after").write_text("x")
        settle()
        assert rec.kinds(tmp_path / "after") == []
        with pytest.raises(TypeError, match="argument 'path'"):
            s.add_path(5)
    assert not s.is_running


def test_subject_context_manager_returns_itself_and_swallows_stop_errors(tmp_path):
    s = FileSubject([str(tmp_path)])
    s.stop()
    with s as entered:
        assert entered is s and s.is_running
    assert not s.is_running
    assert s.__exit__(None, None, None) is False
    with pytest.raises(TypeError, match="argument 'paths'"):
        FileSubject("abc")


def make_observer(calls, kinds=CALLBACKS + ["on_any"]):
    return FileObserver(**{name: (lambda fd, name=name: calls.append(name)) for name in kinds})


@pytest.mark.parametrize("kind", range(10))
def test_routing_by_kind(kind):
    calls = []
    make_observer(calls)(FileData("/p", change_type=kind))
    assert calls == ["on_any"] + ([CALLBACKS[kind]] if kind < 8 else [])


def test_routing_survives_raising_callbacks_and_accepts_duck_records():
    calls = []

    def boom(fd):
        calls.append("any")
        raise ValueError("ignored")

    class Duck:
        change_type = 0

    observer = FileObserver(on_any=boom, on_created=lambda fd: calls.append(fd), on_deleted=None)
    duck = Duck()
    assert observer(duck) is None
    assert calls == ["any", duck]
    observer(FileData("/p", change_type=2))  # None is the same as no callback
    with pytest.raises(AttributeError):
        observer(object())
    with pytest.raises(AttributeError):
        observer({"change_type": 0})

    class BadKind:
        change_type = "created"

    with pytest.raises(TypeError):
        observer(BadKind())


def test_subscribe_attach_unsubscribe(tmp_path):
    calls = []
    observer = make_observer(calls, ["on_created"])
    with pytest.raises(AttributeError):
        observer.subscribe(object())
    assert not observer.is_subscribed
    attached = observer.attach(object())
    assert isinstance(attached, FileObserver) and attached is not observer and not attached.is_subscribed

    with FileSubject([str(tmp_path)]) as s:
        handle = observer.subscribe(s)
        assert observer.is_subscribed and not handle.is_disposed()
        twin = observer.attach(FileSubject([]))
        assert twin.is_subscribed
        observer.unsubscribe()  # shared flag: both read False
        assert not observer.is_subscribed and not twin.is_subscribed
        (tmp_path / "a").write_text("x")  # still delivered: the handle is live
        rec = Recorder()
        s.subscribe(rec)
        (tmp_path / "b").write_text("x")
        assert rec.wait_kind(tmp_path / "b", K.CREATED)
        assert calls.count("on_created") >= 2
        handle.dispose()
        assert handle.is_disposed()
        n = len(calls)
        (tmp_path / "c").write_text("x")
        assert rec.wait_kind(tmp_path / "c", K.CREATED)
        settle(0.05)
        assert len(calls) == n
    with observer as entered:
        assert entered is observer
    assert observer.__exit__(None, None, None) is False


def test_wrapper_is_callable_but_not_constructible():
    captured = []

    class Source:
        def subscribe(self, callback):
            captured.append(callback)
            return "token"

    calls = []
    assert make_observer(calls, ["on_attrib"]).subscribe(Source()) == "token"
    wrapper = captured[0]
    assert type(wrapper).__name__ == "FileObserverWrapper"
    assert wrapper(FileData("/p", change_type=7)) is None and calls == ["on_attrib"]
    with pytest.raises(TypeError, match="^No constructor defined for FileObserverWrapper$"):
        type(wrapper)()
