"""from_filesystem, write_to_filesystem and the file watcher's registration."""
import importlib

import pytest

import tidewire
from tidewire import FileChangeType as K, FileData, FileDispatcher, Observable, from_filesystem, write_to_filesystem
from file_watch_support import Recorder

FILE_WATCHER_NAMES = ["FileChangeType", "FileData", "FileDispatcher", "FileSubject", "FileObserver",
                      "SubscriptionHandle", "from_filesystem", "write_to_filesystem"]


def test_from_filesystem_returns_a_running_dispatcher_twice(tmp_path):
    t = from_filesystem([str(tmp_path)], interval=0.1)
    try:
        assert isinstance(t, tuple) and len(t) == 2 and t[0] is t[1]
        assert isinstance(t[0], FileDispatcher) and t[0].is_running
    finally:
        t[0].stop()
    t = from_filesystem()
    assert t[0].is_running
    t[0].stop()
    with pytest.raises(TypeError, match="argument 'paths'"):
        from_filesystem("abc")


def sink(mode="create"):
    """A handler of write_to_filesystem(mode) and the list it passes records to."""
    captured = []

    class Source:
        def subscribe(self, handler):
            captured.append(handler)
            return "sub"

    out = Recorder()
    observable = write_to_filesystem(None, mode)(Source())
    assert observable.subscribe(out) == "sub"
    return captured[0], out


@pytest.mark.parametrize("mode,make_item,content,kind,size", [
    ("create", lambda p: (p, "hi"), "hi", K.CREATED, 2),
    ("create", lambda p: (p, "hi", 1), "hi", K.MODIFIED, 2),
    ("create", lambda p: [p, "héllo"], "héllo", K.CREATED, 6),
    ("create", lambda p: {"path": p, "content": "d", "change_type": 3}, "d", K.CREATED, 1),
    ("overwrite", lambda p: {"path": p, "content": "d", "change_type": 3}, "d", K.RENAMED, 1),
    ("overwrite", lambda p: {"path": p, "content": "d", "change_type": "x"}, "d", K.CREATED, 1),
    ("overwrite", lambda p: {"path": p, "content": "d"}, "d", K.MODIFIED, 1),
    ("create", lambda p: {"path": p}, "", K.CREATED, 0),
    ("create", lambda p: (p, 5), "", K.CREATED, 0),
    ("create", lambda p: p, "", K.CREATED, 0),
    ("append", lambda p: [p, "x"], "oldx", K.MODIFIED, 1),
    ("append", lambda p: p, "old", K.MODIFIED, 0),
    ("append", lambda p: (p, "x", 6), "oldx", K.ACCESS, 1),
])
def test_sink_writes_and_passes_on_records(tmp_path, mode, make_item, content, kind, size):
    target = tmp_path / "out.txt"
    target.write_text("old")
    handler, out = sink(mode)
    assert handler(make_item(str(target))) is None
    assert target.read_text() == content
    [record] = out.snapshot()
    assert isinstance(record, FileData)
    assert (record.path, record.change_type, record.size, record.old_path, record.is_directory) == \
        (str(target), kind, size, None, False)


def test_sink_file_data_items_and_missing_files(tmp_path):
    target = tmp_path / "f"
    target.write_text("contents")
    handler, out = sink("create")
    item = FileData(str(target), change_type=7, sequence=1)
    handler(item)
    assert target.read_text() == ""
    [record] = out.snapshot()
    assert record is not item and record.change_type == 7 and record.size == 0 and record.sequence > 1
    handler, out = sink("append")
    handler(FileData(str(tmp_path / "created_empty")))
    assert (tmp_path / "created_empty").read_text() == ""
    # A directory that does not exist: nothing written, no error, a record anyway.
    handler(FileData(str(tmp_path / "no" / "such")))
    handler((str(tmp_path / "no" / "such"), "x"))
    assert not (tmp_path / "no").exists()
    assert [r.size for r in out.snapshot()] == [0, 0, 1]


@pytest.mark.parametrize("item", [(("only",)), ["one"], 7, None, 3.5, b"bytes", object()])
def test_sink_ignores_other_forms(tmp_path, item, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler, out = sink("create")
    assert handler(item) is None
    assert out.snapshot() == [] and list(tmp_path.iterdir()) == []


def test_sink_failures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler, out = sink("create")
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        handler({"path": 5, "content": "x"})
    with pytest.raises(TypeError):
        handler((5, "x"))
    # A NUL would cut the path short at the system call: nothing is written.
    handler(("cut\0off", "x"))
    assert list(tmp_path.iterdir()) == []
    assert len(out.snapshot()) == 1

    def raising(record):
        raise RuntimeError("ignored")

    handler = write_to_filesystem(None)(type("S", (), {"subscribe": lambda self, h: h})()).subscribe(raising)
    handler(("quiet.txt", "q"))
    assert (tmp_path / "quiet.txt").read_text() == "q"
    with pytest.raises(TypeError, match="argument 'mode'"):
        write_to_filesystem(None, mode=1)
    with pytest.raises(AttributeError):
        write_to_filesystem(None)(object()).subscribe(print)


def test_sink_in_a_chain(tmp_path):
    paths = [str(tmp_path / f"f{i}") for i in range(3)]
    out = []
    write_to_filesystem(None)(Observable.from_iter([(p, p[-2:]) for p in paths])).subscribe(out.append)
    assert [r.path for r in out] == paths
    assert [(tmp_path / f"f{i}").read_text() for i in range(3)] == ["f0", "f1", "f2"]


def test_sink_classes_have_no_constructor():
    operator = write_to_filesystem(None)
    observable = operator(Observable.empty())
    for obj in (operator, observable):
        with pytest.raises(TypeError, match=f"^No constructor defined for {type(obj).__name__}$"):
            type(obj)()
    assert [type(operator).__name__, type(observable).__name__] == ["WriteToFsOperator", "WriteToFsObservable"]


def test_registration():
    fw = importlib.import_module("tidewire_file_watcher")
    assert fw.__all__ == FILE_WATCHER_NAMES
    assert sorted(n for n in vars(fw) if not n.startswith("__")) == sorted(FILE_WATCHER_NAMES)
    for name in FILE_WATCHER_NAMES[:6]:
        assert getattr(fw, name) is getattr(tidewire, name)
    start = tidewire.__all__.index("FileChangeType")
    assert tidewire.__all__[start:start + 8] == FILE_WATCHER_NAMES
    for name in ("FileObserverWrapper", "WriteToFsOperator", "WriteToFsObservable", "WriteHandler"):
        assert not hasattr(tidewire, name) and not hasattr(fw, name)
