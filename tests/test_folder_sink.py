"""from_foldersystem, write_to_foldersystem and the folder watcher's registration."""
import os

import pytest

import tidewire
from conftest import run_script, wait_until
from tidewire import FolderData, FolderSubject, Observable, from_foldersystem, write_to_foldersystem

MEMBERS = ["FolderChangeType", "FolderData", "FolderDispatcher", "FolderSubscriptionHandle",
           "FolderSubject", "FolderObserver", "from_foldersystem", "write_to_foldersystem"]


class Feed:
    """A source that hands its subscriber to the test, which then calls it."""

    def __init__(self):
        self.subscriber = None

    def subscribe(self, fn):
        self.subscriber = fn
        return "handle"


def sink(mode="create"):
    """A folder-writing handler and the records it passes on."""
    feed, passed = Feed(), []
    result = write_to_foldersystem(mode=mode)(feed).subscribe(passed.append)
    assert result == "handle"
    return feed.subscriber, passed


# Source -------------------------------------------------------------------------------

def test_from_foldersystem_returns_one_started_subject_twice(tmp_path):
    pair = from_foldersystem([str(tmp_path)], tags=["x"])
    try:
        assert isinstance(pair, tuple) and len(pair) == 2 and pair[0] is pair[1]
        assert isinstance(pair[0], FolderSubject) and pair[0].is_running
        seen = []
        pair[0].subscribe(seen.append)
        (tmp_path / "a").mkdir()
        assert wait_until(lambda: seen)
        assert seen[0].tags == []
    finally:
        pair[0].stop()


def test_from_foldersystem_without_start_and_argument_checks(tmp_path):
    subject, _ = from_foldersystem([str(tmp_path)], auto_start=False)
    assert not subject.is_running
    subject.start()
    assert subject.is_running
    subject.stop()
    with pytest.raises(TypeError):
        from_foldersystem(tags="x")
    with pytest.raises(TypeError):
        from_foldersystem(str(tmp_path))
    with pytest.raises(TypeError):
        from_foldersystem(auto_start="yes")


# Sink: create --------------------------------------------------------------------------

def test_create_makes_missing_parents_and_repeats(tmp_path):
    handler, passed = sink("create")
    target = tmp_path / "a" / "b" / "c"
    assert handler(str(target)) is None
    assert target.is_dir()
    handler(str(target))  # an existing folder counts as success
    assert [(r.path, r.change_type, r.file_count, r.child_folder_count) for r in passed] == \
        [(str(target), 0, None, None)] * 2
    assert passed[1].sequence == passed[0].sequence + 1


@pytest.mark.parametrize("item_kind, mode, expected", [
    (1, "create", 1),
    (4, "create", 0),
    (None, "create", 0),
    (None, "delete", 1),
    (0, "delete", 0),
    ("x", "create", 0),
    (None, "Delete", 0),  # mode names are case-sensitive: a create mode
])
def test_dict_items_choose_the_kind(tmp_path, item_kind, mode, expected):
    handler, passed = sink(mode)
    target = tmp_path / "x"
    if mode == "delete":
        target.mkdir()
    item = {"path": str(target)}
    if item_kind is not None:
        item["change_type"] = item_kind
    handler(item)
    assert [r.change_type for r in passed] == [expected]
    assert target.is_dir() == (mode != "delete")


def test_folder_data_item_leaves_as_a_new_record(tmp_path):
    handler, passed = sink("delete")
    (tmp_path / "gone").mkdir()
    item = FolderData(str(tmp_path / "gone"), old_path="/old", change_type=2, file_count=3,
                      tags=["t"])
    handler(item)
    assert not (tmp_path / "gone").exists()
    out = passed[0]
    assert out is not item and out.change_type == 1
    assert (out.old_path, out.file_count, out.tags) == (None, None, [])
    assert out.sequence != item.sequence


@pytest.mark.parametrize("item", [
    7, None, ("tuple", "text"), ["list", "text"], {"path": 5}, {"change_type": 0}, "",
    {"path": ""}, b"bytes", "with\0nul",
])
def test_items_that_name_no_folder_are_ignored(tmp_path, monkeypatch, item):
    handler, passed = sink("create")
    monkeypatch.chdir(tmp_path)  # a relative name would land here
    before = sorted(os.listdir(tmp_path))
    assert handler(item) is None
    assert passed == [] and sorted(os.listdir(tmp_path)) == before


def test_create_over_a_regular_file_passes_nothing(tmp_path):
    handler, passed = sink("create")
    (tmp_path / "file").write_text("keep")
    handler(str(tmp_path / "file"))
    handler(str(tmp_path / "file" / "below"))
    assert passed == [] and (tmp_path / "file").read_text() == "keep"


# Sink: delete --------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["delete", "remove"])
def test_delete_removes_whole_trees(tmp_path, mode):
    handler, passed = sink(mode)
    top = tmp_path / "top"
    (top / "inner" / "deeper").mkdir(parents=True)
    (top / "inner" / "file").write_text("x")
    handler(str(top))
    assert not top.exists()
    assert [(r.path, r.change_type) for r in passed] == [(str(top), 1)]


def test_delete_of_nothing_or_a_file_passes_nothing(tmp_path):
    handler, passed = sink("delete")
    (tmp_path / "file").write_text("keep")
    handler(str(tmp_path / "missing"))
    handler(str(tmp_path / "file"))
    assert passed == [] and (tmp_path / "file").read_text() == "keep"


def test_delete_removes_a_link_but_not_its_target(tmp_path):
    handler, passed = sink("delete")
    target = tmp_path / "target"
    (target / "precious").mkdir(parents=True)
    os.symlink(target, tmp_path / "link")
    handler(str(tmp_path / "link"))
    assert not os.path.lexists(tmp_path / "link")
    assert (target / "precious").is_dir()
    assert len(passed) == 1


def test_errors_of_on_next_are_dropped_and_lookup_errors_raise(tmp_path):
    feed = Feed()

    def failing(_):
        raise RuntimeError("downstream")

    write_to_foldersystem()(feed).subscribe(failing)
    feed.subscriber(str(tmp_path / "made"))
    assert (tmp_path / "made").is_dir()

    class BadKey(str):
        def __hash__(self):
            return hash("path")

        def __eq__(self, other):
            raise KeyError("lookup failed")

    with pytest.raises(KeyError):
        feed.subscriber({BadKey("p"): 1})


def test_sink_chains_from_a_core_observable(tmp_path):
    names = [str(tmp_path / n) for n in ("one", "two")]
    source = Observable.from_subscribe_fn(lambda o: [o(n) for n in names])
    passed = []
    write_to_foldersystem(None, "create")(source).subscribe(passed.append)
    assert [r.path for r in passed] == names and all(os.path.isdir(n) for n in names)


def test_sink_classes_and_arguments():
    operator = write_to_foldersystem()
    observable = operator(Feed())
    for obj in (operator, observable):
        with pytest.raises(TypeError, match="No constructor defined for"):
            type(obj)()
    with pytest.raises(TypeError):
        write_to_foldersystem(mode=1)
    with pytest.raises(AttributeError):
        operator(object()).subscribe(print)


# Registration ---------------------------------------------------------------------------

def test_main_module_ends_with_the_folder_watcher():
    assert tidewire.__all__[-len(MEMBERS):] == MEMBERS
    for hidden in ("FolderObserverWrapper", "WriteToFolderOperator", "WriteToFolderObservable",
                   "WriteFolderHandler"):
        assert not hasattr(tidewire, hidden)


def test_folder_watcher_module_has_exactly_its_members():
    result = run_script(
        "import tidewire_folder_watcher as m, tidewire;"
        "print(m.__all__);"
        "print(sorted(k for k in vars(m) if not k.startswith('__')) == sorted(m.__all__));"
        "print(all(getattr(m, k) is getattr(tidewire, k) for k in m.__all__), repr(m.__doc__))")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [repr(MEMBERS), "True", "True ''"]


def test_sink_and_records_hold_no_stray_references(tmp_path):
    import gc
    import sys

    path = str(tmp_path / "made")
    passed = []
    gc.collect()
    before = sys.getrefcount(path)
    for mode in ("create", "delete"):
        feed = Feed()
        write_to_foldersystem(mode=mode)(feed).subscribe(passed.append)
        for _ in range(50):
            feed.subscriber(path)
            feed.subscriber({"path": path, "change_type": "x"})
    copies = [FolderData.from_dict(record.to_dict()) for record in passed]
    assert len(copies) == 101 and copies[0].path == path  # deleted once, then nothing there
    del copies
    passed.clear()
    gc.collect()
    assert sys.getrefcount(path) == before
