"""Clipboard access through tkinter, checked against a stand-in module: the
call order, how every failure maps to a result, and that every call runs on
one clipboard thread that keeps a written root alive for pasting."""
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
    assert fake_tk.steps(root) == ["withdraw", "clipboard_get", "destroy"]
    assert [(r.content, r.change_type.name) for r in records] == [("hello", "TEXT")]
    # Not the caller's thread: one thread of its own serves every call.
    assert fake_tk.threads() and threading.get_ident() not in fake_tk.threads()


def test_write_call_order_keeps_the_root_until_the_next_write(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    dispatcher.set_clipboard("one")
    first = fake_tk.roots[-1].number
    assert fake_tk.steps(first) == ["withdraw", "clipboard_clear", ("clipboard_append", "one"),
                                    "update"]
    assert fake_tk.clipboard == "one"
    # The root stays and its events keep being processed, for other programs.
    assert wait_until(lambda: sum(c[0] == first and c[1] == "update" for c in fake_tk.calls) >= 3,
                      timeout=2)
    dispatcher.set_clipboard("two")
    second = fake_tk.roots[-1].number
    assert fake_tk.steps(first)[-1] == "destroy"
    destroyed_at = [i for i, c in enumerate(fake_tk.calls) if c[0] == first and c[1] == "destroy"]
    created_at = max(i for i, c in enumerate(fake_tk.calls) if c[1] == "Tk")
    assert destroyed_at[0] < created_at  # destroyed before the next write starts
    assert "destroy" not in fake_tk.steps(second)
    assert len(fake_tk.threads()) == 1


def test_kept_root_is_destroyed_when_another_program_takes_the_clipboard(fake_tk, clip):  # noqa: F811
    dispatcher, _ = clip
    dispatcher.set_clipboard("mine")
    root = fake_tk.roots[-1].number
    time.sleep(0.05)
    assert "destroy" not in fake_tk.steps(root)
    fake_tk.outside_change("theirs")
    assert wait_until(lambda: "destroy" in fake_tk.steps(root), timeout=2)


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
    (lambda f: None, "CLEAR", None),                                  # clipboard_get raises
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
    assert fake_tk.steps(fake_tk.roots[-1].number)[-1] == "destroy"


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

