"""ClipboardDispatcher: polling, fingerprints, duplicate and self-write
filtering, numbering, set_clipboard and the polling thread's lifecycle."""
import os
import textwrap
import threading
import time

import pytest

from clipboard_fakes import fake_tk  # noqa: F401  (fixture)
from conftest import run_script, wait_until
from tidewire import ChangeType, ClipboardDispatcher, ClipData, ClipSubject, from_clipboard


def make(fake, **kwargs):
    """A stopped dispatcher and the list its subject fills."""
    kwargs.setdefault("auto_start", False)
    subject, dispatcher = from_clipboard(**kwargs)
    records = []
    subject.subscribe(records.append)
    return dispatcher, records


def reads(fake):
    return sum(1 for c in fake.calls if c[1] == "clipboard_get")


def os_threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads():
    """The thread count once threads of earlier tests have finished ending."""
    last = os_threads()
    for _ in range(100):
        time.sleep(0.03)
        now = os_threads()
        if now == last:
            return now
        last = now
    return last


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for ClipboardDispatcher"):
        ClipboardDispatcher()


def test_attributes(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk)
    assert dispatcher.backend_name == "polling"
    assert dispatcher.subject is dispatcher.subject
    assert (dispatcher.dispatch_count, dispatcher.self_filtered_count,
            dispatcher.duplicate_count, dispatcher.is_running) == (0, 0, 0, False)


def test_duplicates_and_changes(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk)
    for text in ["A", "A", "B", "A", None, None]:
        fake_tk.clipboard = text
        dispatcher.try_dispatch_once()
    assert [(r.content, r.change_type.name) for r in records] == \
        [("A", "TEXT"), ("B", "TEXT"), ("A", "TEXT"), (None, "CLEAR")]
    assert [r.sequence for r in records] == [1, 2, 3, 4]
    assert dispatcher.duplicate_count == 2 and dispatcher.dispatch_count == 4


def test_changes_of_the_same_length_are_seen(fake_tk):  # noqa: F811
    # Unchanged content is recognised without rehashing it in full; any change
    # of a single byte anywhere must still count as a change.
    dispatcher, records = make(fake_tk)
    base = "abcdefghij" * 5000
    texts = [base, base[:-1] + "X", "X" + base[1:], base[:25000] + "X" + base[25001:],
             base[:-40] + "Y" + base[-39:], base, "ab", "ba", "ab"]
    for text in texts:
        fake_tk.clipboard = text
        dispatcher.try_dispatch_once()
        dispatcher.try_dispatch_once()  # the same again: a duplicate
    assert [r.content for r in records] == texts
    assert dispatcher.duplicate_count == len(texts)


def test_own_write_is_emitted_once_and_filtered_on_every_read_back(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk, tags=["T"])
    record = dispatcher.set_clipboard("mine")
    assert records == [record] and record.sequence == 1
    assert record.metadata == {"_source": "tidewire:vantor"} and record.tags == ["T"]
    for expected in (1, 2, 3):
        dispatcher.try_dispatch_once()
        assert dispatcher.self_filtered_count == expected
    assert records == [record] and dispatcher.dispatch_count == 1


def test_without_filter_self_the_read_back_is_emitted_once(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk, filter_self=False)
    dispatcher.set_clipboard("mine")
    dispatcher.try_dispatch_once()
    dispatcher.try_dispatch_once()
    assert [r.content for r in records] == ["mine", "mine"]
    assert dispatcher.self_filtered_count == 0 and dispatcher.duplicate_count == 1


@pytest.mark.parametrize("kwargs", [
    {"files": ["/a"]},                              # same text, other file list
    {"change_type": ChangeType.from_value(3)},       # same text, other kind
])
def test_text_written_with_other_fingerprint_reads_back_as_a_change(fake_tk, kwargs):  # noqa: F811
    dispatcher, records = make(fake_tk)
    dispatcher.set_clipboard("same", **kwargs)
    dispatcher.try_dispatch_once()
    assert [r.content for r in records] == ["same", "same"]
    assert dispatcher.self_filtered_count == 0


def test_memory_of_own_writes_holds_the_last_32(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk)
    for i in range(33):
        dispatcher.set_clipboard(f"text {i}")
    fake_tk.clipboard = "text 1"  # still remembered
    dispatcher.try_dispatch_once()
    assert dispatcher.self_filtered_count == 1
    fake_tk.clipboard = "text 0"  # pushed out by the 33rd write
    dispatcher.try_dispatch_once()
    assert records[-1].content == "text 0" and records[-1].sequence == 34


def test_set_clipboard_content_forms(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk)
    image = dispatcher.set_clipboard(b"\x00\x01")
    assert (image.change_type.name, image.content) == ("IMAGE", [0, 1])
    cleared = dispatcher.set_clipboard()
    assert (cleared.change_type.name, cleared.content) == ("CLEAR", None)
    odd = dispatcher.set_clipboard(12.5)
    assert (odd.change_type.name, odd.content) == ("CLEAR", None)
    surrogate = dispatcher.set_clipboard("\ud800")
    assert surrogate.content is None
    assert fake_tk.calls == []  # none of these touched the clipboard
    text = dispatcher.set_clipboard("t", ["/f"], ChangeType.from_value(4), tags=["A"])
    assert (text.change_type.name, text.files, fake_tk.clipboard) == ("RTF", ["/f"], "t")
    assert records == [image, cleared, odd, surrogate, text]
    assert [r.sequence for r in records] == [1, 2, 3, 4, 5] and dispatcher.dispatch_count == 5


def test_set_clipboard_tags_source_and_metadata(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk, tags=["T1", "T2"], self_source="me")
    meta = {"_source": "old", "k": 1}
    record = dispatcher.set_clipboard("x", tags=["A"], metadata=meta)
    assert record.tags == ["A", "T1", "T2"]
    assert record.metadata is meta and meta == {"_source": "me", "k": 1}
    other = dispatcher.set_clipboard("y", source="elsewhere")
    assert other.metadata == {"_source": "elsewhere"}


@pytest.mark.parametrize("kwargs, name", [
    ({"files": "/one"}, "files"),
    ({"tags": "one"}, "tags"),
    ({"change_type": 0}, "change_type"),
    ({"metadata": []}, "metadata"),
    ({"source": 5}, "source"),
])
def test_set_clipboard_argument_errors_write_nothing(fake_tk, kwargs, name):  # noqa: F811
    dispatcher, records = make(fake_tk)
    with pytest.raises(TypeError, match=name):
        dispatcher.set_clipboard("x", **kwargs)
    assert fake_tk.calls == [] and records == [] and dispatcher.dispatch_count == 0


def test_set_clipboard_source_is_keyword_only(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk)
    with pytest.raises(TypeError):
        dispatcher.set_clipboard("x", None, None, "source")


def test_numbering_is_per_dispatcher(fake_tk):  # noqa: F811
    a, _ = make(fake_tk)
    b, _ = make(fake_tk)
    before = ClipData().sequence
    fake_tk.clipboard = "x"
    a.try_dispatch_once()
    assert a.set_clipboard("y").sequence == 2
    assert b.set_clipboard("z").sequence == 1
    assert ClipData().sequence == before + 1  # the global counter was not touched


def test_on_change_data_replaces_the_record_in_manual_polls_only(fake_tk):  # noqa: F811
    calls = []

    def on_change():
        calls.append(threading.get_ident())
        return 42

    dispatcher, records = make(fake_tk, on_change_data=on_change, interval=0.02)
    fake_tk.clipboard = "first"
    dispatcher.try_dispatch_once()
    assert records == [42] and calls == [threading.get_ident()]
    fake_tk.clipboard = "second"
    dispatcher.start()
    try:
        assert wait_until(lambda: len(records) == 2)
    finally:
        dispatcher.stop()
    assert records[1].content == "second" and records[1].sequence == 2  # 1 was used up
    assert len(calls) == 1  # the polling thread never calls it


def test_on_change_data_that_raises_falls_back_to_the_record(fake_tk):  # noqa: F811
    def on_change():
        raise ValueError("nope")

    dispatcher, records = make(fake_tk, on_change_data=on_change)
    fake_tk.clipboard = "text"
    assert dispatcher.try_dispatch_once() is None
    assert [r.content for r in records] == ["text"]


def test_polling_thread_emits_changes(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk, interval=0.02)
    fake_tk.clipboard = "a"
    dispatcher.start()
    try:
        assert dispatcher.is_running
        assert wait_until(lambda: [r.content for r in records] == ["a"])
        fake_tk.clipboard = "b"
        assert wait_until(lambda: [r.content for r in records] == ["a", "b"])
        assert wait_until(lambda: dispatcher.duplicate_count >= 2)
    finally:
        dispatcher.stop()


def test_polling_survives_read_failures(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk, interval=0.02)
    fake_tk.fail["Tk"] = RuntimeError("no display")
    dispatcher.start()
    try:
        assert wait_until(lambda: sum(c[1] == "Tk" for c in fake_tk.calls) >= 3)
        del fake_tk.fail["Tk"]
        fake_tk.clipboard = "back"
        assert wait_until(lambda: [r.content for r in records] == ["back"])
    finally:
        dispatcher.stop()


def test_subscriber_on_the_polling_thread_may_write(fake_tk):  # noqa: F811
    dispatcher, records = make(fake_tk, interval=0.02)

    def echo(record):
        if record.content == "outside":
            dispatcher.set_clipboard("echo")

    dispatcher.subject.subscribe(echo)
    fake_tk.clipboard = "outside"
    dispatcher.start()
    try:
        assert wait_until(lambda: [r.content for r in records] == ["outside", "echo"])
        assert wait_until(lambda: dispatcher.self_filtered_count >= 1)
    finally:
        dispatcher.stop()


@pytest.mark.parametrize("interval, period", [
    (0.2, 0.2), (0.001, 0.02), (0, 0.02), (-5, 0.02), (float("nan"), 0.02), (0.05, 0.05),
])
def test_polling_period(fake_tk, interval, period):  # noqa: F811
    dispatcher, _ = make(fake_tk, interval=interval)
    fake_tk.clipboard = "x"
    stamps = []
    original = fake_tk.Tk.clipboard_get

    def timed(root, **kw):
        if kw.get("type") == "UTF8_STRING":  # the first request of each read
            stamps.append(time.monotonic())
        return original(root, **kw)

    fake_tk.Tk.clipboard_get = timed
    dispatcher.start()
    try:
        assert wait_until(lambda: len(stamps) >= 4, timeout=5)
    finally:
        dispatcher.stop()
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert min(gaps) >= period * 0.9          # never polls faster than the period
    assert sorted(gaps)[len(gaps) // 2] < period + 0.15  # nor much slower


def test_stop_ends_the_thread_and_restart_leaves_one(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk, interval=0.05)
    fake_tk.clipboard = "x"
    dispatcher.set_clipboard("warm up the clipboard thread")
    baseline = settled_threads()
    dispatcher.start()
    assert os_threads() == baseline + 1
    for _ in range(5):
        dispatcher.stop()
        assert not dispatcher.is_running
        dispatcher.start()  # within one period: the old thread must still go
    assert wait_until(lambda: os_threads() == baseline + 1, timeout=2)
    dispatcher.stop()
    assert wait_until(lambda: os_threads() == baseline, timeout=2)
    count = reads(fake_tk)
    time.sleep(0.15)
    assert reads(fake_tk) == count


def test_start_twice_is_one_thread(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk, interval=0.05)
    dispatcher.set_clipboard("warm up")
    baseline = settled_threads()
    dispatcher.start()
    dispatcher.start()
    assert os_threads() == baseline + 1
    dispatcher.stop()
    assert wait_until(lambda: os_threads() == baseline, timeout=2)


def test_context_manager(fake_tk):  # noqa: F811
    dispatcher, _ = make(fake_tk)
    with pytest.raises(KeyError):
        with dispatcher as entered:
            assert entered is dispatcher and dispatcher.is_running
            raise KeyError("propagates")
    assert not dispatcher.is_running
    assert dispatcher.__exit__(None, None, None) is False



EXIT_SCRIPT = textwrap.dedent("""
    import os, sys, threading, types

    fake = types.ModuleType("tkinter")
    state = {"text": "outside", "owner": None}
    main_thread = threading.get_ident()

    class Tk:
        def withdraw(self): pass
        def clipboard_get(self, **kw):
            if kw.get("type") == "TIMESTAMP":
                return "stamp" if state["owner"] is self else "other"
            return state["text"]
        def clipboard_clear(self): state["owner"] = self
        def clipboard_append(self, text): state["text"] = text
        def update(self): pass
        def destroy(self):
            if state["owner"] is self:
                where = "main" if threading.get_ident() == main_thread else "clipboard"
                os.write(1, ("kept root destroyed on the %s thread\\n" % where).encode())

    fake.Tk = Tk
    sys.modules["tkinter"] = fake

    import tidewire
    subject, dispatcher = tidewire.from_clipboard(interval=0.02)
    dispatcher.set_clipboard("served until exit")
    tidewire.ClipSubject(interval=0.02)  # dropped while running
    print("ending", flush=True)
""")


def test_script_ending_with_sources_running_exits_promptly():
    started = time.monotonic()
    result = run_script(EXIT_SCRIPT, timeout=30, env={"DISPLAY": ""})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == "ending\nkept root destroyed on the clipboard thread\n"
    assert time.monotonic() - started < 5


def test_script_without_display_exits_promptly():
    script = ("import tidewire\n"
              "subject, dispatcher = tidewire.from_clipboard(interval=0.02)\n"
              "import time; time.sleep(0.2)\n"
              "print(dispatcher.dispatch_count)\n")
    result = run_script(script, timeout=30, env={"DISPLAY": ""})
    assert (result.returncode, result.stdout, result.stderr) == (0, "0\n", "")


FORK_SCRIPT = EXIT_SCRIPT.replace('print("ending", flush=True)', textwrap.dedent("""
    import signal, time
    pid = os.fork()
    if pid == 0:
        # The parent's clipboard thread does not exist here: the child gets its own.
        record = dispatcher.set_clipboard("from the child")
        os.write(1, ("child wrote %s\\n" % record.content).encode())
        os._exit(0)
    deadline = time.monotonic() + 10
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:  # a hung child must not outlive the test
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung", flush=True)
            break
        time.sleep(0.01)
    else:
        print("child done", flush=True)
"""))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="fork from a threaded process can deadlock inside the "
                           "sanitizer's own allocator")
def test_forked_child_can_use_the_clipboard():
    result = run_script(FORK_SCRIPT, timeout=30, env={"DISPLAY": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("child wrote from the child\nchild done\n")
