"""Clipboard access through tkinter, checked against a stand-in module: the
call order, how every failure maps to a result, and that every call runs on
one clipboard thread through one root that it keeps, pumping it for pasting
while its write is on the clipboard."""
import sys
import threading
import time

import pytest

from clipboard_fakes import fake_tk  # noqa: F401  (fixture)
from conftest import wait_until
from tidewire import ClipSubject


@pytest.fixture
def clip(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, interval=0.02)
    records = []
    subject.subscribe(records.append)
    return subject.dispatcher, records


def test_read_call_order_on_the_clipboard_thread(fake_tk, clip):  # noqa: F811
    dispatcher, records = clip
    fake_tk.clipboard = "hello"
    dispatcher.try_dispatch_once()
    root = fake_tk.roots[-1].number
    assert fake_tk.steps(None) == ["Tk"]
    assert fake_tk.steps(root) == ["withdraw", ("clipboard_get", "UTF8_STRING")]
    assert [(r.content, r.change_type.name) for r in records] == [("hello", "TEXT")]
    # Not the caller's thread: one thread of its own serves every call.
    assert fake_tk.threads() and threading.get_ident() not in fake_tk.threads()
    # Later reads go through the same root: no Tk() and no destroy per read.
    fake_tk.clipboard = None  # an owner without UTF8_STRING is asked for STRING
    dispatcher.try_dispatch_once()
    assert fake_tk.steps(None) == ["Tk"]
    assert fake_tk.steps(root) == ["withdraw", ("clipboard_get", "UTF8_STRING"),
                                   ("clipboard_get", "UTF8_STRING"), ("clipboard_get", "STRING")]
    assert [r.change_type.name for r in records] == ["TEXT", "CLEAR"]


def test_write_call_order_on_the_kept_root(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    dispatcher.set_clipboard("one")
    root = fake_tk.roots[-1].number
    assert fake_tk.steps(root) == ["withdraw", "clipboard_clear", ("clipboard_append", "one"),
                                   "update"]
    assert fake_tk.clipboard == "one"
    # The root stays and its events keep being processed, for other programs.
    assert wait_until(lambda: fake_tk.pumps(root) >= 3, timeout=2)
    dispatcher.set_clipboard("two")
    assert len(fake_tk.roots) == 1
    assert fake_tk.steps(root) == ["withdraw", "clipboard_clear", ("clipboard_append", "one"),
                                   "update", "clipboard_clear", ("clipboard_append", "two"),
                                   "update"]
    assert len(fake_tk.threads()) == 1


def test_pumping_stops_when_another_program_takes_the_clipboard(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    dispatcher.set_clipboard("mine")
    root = fake_tk.roots[-1].number
    assert wait_until(lambda: fake_tk.pumps(root) >= 2, timeout=2)
    fake_tk.outside_change("theirs")
    checks = lambda: sum(c[1] == "clipboard_get:TIMESTAMP" for c in fake_tk.calls)  # noqa: E731
    seen = checks()
    assert wait_until(lambda: checks() > seen, timeout=2)
    pumped = fake_tk.pumps(root)
    time.sleep(0.1)  # five pump periods
    assert fake_tk.pumps(root) == pumped and checks() == seen + 1
    assert "destroy" not in fake_tk.steps(root)  # kept for the next call


def test_root_of_a_replaced_tkinter_module_is_destroyed_on_its_thread(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    fake_tk.clipboard = "a"
    dispatcher.try_dispatch_once()
    old = fake_tk.roots[-1]
    other = type(fake_tk)()
    other.clipboard = "b"
    sys.modules["tkinter"] = other
    dispatcher.try_dispatch_once()
    assert fake_tk.steps(old.number)[-1] == "destroy" and len(other.roots) == 1
    assert {c[3] for c in fake_tk.calls} == other.threads()


def test_reads_from_several_threads_all_run_on_the_clipboard_thread(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    fake_tk.clipboard = "x"
    errors = []

    def poll():
        try:
            for _ in range(5):
                dispatcher.try_dispatch_once()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=poll) for _ in range(4)]
    for t in threads:
        t.start()
    dispatcher.set_clipboard("y")
    for t in threads:
        t.join(10)
    assert not errors
    assert len(fake_tk.threads()) == 1
    assert threading.get_ident() not in fake_tk.threads()


@pytest.mark.parametrize("setup, kind, content", [
    (lambda f: None, "CLEAR", None),                                  # "doesn't exist" for both
    (lambda f: setattr(f, "clipboard", ""), "TEXT", ""),              # empty text is text
    (lambda f: setattr(f, "get_result", 42), "CLEAR", None),          # not a str
    (lambda f: setattr(f, "get_result", ("a", "b")), "CLEAR", None),
    (lambda f: setattr(f, "get_result", "\ud800"), "CLEAR", None),    # no UTF-8 form
    (lambda f: setattr(f, "clipboard", "ünï ✓"), "TEXT", "ünï ✓"),
])
def test_read_results(fake_tk, clip, setup, kind, content):  # noqa: F811
    dispatcher, records = clip
    setup(fake_tk)
    dispatcher.try_dispatch_once()
    assert [(r.change_type.name, r.content) for r in records] == [(kind, content)]
    assert records[0].files == [] and records[0].metadata == {"_source": "tidewire:vantor"}
    assert dispatcher.read_error_count == 0
    assert "destroy" not in fake_tk.steps(fake_tk.roots[-1].number)


@pytest.mark.parametrize("targets, kind, content", [
    ("TARGETS image/png", "CLEAR", None),           # Tk's hex words for image data: no text
    ("TARGETS UTF8_STRING STRING", "TEXT", "0x89 0x50 "),  # text that happens to look so
])
def test_data_of_another_type_is_no_text(fake_tk, clip, targets, kind, content):  # noqa: F811
    dispatcher, records = clip
    fake_tk.get_result = "0x89 0x50 "
    fake_tk.targets = targets
    dispatcher.try_dispatch_once()
    assert kinds_of(records) == [(kind, content)]
    assert ("clipboard_get", "TARGETS") in fake_tk.steps(fake_tk.roots[-1].number)


def kinds_of(records):
    return [(r.change_type.name, r.content) for r in records]


@pytest.mark.parametrize("error", [
    "selection owner didn't respond",
    "selection property too large",  # and no X display to read it directly
    "bad format for string selection: wanted \"8\", got \"32\"",
    "something else",
])
def test_failed_reads_report_nothing_and_keep_the_last_state(fake_tk, clip, error):  # noqa: F811
    dispatcher, records = clip
    fake_tk.clipboard = "before"
    dispatcher.try_dispatch_once()
    fake_tk.fail["clipboard_get"] = fake_tk.TclError(error)
    dispatcher.try_dispatch_once()  # raises nothing
    dispatcher.try_dispatch_once()
    assert [r.content for r in records] == ["before"] and dispatcher.read_error_count == 2
    del fake_tk.fail["clipboard_get"]
    dispatcher.try_dispatch_once()  # the owner answers again: the same state, no new change
    assert [r.content for r in records] == ["before"] and dispatcher.duplicate_count == 1
    # One failed attempt per read: a silent owner is not asked again for STRING.
    gets = [s for s in fake_tk.steps(fake_tk.roots[-1].number) if s[0] == "clipboard_get"]
    assert gets == [("clipboard_get", "UTF8_STRING")] * 4


def test_a_root_tk_reports_broken_is_replaced(fake_tk, clip):  # noqa: F811
    dispatcher, records = clip
    fake_tk.clipboard = "x"
    dispatcher.try_dispatch_once()
    fake_tk.fail["clipboard_get"] = fake_tk.TclError("application has been destroyed")
    fake_tk.broken = True
    dispatcher.try_dispatch_once()
    assert fake_tk.steps(0)[-2:] == ["winfo_exists", "destroy"]
    del fake_tk.fail["clipboard_get"]
    fake_tk.broken = False
    fake_tk.clipboard = "y"
    dispatcher.try_dispatch_once()
    assert len(fake_tk.roots) == 2 and [r.content for r in records] == ["x", "y"]


@pytest.mark.parametrize("step", ["Tk", "withdraw", "import"])
def test_failures_before_reading_are_raised(fake_tk, clip, step):  # noqa: F811
    dispatcher, records = clip
    if step == "import":
        sys.modules["tkinter"] = None  # import tkinter raises ImportError
        expected = ImportError
    else:
        fake_tk.fail[step] = fake_tk.TclError(f"{step} failed")
        expected = fake_tk.TclError
    with pytest.raises(expected):
        dispatcher.try_dispatch_once()
    with pytest.raises(expected):
        dispatcher.set_clipboard("never written")
    assert records == [] and dispatcher.dispatch_count == 0
    if step == "withdraw":
        # A root that was made is still destroyed on its own thread.
        assert all(fake_tk.steps(r.number)[-1] == "destroy" for r in fake_tk.roots)


def test_no_display_error_text_reaches_the_caller(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    fake_tk.fail["Tk"] = fake_tk.TclError("no display name and no $DISPLAY environment variable")
    with pytest.raises(fake_tk.TclError, match=r"no \$DISPLAY"):
        dispatcher.try_dispatch_once()


@pytest.mark.parametrize("step", ["clipboard_clear", "clipboard_append", "update"])
def test_failed_write_step_is_raised_and_nothing_recorded(fake_tk, clip, step):  # noqa: F811
    dispatcher, records = clip
    fake_tk.fail[step] = RuntimeError(f"{step} failed")
    with pytest.raises(RuntimeError, match=f"{step} failed"):
        dispatcher.set_clipboard("text")
    steps = fake_tk.steps(fake_tk.roots[-1].number)
    failed_at = [s if isinstance(s, str) else s[0] for s in steps].index(step)
    # No later step of the write is taken; the root is destroyed rather than leaked.
    assert steps[failed_at + 1:] == ["destroy"]
    assert records == [] and dispatcher.dispatch_count == 0
    del fake_tk.fail[step]
    dispatcher.set_clipboard("again")
    assert [r.content for r in records] == ["again"]


def test_destroy_failures_change_no_result(fake_tk, clip):  # noqa: F811
    dispatcher, records = clip
    fake_tk.fail["destroy"] = RuntimeError("destroy failed")
    fake_tk.clipboard = "read me"
    dispatcher.try_dispatch_once()
    dispatcher.set_clipboard("first")
    dispatcher.set_clipboard("second")  # destroys the first write's root, which raises
    assert [r.content for r in records] == ["read me", "first", "second"]

