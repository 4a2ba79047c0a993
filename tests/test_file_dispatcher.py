"""FileDispatcher on real inotify and in polling mode, on temporary trees."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tidewire import FileChangeType as K, FileData, FileDispatcher
from conftest import SANITIZED
from file_watch_support import Recorder, settle

POLL = 0.02  # seconds between polling passes in these tests


@pytest.fixture(params=["native", "polling"])
def backend(request):
    return request.param


@pytest.fixture
def watch(tmp_path, backend):
    """Starts a dispatcher on tmp_path with a Recorder subscribed; stops it afterwards."""
    started = []

    def make(paths=None, **kwargs):
        d = FileDispatcher([str(tmp_path)] if paths is None else paths,
                           backend="polling" if backend == "polling" else "auto",
                           interval=POLL, **kwargs)
        rec = Recorder()
        d.subscribe(rec)
        d.start()
        started.append(d)
        return d, rec

    yield make
    for d in started:
        d.stop()


def test_create_modify_delete(tmp_path, watch, backend):
    d, rec = watch()
    assert d.backend_name == backend and d.is_running
    f = tmp_path / "a.txt"
    f.write_text("hello")
    assert rec.wait_kind(f, K.CREATED)
    if backend == "polling":
        time.sleep(0.01)  # a later modification time than the creation's
    f.write_text("hello again")
    assert rec.wait_kind(f, K.MODIFIED)
    sub = tmp_path / "dir"
    sub.mkdir()
    assert rec.wait_kind(sub, K.CREATED)
    f.unlink()
    assert rec.wait_kind(f, K.DELETED)
    sub.rmdir()
    assert rec.wait_kind(sub, K.DELETED)
    by_kind = {(r.path, r.change_type): r for r in rec.snapshot()}
    assert by_kind[(str(sub), K.CREATED)].is_directory and by_kind[(str(sub), K.CREATED)].size is None
    assert by_kind[(str(f), K.DELETED)].size is None and not by_kind[(str(f), K.DELETED)].is_directory
    # A removed directory is still reported as one (it no longer exists to ask).
    assert by_kind[(str(sub), K.DELETED)].is_directory
    assert all(isinstance(r, FileData) for r in rec.snapshot())
    seqs = [r.sequence for r in rec.snapshot()]
    assert seqs == sorted(seqs)
    assert d.dispatch_count == len(rec.snapshot())
    if backend == "native":
        # Closing a file written to is reported as ACCESS; polling cannot see it.
        assert rec.wait_kind(f, K.ACCESS)
    else:
        settle()
        assert K.ACCESS not in rec.kinds(f)


def test_directory_metadata_change_is_reported_once(tmp_path):
    d = FileDispatcher([str(tmp_path)], interval=POLL)
    rec = Recorder()
    d.subscribe(rec)
    sub = tmp_path / "sub"
    sub.mkdir()
    d.start()
    try:
        # One change at a time: the kernel folds identical queued events.
        for mode, expected in ((0o700, 1), (0o755, 2)):
            os.chmod(sub, mode)
            assert rec.wait_for(lambda rs: rec.kinds(sub).count(K.ATTRIB) >= expected)
        os.chmod(tmp_path, 0o755)  # the watched root has no watched parent
        assert rec.wait_kind(tmp_path, K.ATTRIB)
        settle()
        assert rec.kinds(sub).count(K.ATTRIB) == 2
        assert rec.kinds(tmp_path).count(K.ATTRIB) == 1
    finally:
        d.stop()


def test_new_subdirectory_contents_are_reported(tmp_path, watch):
    d, rec = watch()
    # Made in one go: the inner entries exist before any watch on their
    # directories can, and are still reported.
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "b" / "f").write_text("x")
    for rel in ("a", "a/b", "a/b/f"):
        assert rec.wait_kind(tmp_path / rel, K.CREATED), rel
    (tmp_path / "a" / "b" / "later").write_text("y")
    assert rec.wait_kind(tmp_path / "a" / "b" / "later", K.CREATED)
    settle()
    for rel in ("a", "a/b", "a/b/f", "a/b/later"):
        assert rec.kinds(tmp_path / rel).count(K.CREATED) == 1, rel


@pytest.mark.parametrize("backend", ["native"])
def test_renames_pair_by_cookie(tmp_path, watch):
    outside = tmp_path / "outside"
    inside = tmp_path / "inside"
    outside.mkdir()
    inside.mkdir()
    d, rec = watch([str(inside)])
    (inside / "a").write_text("1")
    assert rec.wait_kind(inside / "a", K.ACCESS)
    os.rename(inside / "a", inside / "b")
    # The rename's last record is the target's MODIFIED (the write before
    # the rename already gave the source one, so counting them races).
    assert rec.wait_for(lambda rs: any(r.path == str(inside / "b") and r.change_type == K.MODIFIED
                                       for r in rs))
    tail = [(r.path, r.change_type, r.old_path) for r in rec.snapshot()][-3:]
    assert tail == [(str(inside / "b"), K.RENAMED, str(inside / "a")),
                    (str(inside / "a"), K.MODIFIED, None),
                    (str(inside / "b"), K.MODIFIED, None)]
    # Moved out, then an unrelated file moved in: the newcomer did not come
    # from the path that left.
    (outside / "stranger").write_text("2")
    os.rename(inside / "b", outside / "b")
    os.rename(outside / "stranger", inside / "stranger")
    assert rec.wait_kind(inside / "stranger", K.CREATED)
    settle()
    assert [r.old_path for r in rec.snapshot() if r.path == str(inside / "stranger")] == [None]
    assert rec.kinds(outside / "b") == []


def test_kind_filter_drops_before_numbering(tmp_path, watch):
    d, rec = watch(change_types=[0, 0])
    f = tmp_path / "f"
    f.write_text("x")
    assert rec.wait_kind(f, K.CREATED)
    first = FileData("/probe").sequence
    for i in range(3):
        time.sleep(0.01)
        f.write_text("y" * (i + 2))  # MODIFIED and ACCESS: refused
    settle(0.2)
    assert FileData("/probe").sequence == first + 1
    assert {r.change_type for r in rec.snapshot()} == {K.CREATED}
    assert d.dispatch_count == len(rec.snapshot())


def test_subscriber_errors_and_stop_from_callback(tmp_path, watch):
    d, rec = watch()

    def boom(fd):
        raise RuntimeError("subscriber failure")

    calls = []

    def stopper(fd):
        calls.append(fd)
        d.stop()  # returns normally from inside the dispatch thread

    d2, _ = watch()
    d2.subscribe(boom)
    after = Recorder()
    d2.subscribe(after)
    (tmp_path / "one").write_text("x")
    assert after.wait_kind(tmp_path / "one", K.CREATED)
    assert d2.dispatch_count == len(after.snapshot())
    d.subscribe(stopper)
    (tmp_path / "two").write_text("x")
    assert rec.wait_for(lambda rs: calls)
    assert not d.is_running
    count = len(calls)
    for i in range(5):
        (tmp_path / f"more{i}").write_text("x")
    assert after.wait_kind(tmp_path / "more4", K.CREATED)
    assert len(calls) == count


def test_restart_leaves_no_old_threads(tmp_path, watch):
    d, rec = watch()
    d.start()  # already running: nothing new
    d.stop()
    d.start()
    d.stop()
    d.start()
    f = tmp_path / "once"
    f.write_text("x")
    assert rec.wait_kind(f, K.CREATED)
    settle(0.2)
    assert rec.kinds(f).count(K.CREATED) == 1


def test_paths_added_and_removed_while_running(tmp_path, watch, backend):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (second / "old").write_text("existing")  # already there: not new
    d, rec = watch([])
    assert d.is_running
    d.add_path(str(second))
    if backend == "polling":
        settle(0.1)  # let a pass take the new path's baseline
    (second / "new").write_text("x")
    assert rec.wait_kind(second / "new", K.CREATED)
    d.remove_path(str(second) + "/")  # compared component by component... with a trailing slash
    d.remove_path(str(second))
    d.add_path(str(first))
    settle(0.1)
    (second / "ignored").write_text("x")
    (first / "seen").write_text("x")
    assert rec.wait_kind(first / "seen", K.CREATED)
    settle()
    assert rec.kinds(second / "ignored") == [] and rec.kinds(second / "old") == []


@pytest.mark.parametrize("backend", ["native"])
def test_removing_a_duplicate_path_keeps_watching(tmp_path, watch):
    d, rec = watch([str(tmp_path), str(tmp_path)])
    d.remove_path(str(tmp_path))
    (tmp_path / "still").write_text("x")
    assert rec.wait_kind(tmp_path / "still", K.CREATED)


def test_unusable_paths_are_skipped(tmp_path, watch):
    d, rec = watch([str(tmp_path / "missing"), str(tmp_path) + "\0junk", str(tmp_path)])
    assert d.is_running
    d.add_path(str(tmp_path / "also-missing"))
    (tmp_path / "f").write_text("x")
    assert rec.wait_kind(tmp_path / "f", K.CREATED)


def test_polling_scan_survives_link_cycles(tmp_path):
    (tmp_path / "a").mkdir()
    os.symlink("..", tmp_path / "a" / "loop")   # back to the root
    os.symlink(".", tmp_path / "a" / "self")    # to itself
    d = FileDispatcher([str(tmp_path)], backend="polling", interval=0.02)
    rec = Recorder()
    d.subscribe(rec)
    with d:  # an endless scan would never return from start()
        (tmp_path / "a" / "f").write_text("x")
        assert rec.wait_kind(tmp_path / "a" / "f", K.CREATED)
        settle()
    created = [r.path for r in rec.snapshot() if r.change_type == K.CREATED]
    assert created == [str(tmp_path / "a" / "f")]
    assert not any("/loop/" in r.path or "/self/" in r.path for r in rec.snapshot())


def test_polling_snapshot_rules(tmp_path):
    watched, outside = tmp_path / "w", tmp_path / "o"
    watched.mkdir()
    outside.mkdir()
    f = watched / "f"
    f.write_text("abc")
    single = outside / "single"
    single.write_text("s")
    d = FileDispatcher([str(watched), str(single)], backend="polling", interval=0)
    rec = Recorder()
    d.subscribe(rec)
    with d:
        # New contents and size under the same modification time, swapped in
        # at once: polling compares modification times only.
        st = os.stat(f)
        (outside / "tmp").write_text("abcdef")
        os.utime(outside / "tmp", ns=(st.st_atime_ns, st.st_mtime_ns))
        os.rename(outside / "tmp", f)
        single.write_text("changed")  # a watched single file is not scanned
        settle(0.15)
        assert rec.snapshot() == []
        os.utime(f)  # a touch without new contents is a change
        assert rec.wait_kind(f, K.MODIFIED)
        assert rec.snapshot()[-1].size == 6
    settle()
    assert rec.kinds(single) == []


def test_construction_and_arguments(tmp_path):
    d = FileDispatcher()
    assert not d.is_running and d.dispatch_count == 0 and d.error_count == 0
    d.stop()
    assert d.backend_name == "native"  # inotify works here
    assert FileDispatcher(backend="whatever").backend_name == "native"
    assert FileDispatcher(backend="polling").backend_name == "polling"
    with pytest.raises(TypeError, match="argument 'paths'"):
        FileDispatcher("abc")
    with pytest.raises(TypeError, match="argument 'backend'"):
        FileDispatcher(backend=5)
    with pytest.raises(OverflowError):
        FileDispatcher(change_types=[-1])
    with pytest.raises(TypeError, match="argument 'change_types'"):
        FileDispatcher(change_types="0")
    with pytest.raises(TypeError, match="argument 'interval'"):
        FileDispatcher(interval="fast")
    FileDispatcher(interval=float("nan"))
    FileDispatcher(interval=float("inf"))
    FileDispatcher(interval=-3)
    # Idle dispatchers hold no inotify instance: far more than the per-user
    # limit of 128 can exist.
    many = [FileDispatcher([str(tmp_path)]) for _ in range(300)]
    assert all(x.backend_name == "native" for x in many)


def test_context_manager(tmp_path):
    with pytest.raises(ZeroDivisionError):
        with FileDispatcher([str(tmp_path)]) as d:
            assert d.is_running
            1 / 0
    assert not d.is_running
    assert d.__exit__(None, None, None) is False


def test_handles_remove_their_own_subscriber(tmp_path):
    d = FileDispatcher([str(tmp_path)])
    recs = [Recorder() for _ in range(3)]
    handles = [d.subscribe(r) for r in recs]
    assert not handles[1].is_disposed()
    handles[1].dispose()
    handles[1].dispose()  # a second dispose removes nothing else
    handles[2].dispose()
    assert handles[1].is_disposed() and not handles[0].is_disposed()
    with d:
        (tmp_path / "x").write_text("x")
        assert recs[0].wait_kind(tmp_path / "x", K.CREATED)
        settle()
    assert recs[1].snapshot() == [] and recs[2].snapshot() == []
    with pytest.raises(TypeError, match="No constructor defined for SubscriptionHandle"):
        type(handles[0])()


def test_dispose_from_inside_callback(tmp_path):
    d = FileDispatcher([str(tmp_path)])
    seen = []
    handle = None

    def once(fd):
        seen.append(fd)
        handle.dispose()

    handle = d.subscribe(once)
    rec = Recorder()
    d.subscribe(rec)
    with d:
        for name in ("a", "b"):
            (tmp_path / name).write_text("x")
        assert rec.wait_kind(tmp_path / "b", K.ACCESS)
    assert len(seen) == 1


def run_script(body, timeout=20):
    script = textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=timeout, env=env)
    return proc, time.monotonic() - t0


@pytest.mark.parametrize("backend", ["auto", "polling"])
def test_interpreter_exit_with_running_watcher(tmp_path, backend):
    proc, elapsed = run_script(f"""
        import os, threading, tidewire
        seen = threading.Event()
        d = tidewire.FileDispatcher([{str(tmp_path)!r}], backend={backend!r}, interval=60)
        d.subscribe(lambda fd: seen.set())
        d.start()
        s = tidewire.FileSubject([{str(tmp_path)!r}], interval=0.01)
        s.subscribe(lambda fd: seen.set())
        for i in range(200):
            open(os.path.join({str(tmp_path)!r}, "f%d" % i), "w").close()
        seen.wait(5)
        print("done", flush=True)
    """)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().strip() == "done"
    assert elapsed < 10


# The sanitizer checks a C++ object's dynamic type by probing its memory
# through a pipe; with no descriptor left every such check reports a false
# "invalid vptr", so this one test cannot run under it.
@pytest.mark.skipif(SANITIZED, reason="sanitizer runtime needs spare file descriptors")
def test_watcher_failure_falls_back_to_polling(tmp_path):
    # With no file descriptor left, start() cannot create its inotify
    # instance: it says so on standard output and polls instead.
    proc, _ = run_script(f"""
        import os, resource, threading, tidewire
        d = tidewire.FileDispatcher([{str(tmp_path)!r}], interval=0.01)
        assert d.backend_name == "native"
        seen = threading.Event()
        d.subscribe(lambda fd: seen.set())
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        used = len(os.listdir("/proc/self/fd"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (used - 1, hard))
        try:
            d.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        import time; time.sleep(0.1)
        open(os.path.join({str(tmp_path)!r}, "f"), "w").close()
        assert seen.wait(5)
        d.stop()
    """)
    assert proc.returncode == 0, proc.stderr.decode()
    out = proc.stdout.decode()
    assert out.startswith("[file_watcher] 创建 watcher 失败: ") and out.endswith("\n")
    assert out.count("\n") == 1
