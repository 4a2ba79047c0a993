"""Kernel queue overflows on real inotify: the dispatchers rescan and report
what changed while events were being dropped, each change once.

The watching process stops itself (SIGSTOP) while this one changes the tree
far beyond what the kernel queues for it, then is continued."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import wait_until
from tidewire import FileChangeType as FK
from tidewire import FolderChangeType as DK

BURST = 20000  # new files: more events than fs.inotify.max_queued_events (16384)

_WATCHER = textwrap.dedent(r"""
    import json, os, signal, sys, threading, time
    import tidewire
    kind, root = sys.argv[1], sys.argv[2]
    expected = json.loads(sys.stdin.readline())
    cls = tidewire.FileDispatcher if kind == "file" else tidewire.FolderDispatcher
    created = tidewire.FileChangeType.CREATED if kind == "file" else tidewire.FolderChangeType.CREATED
    records, lock, changed = [], threading.Lock(), threading.Condition()
    def keep(r):
        with changed:
            records.append((r.path, r.change_type, r.metadata.get("origin")))
            changed.notify_all()
    d = cls([root])
    d.subscribe(keep)
    d.start()
    print("ready", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    def seen(paths):
        with changed:
            have = {p for p, k, _ in records if k == created}
        return set(paths) <= have
    deadline = time.monotonic() + 30
    while not seen(expected) and time.monotonic() < deadline:
        time.sleep(0.05)
    # A marker made now is reported after everything queued before it.
    marker = os.path.join(root, "zz-marker")
    os.mkdir(marker)
    while not seen([marker]) and time.monotonic() < deadline:
        time.sleep(0.02)
    d.stop()
    print(json.dumps({"records": records, "overflows": getattr(d, "overflow_count", -1)}), flush=True)
""")


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def watch_through_overflow(kind, root, change, expected):
    """Runs a watcher of `kind` on root, calls change() while it is stopped,
    continues it and returns its records and overflow count."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", _WATCHER, kind, str(root)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        proc.stdin.write(json.dumps(expected).encode() + b"\n")
        proc.stdin.close()
        assert proc.stdout.readline() == b"ready\n"
        assert wait_until(lambda: stopped(proc.pid), timeout=10)
        change()
        os.kill(proc.pid, signal.SIGCONT)
        out = proc.stdout.read()
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    result = json.loads(out)
    return [tuple(r) for r in result["records"]], result["overflows"]


def burst(directory):
    for i in range(BURST):
        os.close(os.open(directory / f"n{i}", os.O_CREAT | os.O_WRONLY, 0o644))


def test_file_dispatcher_resyncs_after_overflow(tmp_path):
    busy = tmp_path / "busy"
    busy.mkdir()
    old = [busy / f"old{k}" for k in range(40)]
    for p in old:
        p.write_text("x")
    new = [str(busy / f"n{i}") for i in range(BURST)]

    def change():
        burst(busy)
        # Once the queue is full: these events are surely dropped.
        for p in old[:20]:
            p.unlink()
        for p in old[20:]:
            with open(p, "a") as f:
                f.write("more")
        os.makedirs(tmp_path / "late" / "sub")
        (tmp_path / "late" / "sub" / "f").write_text("y")

    records, overflows = watch_through_overflow("file", tmp_path, change, new)
    created = [p for p, k, _ in records if k == FK.CREATED]
    assert not set(new) - set(created), f"{len(set(new) - set(created))} of {BURST} creations lost"
    assert len(created) == len(set(created)), "a creation reported twice"
    assert overflows >= 1
    for p in map(str, [tmp_path / "late", tmp_path / "late" / "sub", tmp_path / "late" / "sub" / "f"]):
        assert p in created
    by_path = {}
    for p, k, origin in records:
        by_path.setdefault(p, []).append((k, origin))
    for p in old[:20]:
        assert by_path[str(p)] == [(FK.DELETED, "resync")]
    for p in old[20:]:
        assert by_path[str(p)] == [(FK.MODIFIED, "resync")]
    # Live records carry no origin; some creations were seen live, before the
    # queue filled up.
    assert {origin for _, _, origin in records} == {None, "resync"}


def test_folder_dispatcher_resyncs_after_overflow(tmp_path):
    busy = tmp_path / "busy"
    busy.mkdir()
    old = [tmp_path / f"olddir{k}" for k in range(30)]
    for p in old:
        (p / "inner").mkdir(parents=True)
    new = [str(tmp_path / f"newdir{k}") for k in range(200)]

    def change():
        burst(busy)
        for p in new:
            os.mkdir(p)
        for p in old:
            (p / "inner").rmdir()
            p.rmdir()

    records, overflows = watch_through_overflow("folder", tmp_path, change, new)
    created = [p for p, k, _ in records if k == DK.CREATED]
    assert not set(new) - set(created), f"{len(set(new) - set(created))} of {len(new)} folders lost"
    assert len(created) == len(set(created)), "a creation reported twice"
    deleted = [(p, origin) for p, k, origin in records if k == DK.DELETED]
    expected = {(str(p), "resync") for p in old} | {(str(p / "inner"), "resync") for p in old}
    assert sorted(deleted) == sorted(expected)
    assert overflows >= 1
