"""The clipboard end to end on a real X display (a private Xvfb): other
programs paste what the system writes, outside changes are emitted once,
reads never stall, and a process using it exits cleanly."""
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from clipboard_fakes import xclip_in, xclip_out, xserver  # noqa: F401  (fixture)
from conftest import run_script, wait_until
from tidewire import ClipObserver, from_clipboard

pytestmark = pytest.mark.usefixtures("xserver")


@pytest.fixture
def running():
    subject, dispatcher = from_clipboard(interval=0.02)
    records = []
    subject.subscribe(records.append)
    yield dispatcher, records
    dispatcher.stop()


def polls(dispatcher):
    return dispatcher.dispatch_count + dispatcher.duplicate_count + dispatcher.self_filtered_count


@pytest.mark.parametrize("text", ["x", "ünï ✓ 中文\nsecond line"])
def test_written_text_is_pasted_by_another_program(running, text):
    dispatcher, records = running
    started = time.monotonic()
    record = dispatcher.set_clipboard(text)
    assert xclip_out(timeout=1.0) == text
    assert time.monotonic() - started < 1.0
    # The running dispatcher reads it back as its own write, without stalling.
    filtered = dispatcher.self_filtered_count
    assert wait_until(lambda: dispatcher.self_filtered_count > filtered, timeout=1.0)
    assert records.count(record) == 1 and [r for r in records if r.content == text] == [record]


def test_outside_change_is_emitted_once(running):
    dispatcher, records = running
    dispatcher.set_clipboard("before")
    xclip_in("from another program")
    assert wait_until(lambda: any(r.content == "from another program" for r in records), 2.0)
    settle = polls(dispatcher)
    assert wait_until(lambda: polls(dispatcher) >= settle + 3, timeout=2.0)
    outside = [r for r in records if r.content == "from another program"]
    assert len(outside) == 1 and outside[0].change_type.name == "TEXT"
    assert outside[0].metadata == {"_source": "tidewire:vantor"}


def test_write_after_an_outside_change_is_pasted_again(running):
    dispatcher, _ = running
    xclip_in("theirs")
    time.sleep(0.1)  # the kept root notices it lost the clipboard
    dispatcher.set_clipboard("ours again")
    assert xclip_out() == "ours again"


def test_read_on_another_thread_than_the_write_does_not_stall():
    subject, dispatcher = from_clipboard(auto_start=False)
    seen = []
    ClipObserver(on_text=seen.append).subscribe(subject)
    dispatcher.set_clipboard("written on the main thread")
    took = []

    def read_elsewhere():
        started = time.monotonic()
        dispatcher.try_dispatch_once()
        took.append(time.monotonic() - started)

    worker = threading.Thread(target=read_elsewhere)
    worker.start()
    worker.join(5)
    assert took and took[0] < 1.0
    assert dispatcher.self_filtered_count == 1 and len(seen) == 1


def test_kept_root_is_not_tkinters_default_root(running):
    # A widget made without a master on another thread must not land on the
    # clipboard thread's root.
    import tkinter

    dispatcher, _ = running
    dispatcher.set_clipboard("kept")
    dispatcher.try_dispatch_once()
    assert tkinter._default_root is None


SCRIPT_ENDING_RUNNING = textwrap.dedent("""
    import subprocess, time
    import tidewire

    subject, dispatcher = tidewire.from_clipboard()
    seen = []
    subject.subscribe(seen.append)
    dispatcher.set_clipboard("left on the clipboard")
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"outside", check=True)
    deadline = time.monotonic() + 5
    while not any(r.content == "outside" for r in seen) and time.monotonic() < deadline:
        time.sleep(0.01)
    dispatcher.set_clipboard("last write, still served")
    tidewire.from_clipboard(interval=0.02)  # dropped at once, still running
    print("ending", [r.content for r in seen])
""")


def test_script_ending_with_sources_running_exits_promptly_and_quietly():
    started = time.monotonic()
    result = run_script(SCRIPT_ENDING_RUNNING, timeout=30)
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # nothing of Tk reaches the terminal
    assert result.stdout == "ending ['left on the clipboard', 'outside', " \
                            "'last write, still served']\n"
    assert elapsed < 5


GC_STRESS = textwrap.dedent("""
    import gc, sys, tkinter, tidewire

    POLLS = {polls}
    sys.setswitchinterval(0.0005)  # hand the lock over often: more polls per second
    subject, dispatcher = tidewire.from_clipboard(interval=0.02)
    count = lambda: (dispatcher.dispatch_count + dispatcher.duplicate_count
                     + dispatcher.self_filtered_count)
    kept, writes, collections = [], 0, 0
    real_append = tkinter.Misc.clipboard_append

    def refuse(self, string, **kw):
        raise tkinter.TclError("append refused")

    while count() < POLLS:
        gc.collect()
        collections += 1
        if count() >= (writes + 1) * 20:
            writes += 1
            if writes % 2:
                # A failed write: its exception (whose traceback went through
                # the root) is kept here and later dropped on this thread.
                tkinter.Misc.clipboard_append = refuse
                try:
                    dispatcher.set_clipboard("refused")
                except tkinter.TclError as exc:
                    kept.append(exc)
                finally:
                    tkinter.Misc.clipboard_append = real_append
            else:
                dispatcher.set_clipboard("write %d" % writes)
            if len(kept) > 2:
                kept.clear()
    print("polls", count(), "writes", writes, "collections", collections > POLLS)
""")


def test_polling_while_the_main_thread_collects_garbage_never_aborts():
    # Tk roots live and die on the clipboard thread only; a Tcl interpreter
    # freed by a collection on the main thread would abort the process.
    result = run_script(GC_STRESS.format(polls=150), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    polls_done = int(result.stdout.split()[1])
    assert polls_done >= 150 and "collections True" in result.stdout


# Clipboard sources polling and a write served by the kept root when the
# script ends, while a Python thread keeps asking for the interpreter lock.
# The clipboard's exit hook once took the interpreter lock back while still
# holding the clipboard thread's mutex, which a polling thread holding the
# interpreter lock was waiting for: about one run in ten never exited.
ENDING_WHILE_POLLING = textwrap.dedent("""
    import threading, time, tidewire
    for _ in range(3):
        s, d = tidewire.from_clipboard(interval=0.02)
        s.subscribe(lambda r: None)
    tidewire.ClipSubject(interval=0.02).set_text("x")
    def spin():
        while True:
            pass
    threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.2)
""")


def test_scripts_ending_while_polling_never_hang():
    runs, parallel, per_run = 100, 6, 30.0
    waiting = runs
    running, outcomes = [], []
    while waiting or running:
        while waiting and len(running) < parallel:
            waiting -= 1
            proc = subprocess.Popen([sys.executable, "-c", ENDING_WHILE_POLLING],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            running.append((proc, time.monotonic() + per_run))
        for proc, deadline in list(running):
            if proc.poll() is None and time.monotonic() < deadline:
                continue
            running.remove((proc, deadline))
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                outcomes.append("hung")
            else:
                stderr = proc.stderr.read().decode(errors="replace")
                outcomes.append("ok" if proc.returncode == 0 and stderr == ""
                                else "exit %d: %s" % (proc.returncode, stderr[-500:]))
            proc.stderr.close()
        time.sleep(0.01)
    assert [o for o in outcomes if o != "ok"] == [] and len(outcomes) == runs
