"""Renames made by several processes at once, on real inotify.

The kernel interleaves the two halves of renames made in different
directories at the same time; pairing must follow the rename cookie, not
the order of arrival."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import wait_until
from file_watch_support import Recorder
from tidewire import FileChangeType as FK
from tidewire import FileDispatcher, FileObserver, FolderDispatcher
from tidewire import FolderChangeType as DK

WORKERS = 4
SAVES = 1500  # per worker: all renames fit in the kernel's queue

_WORKER = textwrap.dedent(r"""
    import os, sys
    base, count, index = sys.argv[1], int(sys.argv[2]), int(sys.argv[5])
    # The halves of renames interleave only when workers rename at the same
    # moment on different CPUs: spread them, and where allowed let them run
    # ahead of whatever else keeps the machine busy.
    try:
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[index % len(cpus)]})
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (OSError, AttributeError):
        pass
    sys.stdin.readline()
    for k in range(count):
        os.rename(os.path.join(base, "%s%d" % (sys.argv[3], k)),
                  os.path.join(base, "%s%d" % (sys.argv[4], k)) if sys.argv[4] != "save"
                  else os.path.join(base, "f%d" % (k % 50)))
""")


def run_workers(bases, count, source, target):
    """Renames base/{source}{k} to base/{target}{k} (to base/f{k % 50} for
    the target "save") for k below count, one process per base, all at once."""
    procs = [subprocess.Popen([sys.executable, "-c", _WORKER, str(b), str(count), source, target, str(j)],
                              stdin=subprocess.PIPE) for j, b in enumerate(bases)]
    for p in procs:
        p.stdin.write(b"go\n")
        p.stdin.flush()
    for p in procs:
        p.stdin.close()
        assert p.wait(60) == 0


def test_atomic_saves_in_parallel_leave_no_phantom(tmp_path):
    # The temporary files of atomic saves, written before watching starts
    # (so that their creation cannot overflow the kernel's queue); the saves
    # then rename them over their targets, in four processes at once.
    bases = [tmp_path / f"p{j}" for j in range(WORKERS)]
    for b in bases:
        b.mkdir()
        for k in range(SAVES):
            (b / f"t{k}").write_text(f"v{k}")
    temporaries = {str(b / f"t{k}") for b in bases for k in range(SAVES)}
    rec = Recorder()
    d = FileDispatcher([str(tmp_path)])
    d.subscribe(rec)
    with d:
        run_workers(bases, SAVES, "t", "save")

        def gone(rs):
            return {r.old_path for r in rs if r.change_type == FK.RENAMED} | \
                {r.path for r in rs if r.change_type == FK.DELETED}

        wait_until(lambda: temporaries <= gone(rec.snapshot()), timeout=10, interval=0.05)
        records = rec.snapshot()
    phantoms = temporaries - gone(records)
    created = [r.path for r in records if r.change_type == FK.CREATED]
    assert not phantoms and not created, \
        f"{len(phantoms)} temporary names never reported gone, {len(created)} false CREATED"
    renamed = [r for r in records if r.change_type == FK.RENAMED]
    assert all(os.path.dirname(r.old_path) == os.path.dirname(r.path) for r in renamed)
    assert len(renamed) == len(temporaries)


@pytest.mark.parametrize("kind", ["file", "folder"])
def test_directories_renamed_in_parallel_keep_their_watches(tmp_path, kind):
    count = 600
    bases = [tmp_path / f"p{j}" for j in range(WORKERS)]
    for b in bases:
        for k in range(count):
            os.makedirs(b / f"d{k}" / "sub")
    rec = Recorder()
    d = (FileDispatcher if kind == "file" else FolderDispatcher)([str(tmp_path)])
    renamed, created = (FK.RENAMED, FK.CREATED) if kind == "file" else (DK.RENAMED, DK.CREATED)
    d.subscribe(rec)
    with d:
        run_workers(bases, count, "d", "e")
        targets = {str(b / f"e{k}"): str(b / f"d{k}") for b in bases for k in range(count)}
        # Every target arrives, as RENAMED when paired or (wrongly) CREATED.
        assert wait_until(lambda: targets.keys() <= {r.path for r in rec.snapshot()
                                                     if r.change_type in (renamed, created)},
                          timeout=30, interval=0.05)
        # Then something new in every moved directory's subfolder: each one is
        # still watched, under its new name.
        probes = []
        for target in targets:
            probe = os.path.join(target, "sub", "probe")
            os.mkdir(probe)
            probes.append(probe)
        wait_until(lambda: set(probes) <= {r.path for r in rec.snapshot() if r.change_type == created},
                   timeout=10, interval=0.05)
        records = rec.snapshot()
    unwatched = set(probes) - {r.path for r in records if r.change_type == created}
    assert not unwatched, f"{len(unwatched)} of {len(probes)} moved directories no longer watched"
    pairs = {r.path: r.old_path for r in records if r.change_type == renamed and r.path in targets}
    false_created = [r.path for r in records if r.change_type == created and r.path not in probes]
    assert not false_created, f"{len(false_created)} false CREATED"
    assert pairs == targets


def test_moves_out_of_the_tree_are_one_record_each(tmp_path):
    tree, outside = tmp_path / "tree", tmp_path / "outside"
    for d in (tree / "a", tree / "b", tree / "pack" / "inner", outside):
        d.mkdir(parents=True)
    for name in ("a/x", "a/leaving", "pack/f1", "pack/inner/f2"):
        (tree / name).write_text("1")
    rec, moved_out = Recorder(), Recorder()
    d = FileDispatcher([str(tree)])
    d.subscribe(rec)
    FileObserver(on_moved_out=moved_out).subscribe(d)
    with d:
        os.rename(tree / "a" / "x", tree / "b" / "x")  # across directories, inside the tree
        os.rename(tree / "a" / "leaving", outside / "leaving")
        os.rename(tree / "pack", outside / "pack")
        assert moved_out.wait_for(lambda rs: len(rs) >= 2, timeout=5)
        (tree / "marker").write_text("m")
        assert rec.wait_kind(tree / "marker", FK.ACCESS)
    gone = {(r.path, r.is_directory, r.old_path) for r in moved_out.snapshot()}
    assert gone == {(str(tree / "a" / "leaving"), False, None), (str(tree / "pack"), True, None)}
    assert all(r.change_type == FK.MOVED_OUT for r in moved_out.snapshot())
    assert [(r.change_type, r.old_path) for r in rec.snapshot() if r.path == str(tree / "b" / "x")][0] \
        == (FK.RENAMED, str(tree / "a" / "x"))
    # Nothing for what the moved directory held, nor for the cross-directory rename's source.
    assert not [r for r in rec.snapshot() if "/pack/" in r.path]
    assert FK.MOVED_OUT not in rec.kinds(tree / "a" / "x")


def test_polling_reports_a_path_moved_out_as_deleted(tmp_path):
    tree, outside = tmp_path / "tree", tmp_path / "outside"
    tree.mkdir()
    outside.mkdir()
    (tree / "f").write_text("1")
    rec = Recorder()
    d = FileDispatcher([str(tree)], backend="polling", interval=0.02)
    d.subscribe(rec)
    with d:
        os.rename(tree / "f", outside / "f")
        assert rec.wait_kind(tree / "f", FK.DELETED)
    assert rec.kinds(tree / "f") == [FK.DELETED]
