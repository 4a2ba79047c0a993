"""FolderDispatcher on real inotify and in polling mode, on temporary trees."""
import os
import textwrap
import threading
import time

import pytest

from conftest import run_script, wait_until
from tidewire import FolderChangeType as K
from tidewire import FolderData, FolderDispatcher


class Recorder:
    """A subscriber that keeps (kind, path, old_path) and the arrival time."""

    def __init__(self):
        self.records = []
        self.times = []
        self.lock = threading.Lock()

    def __call__(self, record):
        with self.lock:
            self.records.append(record)
            self.times.append(time.monotonic())

    def triples(self):
        with self.lock:
            return [(r.change_type, r.path, r.old_path) for r in self.records]

    def wait_for(self, *triples, timeout=5.0):
        assert wait_until(lambda: all(t in self.triples() for t in triples), timeout), \
            (triples, self.triples())

    def count(self, triple):
        return self.triples().count(triple)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return root


def running(paths, **kwargs):
    dispatcher = FolderDispatcher([str(p) for p in paths], **kwargs)
    recorder = Recorder()
    dispatcher.subscribe(recorder)
    dispatcher.start()
    return dispatcher, recorder


@pytest.fixture
def native(tree):
    dispatcher, recorder = running([tree])
    assert dispatcher.backend_name == "native"
    yield tree, dispatcher, recorder
    dispatcher.stop()


def polled_baseline(recorder, root):
    """Waits until a polling run has taken its first snapshot: a folder made
    before it would be part of it and never reported, so try until one is."""
    for attempt in range(50):
        marker = root / f".ready{attempt}"
        marker.mkdir()
        seen = wait_until(lambda: (K.CREATED, str(marker), None) in recorder.triples(), 0.5)
        marker.rmdir()
        if seen:
            recorder.wait_for((K.DELETED, str(marker), None))
            break
    with recorder.lock:
        recorder.records.clear()
        recorder.times.clear()


@pytest.fixture
def polling(tree):
    dispatcher, recorder = running([tree], backend="polling", interval=0.02)
    polled_baseline(recorder, tree)
    yield tree, dispatcher, recorder
    dispatcher.stop()


# Native ---------------------------------------------------------------------------------

def test_native_create_and_remove_folders_but_not_files(native):
    tree, dispatcher, rec = native
    sub = tree / "sub"
    sub.mkdir()
    rec.wait_for((K.CREATED, str(sub), None))
    (sub / "file.txt").write_text("x")
    (sub / "file.txt").unlink()
    sub.rmdir()
    # Removal is known from the kernel's directory flag: the path is gone.
    rec.wait_for((K.DELETED, str(sub), None))
    assert all("file.txt" not in path for _, path, _ in rec.triples())
    assert dispatcher.dispatch_count == len(rec.records) == 2
    assert all(r.file_count is None and r.child_folder_count is None for r in rec.records)


def test_native_nested_mkdir_reports_every_level(native):
    tree, _, rec = native
    os.makedirs(tree / "a" / "b" / "c")
    rec.wait_for(*[(K.CREATED, str(tree.joinpath(*parts)), None)
                   for parts in (("a",), ("a", "b"), ("a", "b", "c"))])


def test_native_rename_inside_tree_is_one_record(native):
    tree, _, rec = native
    (tree / "old").mkdir()
    rec.wait_for((K.CREATED, str(tree / "old"), None))
    os.rename(tree / "old", tree / "new")
    expected = (K.RENAMED, str(tree / "new"), str(tree / "old"))
    rec.wait_for(expected)
    time.sleep(0.05)  # a duplicate would follow at once
    assert rec.count(expected) == 1
    # The renamed folder is still watched under its new name.
    (tree / "new" / "inner").mkdir()
    rec.wait_for((K.CREATED, str(tree / "new" / "inner"), None))


def test_native_moves_out_and_in(native, tmp_path):
    tree, _, rec = native
    outside = tmp_path / "outside"
    outside.mkdir()
    for name in ("a", "b"):
        (tree / name).mkdir()
    rec.wait_for((K.CREATED, str(tree / "a"), None), (K.CREATED, str(tree / "b"), None))
    moved_at = time.monotonic()
    # Two folders leave together: both are reported, neither replaces the other.
    os.rename(tree / "a", outside / "a")
    os.rename(tree / "b", outside / "b")
    rec.wait_for((K.MOVED_OUT, str(tree / "a"), None), (K.MOVED_OUT, str(tree / "b"), None),
                 timeout=3)
    first_out = min(t for t, r in zip(rec.times, rec.records) if r.change_type == K.MOVED_OUT)
    assert first_out - moved_at >= 0.5


def test_native_move_in_pairs_only_by_cookie(native, tmp_path):
    tree, _, rec = native
    outside = tmp_path / "outside"
    outside.mkdir()
    (tree / "leaving").mkdir()
    (outside / "arriving").mkdir()
    rec.wait_for((K.CREATED, str(tree / "leaving"), None))
    os.rename(tree / "leaving", outside / "leaving")
    # Within the 500 ms window: the arriving folder has no known old name and
    # is never paired with the unrelated one that just left.
    os.rename(outside / "arriving", tree / "arriving")
    rec.wait_for((K.RENAMED, str(tree / "arriving"), None),
                 (K.MOVED_OUT, str(tree / "leaving"), None), timeout=3)


@pytest.mark.parametrize("leave, kind", [(os.rmdir, K.DELETED),
                                         (lambda p: os.rename(p, str(p) + "-gone"), K.MOVED_OUT)])
def test_native_watched_root_itself_leaving(tmp_path, leave, kind):
    root = tmp_path / "watched"
    root.mkdir()
    dispatcher, rec = running([root])
    try:
        leave(root)
        rec.wait_for((kind, str(root), None), timeout=3)
    finally:
        dispatcher.stop()


def test_native_attrib_is_reported_once_per_change(native):
    tree, _, rec = native
    sub = tree / "sub"
    sub.mkdir()
    rec.wait_for((K.CREATED, str(sub), None))
    attrib_sub = (K.ATTRIB, str(sub), None)
    # One change at a time: the kernel folds identical queued events into one.
    for mode, expected in ((0o700, 1), (0o755, 2)):
        os.chmod(sub, mode)
        assert wait_until(lambda: rec.count(attrib_sub) >= expected)
    os.chmod(tree, 0o755)
    rec.wait_for((K.ATTRIB, str(tree), None))
    time.sleep(0.05)
    assert rec.count(attrib_sub) == 2
    assert rec.count((K.ATTRIB, str(tree), None)) == 1


def test_native_moved_in_tree_reports_what_it_holds(native, tmp_path):
    tree, _, rec = native
    outside = tmp_path / "outside"
    os.makedirs(outside / "pack" / "inner")
    os.rename(outside / "pack", tree / "pack")
    rec.wait_for((K.RENAMED, str(tree / "pack"), None),
                 (K.CREATED, str(tree / "pack" / "inner"), None))


def test_kind_filter_drops_before_numbering(tree):
    dispatcher, rec = running([tree], change_types=[K.CREATED])
    try:
        (tree / "a").mkdir()
        rec.wait_for((K.CREATED, str(tree / "a"), None))
        seq_before = FolderData("/probe").sequence
        os.rename(tree / "a", tree / "b")
        (tree / "c").mkdir()
        rec.wait_for((K.CREATED, str(tree / "c"), None))
        assert [r.change_type for r in rec.records] == [K.CREATED, K.CREATED]
        # The refused rename took no sequence number.
        assert rec.records[-1].sequence == seq_before + 1
        assert dispatcher.dispatch_count == 2
    finally:
        dispatcher.stop()


def test_add_and_remove_path_while_running(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    dispatcher, rec = running([])
    try:
        assert dispatcher.is_running
        dispatcher.add_path(str(second))
        (second / "x").mkdir()
        rec.wait_for((K.CREATED, str(second / "x"), None))
        dispatcher.remove_path(str(second))
        (second / "y").mkdir()
        dispatcher.add_path(str(first))
        (first / "z").mkdir()
        rec.wait_for((K.CREATED, str(first / "z"), None))
        assert (K.CREATED, str(second / "y"), None) not in rec.triples()
    finally:
        dispatcher.stop()


def test_stop_start_cycles_leave_one_delivery_per_change(native):
    tree, dispatcher, rec = native
    for _ in range(5):
        dispatcher.stop()
        assert not dispatcher.is_running
        dispatcher.start()
        dispatcher.start()  # already running: nothing more starts
    (tree / "once").mkdir()
    rec.wait_for((K.CREATED, str(tree / "once"), None))
    time.sleep(0.1)
    assert rec.count((K.CREATED, str(tree / "once"), None)) == 1
    dispatcher.stop()
    (tree / "unseen").mkdir()
    time.sleep(0.1)
    assert (K.CREATED, str(tree / "unseen"), None) not in rec.triples()


def test_subscriber_errors_and_stop_from_callback(tree):
    dispatcher = FolderDispatcher([str(tree)])
    seen = []

    def boom(record):
        raise RuntimeError("subscriber failure")

    def stopper(record):
        seen.append(record.path)
        dispatcher.stop()

    dispatcher.subscribe(boom)
    dispatcher.subscribe(stopper)
    with dispatcher:
        (tree / "a").mkdir()
        assert wait_until(lambda: seen)
        assert wait_until(lambda: dispatcher.dispatch_count == 1)
        assert not dispatcher.is_running
    assert dispatcher.error_count == 0


def test_handles_remove_their_own_subscriber(native):
    tree, dispatcher, rec = native
    calls = {"a": 0, "b": 0}
    handle_a = dispatcher.subscribe(lambda r: calls.__setitem__("a", calls["a"] + 1))
    handle_b = dispatcher.subscribe(lambda r: calls.__setitem__("b", calls["b"] + 1))
    assert type(handle_a).__name__ == "FolderSubscriptionHandle"
    handle_a.dispose()
    handle_a.dispose()  # a second dispose removes nothing else
    assert handle_a.is_disposed() and not handle_b.is_disposed()
    (tree / "x").mkdir()
    rec.wait_for((K.CREATED, str(tree / "x"), None))
    assert wait_until(lambda: calls["b"] == 1)
    assert calls["a"] == 0


def test_unstarted_dispatcher_and_argument_checks(tree):
    dispatcher = FolderDispatcher([str(tree)])
    assert not dispatcher.is_running
    dispatcher.stop()
    with pytest.raises(TypeError):
        FolderDispatcher(str(tree))
    with pytest.raises(TypeError):
        FolderDispatcher(change_types=["CREATED"])
    with pytest.raises(TypeError):
        FolderDispatcher(interval="fast")
    with pytest.raises(TypeError):
        FolderDispatcher(backend=1)
    with pytest.raises(TypeError):
        dispatcher.add_path(5)


def test_missing_paths_are_skipped(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    dispatcher, rec = running([tmp_path / "missing", real])
    try:
        (real / "a").mkdir()
        rec.wait_for((K.CREATED, str(real / "a"), None))
    finally:
        dispatcher.stop()


# Polling -------------------------------------------------------------------------------

def test_polling_backend_is_honoured(polling):
    tree, dispatcher, rec = polling
    assert dispatcher.backend_name == "polling"
    sub = tree / "sub"
    sub.mkdir()
    # A new folder, and a content change of its parent.
    rec.wait_for((K.CREATED, str(sub), None), (K.CONTENT, str(tree), None))
    (sub / "file").write_text("x")
    rec.wait_for((K.CONTENT, str(sub), None))
    (sub / "file").unlink()
    sub.rmdir()
    rec.wait_for((K.DELETED, str(sub), None))
    assert all("file" not in path for _, path, _ in rec.triples())


def test_polling_finds_folders_at_every_depth(polling):
    tree, _, rec = polling
    os.makedirs(tree / "a" / "b" / "c")
    rec.wait_for(*[(K.CREATED, str(tree.joinpath(*parts)), None)
                   for parts in (("a",), ("a", "b"), ("a", "b", "c"))])
    # A folder that had no subfolder gets one.
    (tree / "a" / "b" / "c" / "d").mkdir()
    rec.wait_for((K.CREATED, str(tree / "a" / "b" / "c" / "d"), None),
                 (K.CONTENT, str(tree / "a" / "b" / "c"), None))


def test_polling_rename_is_delete_and_create(polling):
    tree, _, rec = polling
    (tree / "a").mkdir()
    rec.wait_for((K.CREATED, str(tree / "a"), None))
    os.rename(tree / "a", tree / "b")
    rec.wait_for((K.CREATED, str(tree / "b"), None), (K.DELETED, str(tree / "a"), None))


def test_polling_ignores_links_and_survives_link_cycles(polling):
    tree, _, rec = polling
    (tree / "real").mkdir()
    os.symlink(tree, tree / "real" / "loop")
    os.symlink(tree / "real", tree / "alias")
    (tree / "after").mkdir()
    rec.wait_for((K.CREATED, str(tree / "after"), None))
    assert not any("loop" in path or "alias" in path for _, path, _ in rec.triples())


def test_polling_sees_paths_added_while_running(tmp_path):
    extra = tmp_path / "extra"
    (extra / "existing").mkdir(parents=True)
    dispatcher, rec = running([], backend="polling", interval=0.02)
    try:
        dispatcher.add_path(str(extra))
        polled_baseline(rec, extra)
        (extra / "new").mkdir()
        rec.wait_for((K.CREATED, str(extra / "new"), None))
        # What the path already held is its starting point, not news.
        assert (K.CREATED, str(extra / "existing"), None) not in rec.triples()
    finally:
        dispatcher.stop()


# Interpreter exit -----------------------------------------------------------------------

EXIT_SCRIPT = textwrap.dedent("""
    import os, sys, tempfile, time
    from tidewire import FolderDispatcher, from_foldersystem

    root = tempfile.mkdtemp()
    seen = []
    def slow(record):
        seen.append(record)
        time.sleep(0.001)
    native = FolderDispatcher([root])
    native.subscribe(slow)
    native.start()
    subject, _ = from_foldersystem([root], backend="polling", interval=0.01)
    subject.subscribe(slow)
    for i in range(200):
        os.mkdir(os.path.join(root, str(i)))
    deadline = time.monotonic() + 5
    while len(seen) < 20 and time.monotonic() < deadline:
        time.sleep(0.005)
    print("ending", len(seen) >= 20)
""")


def test_script_ending_with_running_dispatchers_exits_cleanly():
    for _ in range(3):
        result = run_script(EXIT_SCRIPT, timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ending True"
        assert result.stderr == ""


NO_INOTIFY_SCRIPT = textwrap.dedent("""
    import os, resource, tempfile, time
    from tidewire import FolderDispatcher

    root = tempfile.mkdtemp()
    seen = []
    dispatcher = FolderDispatcher([root], interval=0.01)
    dispatcher.subscribe(lambda r: seen.append((r.change_type, r.path)))
    # Leave this process one free descriptor: an inotify watcher (which needs
    # two) cannot be made, while a polling pass (one at a time for the
    # watched folder) still can.
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    os.close(held.pop())
    dispatcher.start()
    os.mkdir(os.path.join(root, "made"))
    deadline = time.monotonic() + 5
    wanted = [(0, os.path.join(root, "made")), (6, root)]
    while not all(w in seen for w in wanted) and time.monotonic() < deadline:
        time.sleep(0.005)
    dispatcher.stop()
    for fd in held:
        os.close(fd)
    print(dispatcher.backend_name, (0, os.path.join(root, "made")) in seen, (6, root) in seen)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs descriptors of its own for its checks")
def test_without_inotify_a_native_dispatcher_polls_silently():
    result = run_script(NO_INOTIFY_SCRIPT, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "native True True\n"
    assert result.stderr == ""
