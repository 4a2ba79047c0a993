"""The clipboard end to end on a real X display (a private Xvfb): other
programs paste what the system writes, outside changes are emitted once,
reads never stall, and a process using it exits cleanly."""
import signal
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
    record = dispatcher.set_clipboard(text)
    # Served by the kept root as soon as it is asked: a root left without its
    # event loop after the write would keep xclip waiting for good, which the
    # bound tells apart from a slow start of xclip on a busy machine.
    assert xclip_out(timeout=5.0) == text
    # The running dispatcher reads it back as its own write, without stalling.
    filtered = dispatcher.self_filtered_count
    assert wait_until(lambda: dispatcher.self_filtered_count > filtered)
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


DISPLAY_CHANGE = textwrap.dedent("""
    import os, subprocess, time
    import tidewire

    def paste():
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                              timeout=5).stdout.decode()

    first = os.environ["DISPLAY"]
    subject = tidewire.ClipSubject(auto_start=False)
    seen = []
    subject.subscribe(seen.append)
    subject.set_text("on the first display")
    print("first:", paste())
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"],
                              pass_fds=(w,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\\n"):
        number += os.read(r, 16)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    subject.set_text("on the second display")
    print("second:", paste())
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"from the second display",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)
    deadline = time.monotonic() + 10
    while not (seen and seen[-1].content == "from the second display") and \\
            time.monotonic() < deadline:
        subject.dispatcher.try_dispatch_once()
        time.sleep(0.01)
    print("read:", seen[-1].content)
    os.environ["DISPLAY"] = first
    subject.set_text("back on the first display")
    print("back:", paste())
    server.terminate()
    server.wait()
""")


def test_writes_and_reads_follow_a_change_of_display():
    # The root kept from the first write is on the first display; once
    # DISPLAY names another one, a write must be pasted there and a read
    # must report that display's clipboard, not the first one's. In a
    # script of its own: the Tk connection to the second display stays open
    # until the process ends.
    result = run_script(DISPLAY_CHANGE, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("first: on the first display\nsecond: on the second display\n"
                             "read: from the second display\nback: back on the first display\n")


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

    # Polling starts after the first write: a first pass that came before it
    # would report what an earlier program left on the clipboard.
    subject, dispatcher = tidewire.from_clipboard(auto_start=False)
    seen = []
    subject.subscribe(seen.append)
    dispatcher.set_clipboard("left on the clipboard")
    dispatcher.start()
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


# Other programs as clipboard owners -----------------------------------------

TK_OWNER = textwrap.dedent("""
    import sys, tkinter
    root = tkinter.Tk()
    root.withdraw()
    root.clipboard_clear()
    root.clipboard_append(sys.argv[1])
    root.update()
    print("owning", flush=True)
    root.mainloop()
""")


@pytest.fixture
def tk_owner():
    """Starts a Tk program that owns the clipboard with the given text."""
    started = []

    def start(text):
        proc = subprocess.Popen([sys.executable, "-c", TK_OWNER, text], stdout=subprocess.PIPE,
                                text=True)
        started.append(proc)
        assert proc.stdout.readline() == "owning\n"
        return proc

    yield start
    for proc in started:
        proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait(10)


def kinds(records):
    return [(r.change_type.name, r.content) for r in records]


def big_text(megabytes):
    # Multi-byte characters at both ends, so a cut or a wrong decoding shows.
    body = "".join(chr(0x41 + i % 26) for i in range(997)) + "\n"
    middle = body * (int(megabytes * 1_000_000) // len(body))
    return "é中" + middle + "✓ñ"


@pytest.mark.parametrize("megabytes", [0.3, 1.5, 16])
def test_large_text_of_another_program_arrives_whole(megabytes):
    text = big_text(megabytes)
    subject, dispatcher = from_clipboard(auto_start=False)
    records = []
    subject.subscribe(records.append)
    xclip_in(text)
    dispatcher.try_dispatch_once()
    assert len(records) == 1 and records[0].change_type.name == "TEXT"
    assert records[0].content == text  # whole, both ends intact
    assert dispatcher.read_error_count == 0
    # The owner was left answering: another program still pastes all of it.
    assert xclip_out(timeout=10) == text
    dispatcher.try_dispatch_once()
    assert len(records) == 1 and dispatcher.duplicate_count == 1


def test_an_owner_that_stops_answering_is_not_a_clear(running, tk_owner):
    dispatcher, records = running
    owner = tk_owner("abc")
    assert wait_until(lambda: ("TEXT", "abc") in kinds(records), timeout=5)
    owner.send_signal(signal.SIGSTOP)
    assert wait_until(lambda: dispatcher.read_error_count >= 2, timeout=15)
    # Our own calls go on meanwhile: a write is not stuck behind the reads.
    dispatcher.set_clipboard("ours meanwhile")
    assert xclip_out(timeout=2) == "ours meanwhile"
    owner.send_signal(signal.SIGCONT)
    assert all(kind != "CLEAR" for kind, _ in kinds(records))
    assert [c for _, c in kinds(records)].count("abc") == 1


def test_a_stopped_owner_that_answers_again_is_not_a_new_change(running, tk_owner):
    dispatcher, records = running
    owner = tk_owner("abc")
    assert wait_until(lambda: ("TEXT", "abc") in kinds(records), timeout=5)
    owner.send_signal(signal.SIGSTOP)
    errors = dispatcher.read_error_count
    assert wait_until(lambda: dispatcher.read_error_count > errors, timeout=15)
    owner.send_signal(signal.SIGCONT)
    settle = dispatcher.duplicate_count
    assert wait_until(lambda: dispatcher.duplicate_count >= settle + 2, timeout=10)
    seen = kinds(records)  # from the owner's text on; what was there before may lead
    assert seen[seen.index(("TEXT", "abc")):] == [("TEXT", "abc")]
    assert xclip_out(timeout=2) == "abc"


def test_empty_and_non_text_clipboards_are_clear(running, tk_owner):
    dispatcher, records = running
    owner = tk_owner("soon gone")
    assert wait_until(lambda: ("TEXT", "soon gone") in kinds(records), timeout=5)
    owner.kill()  # nobody owns the clipboard any more
    owner.wait(10)
    assert wait_until(lambda: kinds(records)[-1:] == [("CLEAR", None)], timeout=5)
    image = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i"], input=image,
                   check=True, timeout=5)
    xclip_in("between")  # a change, so the image's CLEAR is a new record
    assert wait_until(lambda: ("TEXT", "between") in kinds(records), timeout=5)
    subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i"], input=image,
                   check=True, timeout=5)
    assert wait_until(lambda: kinds(records)[-1:] == [("CLEAR", None)], timeout=5)
    assert dispatcher.read_error_count == 0
    pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                            capture_output=True, timeout=2, check=True).stdout
    assert pasted == image


DISPLAY_LOSS = textwrap.dedent("""
    import os, subprocess, sys, tempfile, time
    import tidewire

    def xvfb():
        r, w = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\\n"):
            number += os.read(r, 16)
        os.close(r)
        os.environ["DISPLAY"] = ":" + number.decode().strip()
        return proc

    def wait(predicate):
        deadline = time.monotonic() + 10
        while not predicate() and time.monotonic() < deadline:
            time.sleep(0.01)
        return predicate()

    server = xvfb()
    lost = os.environ["DISPLAY"]
    folder = tempfile.mkdtemp()
    files = []
    watcher, _ = tidewire.from_filesystem([folder])
    watcher.subscribe(files.append)
    subject = tidewire.ClipSubject(interval=0.05)
    seen = []
    subject.subscribe(seen.append)
    subject.set_text("written before")
    wait(lambda: subject.dispatcher.self_filtered_count > 0)
    server.kill()
    server.wait()
    print("stopped", wait(lambda: not subject.is_running))
    for call in (lambda: subject.set_text("x"), subject.dispatcher.try_dispatch_once):
        try:
            call()
        except RuntimeError as exc:
            print("raised", lost in str(exc))
    open(os.path.join(folder, "after"), "w").close()
    print("files", wait(lambda: any(r.path.endswith("after") for r in files)))
    server = xvfb()  # a display is back
    subject.set_text("on the new display")
    pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                            timeout=5).stdout.decode()
    subject.start()
    print("again", pasted, subject.is_running)
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"outside", timeout=5)
    print("outside", wait(lambda: seen[-1].content == "outside"))
    subject.stop()
    server.terminate()
""")


def test_losing_the_display_ends_nothing_but_the_clipboard():
    result = run_script(DISPLAY_LOSS, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("stopped True\nraised True\nraised True\nfiles True\n"
                             "again on the new display True\noutside True\n")


IMAGE_ONLY_OWNER = textwrap.dedent("""
    import tkinter
    root = tkinter.Tk()
    root.withdraw()
    # Only image/png is offered: Tk refuses UTF8_STRING and STRING.
    root.tk.call("selection", "handle", "-selection", "CLIPBOARD", "-type", "image/png", ".",
                 root.register(lambda offset, size: "PNG DATA"))
    root.tk.call("selection", "own", "-selection", "CLIPBOARD", ".")
    print("owning", flush=True)
    root.mainloop()
""")


def test_an_owner_that_refuses_text_forms_is_clear(running):
    dispatcher, records = running
    xclip_in("text first")
    assert wait_until(lambda: ("TEXT", "text first") in kinds(records), timeout=5)
    owner = subprocess.Popen([sys.executable, "-c", IMAGE_ONLY_OWNER], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert owner.stdout.readline() == "owning\n"
        assert wait_until(lambda: kinds(records)[-1:] == [("CLEAR", None)], timeout=5)
        assert dispatcher.read_error_count == 0
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                                capture_output=True, timeout=2, check=True).stdout
        assert pasted == b"PNG DATA"
    finally:
        owner.kill()
        owner.wait(10)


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
