"""Keyboard and mouse dispatchers and their polling backends, on the real
threads: the stub queries' lines on file descriptor 1 show every pass."""
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from tidewire import KeyboardDispatcher, MouseDispatcher, PublishSubject, Subscription

KEY_LINE = "[keyboard_mouse] get_async_key_state: 仅在 Windows 下支持，跳过 key_code={}"
CURSOR_LINE = "[keyboard_mouse] get_cursor_pos: 仅在 Windows 下支持"
PRESS = "[keyboard_mouse] press_key: 仅在 Windows 下支持，跳过 key_code={}"
RELEASE = "[keyboard_mouse] release_key: 仅在 Windows 下支持，跳过 key_code={}"


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def thread_count():
    return len(os.listdir("/proc/self/task"))


class Output:
    """What capfd captures on file descriptor 1.

    Reading capfd while a polling thread writes would lose the lines written
    between its read and its truncate, so tests wait on the size of the
    capture file and read only once the writers have stopped.
    """

    def __init__(self, capfd):
        self.capfd = capfd
        self.text = ""

    def size(self):
        return os.fstat(1).st_size

    def lines(self):
        self.text += self.capfd.readouterr().out
        return self.text.splitlines()


def pass_bytes(codes):
    return sum(len(KEY_LINE.format(code).encode()) + 1 for code in codes)


KEY_PASS_BYTES = pass_bytes(range(256))
MOUSE_PASS_BYTES = len(CURSOR_LINE.encode()) + 1 + pass_bytes((1, 2, 4))


@pytest.fixture
def output(capfd):
    return Output(capfd)


@pytest.mark.parametrize("cls", [KeyboardDispatcher, MouseDispatcher])
def test_new_dispatcher(cls):
    d = cls()
    assert (d.backend_name, d.is_running) == ("polling", False)
    assert (d.dispatch_count, d.error_count, d.self_filtered_count) == (0, 0, 0)
    assert type(d.subject) is PublishSubject and d.subject is d.subject
    assert cls("WIN32").backend_name == "polling"
    assert cls("auto", 1, False, object(), 0).is_running is False  # int interval, cap 0 accepted


@pytest.mark.parametrize("kwargs, error", [
    ({"backend": 1}, TypeError),
    ({"interval": "fast"}, TypeError),
    ({"filter_self": 1}, TypeError),
    ({"self_filter_cap": -1}, OverflowError),
    ({"self_filter_cap": 1.5}, TypeError),
])
@pytest.mark.parametrize("cls", [KeyboardDispatcher, MouseDispatcher])
def test_constructor_checks_arguments(cls, kwargs, error):
    with pytest.raises(error):
        cls(**kwargs)


def test_keyboard_backend_writes_whole_ascending_passes(output):
    d = KeyboardDispatcher(interval=0.01)
    d.start()
    d.start()  # a second start changes nothing: still one polling thread
    assert d.is_running
    assert wait_until(lambda: output.size() >= 3 * KEY_PASS_BYTES)
    d.stop()
    assert not d.is_running
    lines = output.lines()
    # stop waited for the polling thread: nothing more is written after it.
    time.sleep(0.05)
    assert output.lines() == lines
    assert len(lines) % 256 == 0
    assert lines == [KEY_LINE.format(i % 256) for i in range(len(lines))]
    assert d.dispatch_count == 0  # no raw event ever arrives from the stubs


def test_mouse_backend_pass_order(output):
    d = MouseDispatcher(interval=0.01)
    d.start()
    assert wait_until(lambda: output.size() >= 3 * MOUSE_PASS_BYTES)
    d.stop()
    lines = output.lines()
    time.sleep(0.03)
    assert output.lines() == lines
    one_pass = [CURSOR_LINE] + [KEY_LINE.format(code) for code in (1, 2, 4)]
    assert lines == one_pass * (len(lines) // 4) and len(lines) % 4 == 0


def test_nan_interval_counts_as_the_minimum(output):
    d = KeyboardDispatcher(interval=float("nan"))
    d.start()
    try:
        assert wait_until(lambda: output.size() >= 5 * KEY_PASS_BYTES, timeout=10)
    finally:
        d.stop()


def test_huge_interval_stop_returns_within_a_pass():
    # Run in a child: a stop that waited out the pause would hang forever.
    script = textwrap.dedent("""
        import sys, time
        from tidewire import KeyboardDispatcher, MouseDispatcher
        k = KeyboardDispatcher(interval=float("inf"))
        m = MouseDispatcher(interval=1e300)
        k.start(); m.start()
        time.sleep(0.2)
        t0 = time.monotonic()
        k.stop(); m.stop()
        sys.stderr.write("%f\\n" % (time.monotonic() - t0))
        k.start(); time.sleep(0.1); k.stop()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=30, env=child_env())
    assert done.returncode == 0, done.stderr
    assert float(done.stderr) < 1.0
    lines = done.stdout.splitlines()
    key_lines = [line for line in lines if "get_async_key_state" in line]
    # One pass per start, then the pause that only stop ends (the mouse pass
    # asks for codes 1, 2 and 4).
    assert sum(1 for line in lines if line == KEY_LINE.format(255)) == 2
    assert sum(1 for line in lines if line == CURSOR_LINE) == 1
    assert len(key_lines) == 2 * 256 + 3


@pytest.mark.parametrize("cls", [KeyboardDispatcher, MouseDispatcher])
def test_start_stop_cycles_leave_no_threads(cls, capfd):
    baseline = thread_count()
    d = cls(interval=0.01)
    for _ in range(25):
        d.start()
        d.stop()
    d.start()
    # Stopped and started at once: only this run's poller and consumer remain.
    assert wait_until(lambda: thread_count() == baseline + 2)
    time.sleep(0.3)  # longer than a consumer's receive wait
    assert thread_count() == baseline + 2
    d.stop()
    assert wait_until(lambda: thread_count() == baseline)
    capfd.readouterr()
    time.sleep(0.05)
    assert capfd.readouterr().out == ""


def test_context_manager_starts_and_stops(output):
    with KeyboardDispatcher(interval=0.01) as d:
        assert type(d) is KeyboardDispatcher and d.is_running
        assert wait_until(lambda: output.size() >= KEY_PASS_BYTES)
    assert not d.is_running
    lines = output.lines()
    time.sleep(0.03)
    assert output.lines() == lines
    assert d.__exit__(None, None, None) is False


def test_subscribe_goes_to_the_subject():
    d = MouseDispatcher()
    received = []
    handle = d.subscribe(received.append)
    assert type(handle) is Subscription
    d.subject.on_next("through the subject")
    assert received == ["through the subject"]
    handle.dispose()
    d.subject.on_next("again")
    assert received == ["through the subject"]


# Actions ------------------------------------------------------------------------------

@pytest.mark.parametrize("call, lines", [
    (lambda d: d.press("A"), [PRESS.format(65)]),
    (lambda d: d.press("enter"), [PRESS.format(13)]),
    (lambda d: d.press("VK_0x7B"), [PRESS.format(123)]),
    (lambda d: d.release("Space"), [RELEASE.format(32)]),
    (lambda d: d.hotkey(["Ctrl", "C"]), ["[keyboard_mouse] hotkey: 仅在 Windows 下支持，跳过"]),
    (lambda d: d.hotkey(("NoSuchKey",)), ["[keyboard_mouse] hotkey: 仅在 Windows 下支持，跳过"]),
    (lambda d: d.type_text("ab c!"), [PRESS.format(65), RELEASE.format(65), PRESS.format(66),
                                      RELEASE.format(66), PRESS.format(67), RELEASE.format(67)]),
    (lambda d: d.type_text("é1"), ["[keyboard_mouse] type_text: 仅在 Windows 下支持，跳过 text=é",
                                   PRESS.format(49), RELEASE.format(49)]),
    (lambda d: d.type_text(" \t!\n"), []),
])
def test_keyboard_actions_write_their_lines(capfd, call, lines):
    d = KeyboardDispatcher()
    assert call(d) is None
    out, err = capfd.readouterr()
    assert out.splitlines() == lines and err == ""


def test_tap_pauses_between_press_and_release(capfd):
    d = KeyboardDispatcher()
    start = time.monotonic()
    d.tap("a")
    assert time.monotonic() - start >= 0.018
    assert capfd.readouterr().out.splitlines() == [PRESS.format(65), RELEASE.format(65)]


@pytest.mark.parametrize("call", [
    lambda d: d.press("NoSuchKey"),
    lambda d: d.release("NoSuchKey"),
    lambda d: d.tap("NoSuchKey"),
])
def test_unknown_key_raises_and_writes_nothing(capfd, call):
    with pytest.raises(ValueError, match=r"^Unknown key: NoSuchKey$"):
        call(KeyboardDispatcher())
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call, error", [
    (lambda d: d.hotkey("Ctrl"), TypeError),
    (lambda d: d.hotkey(["Ctrl", 1]), TypeError),
    (lambda d: d.press(65), TypeError),
    (lambda d: d.type_text(None), TypeError),
])
def test_keyboard_action_argument_errors(capfd, call, error):
    with pytest.raises(error):
        call(KeyboardDispatcher())
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("key, code", [("A", 65), ("f5", 116), ("vk_0x0d", 13), ("nope", None)])
def test_parse_key(key, code):
    assert KeyboardDispatcher().parse_key(key) == code


MOVE_TO = "[keyboard_mouse] move_to: 仅在 Windows 下支持，跳过 x={}, y={}"
CLICK = "[keyboard_mouse] click: 仅在 Windows 下支持，跳过 button={}"


@pytest.mark.parametrize("call, lines", [
    (lambda m: m.click("left"), [CLICK.format("left")]),
    (lambda m: m.click("Whatever 键"), [CLICK.format("Whatever 键")]),
    (lambda m: m.double_click("right"), [CLICK.format("right")] * 2),
    (lambda m: m.scroll(-120), ["[keyboard_mouse] scroll: 仅在 Windows 下支持，跳过 delta=-120"]),
    (lambda m: m.move_to(10, -20), [MOVE_TO.format(10, -20)]),
    (lambda m: m.move_relative(-3, 4),
     ["[keyboard_mouse] move_relative: 仅在 Windows 下支持，跳过 dx=-3, dy=4"]),
    (lambda m: m.drag(1, 2, 3, 4), [MOVE_TO.format(1, 2),
                                    "[keyboard_mouse] left_down: not supported on this platform",
                                    MOVE_TO.format(3, 4),
                                    "[keyboard_mouse] left_up: not supported on this platform"]),
])
def test_mouse_actions_write_their_lines(capfd, call, lines):
    m = MouseDispatcher()
    assert call(m) is None
    assert capfd.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("call, error", [
    (lambda m: m.move_to(2**31, 0), OverflowError),
    (lambda m: m.scroll(1.5), TypeError),
    (lambda m: m.click(None), TypeError),
    (lambda m: m.drag(1, 2, 3), TypeError),
])
def test_mouse_action_argument_errors(capfd, call, error):
    with pytest.raises(error):
        call(MouseDispatcher())
    assert capfd.readouterr().out == ""


def test_actions_run_while_polling(output):
    d = KeyboardDispatcher(interval=0.01)
    d.start()
    try:
        assert wait_until(lambda: output.size() > 0)
        d.press("Z")
    finally:
        d.stop()
    # Lines are written whole even with the polling thread writing beside us.
    lines = output.lines()
    assert PRESS.format(90) in lines
    assert all(re.fullmatch(r"\[keyboard_mouse\] [^\[]*", line) for line in lines)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env
