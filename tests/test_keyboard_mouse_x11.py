"""Keyboard and mouse with backend="x11" on private X servers, driven by
xdotool from outside: capture by sampling, injection through XTEST, self
filtering, the fallback when X cannot be used, and a server that dies under
running backends."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tidewire
from conftest import wait_until
from tidewire import (KeyboardDispatcher, KeySubject, MouseDispatcher, MouseObserver, MouseSubject,
                     Observable, from_keyboard, from_mouse, write_to_keyboard, write_to_mouse)
from x11_support import (mouse_location, need_xdotool, start_xorg, start_xvfb, stop_server,
                         xdotool)

SHIFT, LSHIFT = 1, 32
INTERVAL = 0.01


@pytest.fixture(scope="module")
def xorg(tmp_path_factory):
    need_xdotool()
    proc, display = start_xorg(str(tmp_path_factory.mktemp("xorg")))
    yield display
    stop_server(proc)


@pytest.fixture
def display(xorg, monkeypatch):
    """DISPLAY names the private Xorg server for this test and its children."""
    monkeypatch.setenv("DISPLAY", xorg)
    return xorg


@pytest.fixture
def running(display):
    """Started x11 dispatchers with their records collected; stopped afterwards."""
    made = []

    def start(cls, filter_self=True):
        dispatcher = cls("x11", INTERVAL, filter_self)
        records = []
        dispatcher.subscribe(records.append)
        dispatcher.start()
        made.append(dispatcher)
        return dispatcher, records

    yield start
    for dispatcher in made:
        dispatcher.stop()


def key_events(records, code):
    return [(r.is_press, r.modifiers) for r in records if r.key_code == code]


def test_outside_key_presses_are_captured_with_modifiers(running):
    keyboard, records = running(KeyboardDispatcher)
    assert keyboard.backend_name == "x11" and keyboard.is_running
    steps = [("keydown", "shift", 160, (True, SHIFT | LSHIFT)),
             ("keydown", "a", 65, (True, SHIFT | LSHIFT)),
             ("keyup", "a", 65, (False, SHIFT | LSHIFT)),
             ("keyup", "shift", 160, (False, 0))]
    for action, key, code, expected in steps:
        xdotool(action, key)
        assert wait_until(lambda: expected in key_events(records, code)), (action, key, records)
    assert [(r.key_name, int(r.event_type)) for r in records] == [
        ("LShift", 0), ("A", 0), ("A", 1), ("LShift", 1)]
    assert keyboard.dispatch_count == 4 and keyboard.error_count == 0


@pytest.mark.parametrize("button, name, down, up", [(1, "left", 1, 2), (3, "right", 3, 4),
                                                    (2, "middle", 5, 6)])
def test_outside_pointer_motion_and_buttons_are_captured(running, button, name, down, up):
    mouse, records = running(MouseDispatcher)
    clicks = []
    MouseObserver(on_click=clicks.append).subscribe(mouse)
    xdotool("mousemove", 100, 120)
    assert wait_until(lambda: any(r.event_type == 0 and (r.x, r.y) == (100, 120) for r in records))
    # Down and up apart: sampling sees a state, so a press and release within
    # one interval would both be missed.
    xdotool("mousedown", button)
    assert wait_until(lambda: any(r.event_type == down for r in records))
    xdotool("mouseup", button)
    assert wait_until(lambda: any(r.event_type == up for r in records))
    buttons = [(r.event_type, r.button, r.x, r.y) for r in records if r.event_type != 0]
    assert buttons == [(down, name, 100, 120), (up, name, 100, 120)]
    assert len(clicks) == (1 if name == "left" else 0)


@pytest.mark.parametrize("text", ["hello", "Hello, World! 42"])
def test_write_to_keyboard_types_into_a_tk_entry(display, text):
    tkinter = pytest.importorskip("tkinter")
    root = tkinter.Tk(screenName=display)
    try:
        entry = tkinter.Entry(root)
        entry.pack()
        root.update()
        entry.focus_force()
        root.update()
        _, dispatcher = from_keyboard(backend="x11", auto_start=False)
        passed = []
        write_to_keyboard(dispatcher)(Observable.of(text)).subscribe(passed.append)
        assert passed == [text]

        def holds_text():
            root.update()
            return entry.get() == text
        assert wait_until(holds_text), entry.get()
    finally:
        root.destroy()


def test_write_to_mouse_moves_the_pointer(display):
    _, dispatcher = from_mouse(backend="x11", auto_start=False)
    for target in ({"x": 200, "y": 150}, (320, 240, 0), tidewire.MouseData(7, 9, 0)):
        write_to_mouse(dispatcher)(Observable.of(target)).subscribe(lambda _: None)
        expected = (target["x"], target["y"]) if isinstance(target, dict) else \
            tuple(target[:2]) if isinstance(target, tuple) else (target.x, target.y)
        assert mouse_location() == expected
    dispatcher.move_relative(10, -4)
    assert mouse_location() == (17, 5)


@pytest.mark.parametrize("filter_self", [True, False])
def test_own_key_presses_are_filtered_only_when_asked(running, filter_self):
    keyboard, records = running(KeyboardDispatcher, filter_self)
    pressed_at = time.time()
    keyboard.press("B")
    try:
        if filter_self:
            # The held key is sampled as down; the event is ours and dropped.
            # Only an event sampled later than the filter's 0.5 s window (a
            # starved polling thread) may come through.
            assert wait_until(lambda: keyboard.self_filtered_count >= 1 or records)
            assert all(r.timestamp / 1000 - pressed_at >= 0.5 for r in records)
        else:
            assert wait_until(lambda: (True, 0) in key_events(records, 66))
            assert keyboard.self_filtered_count == 0
    finally:
        keyboard.release("B")
    if not filter_self:
        assert wait_until(lambda: (False, 0) in key_events(records, 66))


@pytest.mark.parametrize("filter_self", [True, False])
def test_own_pointer_motion_is_filtered_only_when_asked(running, filter_self):
    mouse, records = running(MouseDispatcher, filter_self)
    xdotool("mousemove", 5, 5)  # not ours: seen either way
    assert wait_until(lambda: any((r.x, r.y) == (5, 5) for r in records))
    before = mouse.self_filtered_count
    moved_at = time.time()
    mouse.move_to(61, 62)
    assert mouse_location() == (61, 62)
    if filter_self:
        ours = lambda: [r for r in records if (r.x, r.y) == (61, 62)]  # noqa: E731
        assert wait_until(lambda: mouse.self_filtered_count > before or ours())
        assert all(r.timestamp / 1000 - moved_at >= 0.5 for r in ours())
    else:
        assert wait_until(lambda: any((r.x, r.y) == (61, 62) for r in records))


def test_x11_is_accepted_by_every_entry_point(display):
    makers = [lambda: KeySubject("X11", INTERVAL), lambda: MouseSubject("x11", INTERVAL),
              lambda: from_keyboard("x11", INTERVAL)[1], lambda: from_mouse("x11", INTERVAL)[1]]
    for make in makers:
        made = make()
        try:
            assert made.backend_name == "x11" and made.is_running
        finally:
            made.stop()
        assert made.backend_name == "x11" and not made.is_running
    # Every other name keeps the polling stubs.
    assert KeyboardDispatcher("auto").backend_name == "polling"


def test_tap_hotkey_and_clicks_reach_the_server(running):
    keyboard, records = running(KeyboardDispatcher, False)
    keyboard.hotkey(["Shift", "C"])
    keyboard.tap("Enter")
    mouse = MouseDispatcher("x11")
    mouse.double_click("left")
    mouse.scroll(-240)
    mouse.drag(5, 6, 40, 30)
    assert mouse_location() == (40, 30)
    with pytest.raises(ValueError, match="Unknown button: wheel"):
        mouse.click("wheel")
    with pytest.raises(ValueError, match="Unknown key: NoSuchKey"):
        keyboard.press("NoSuchKey")
    with pytest.raises(ValueError, match="No X11 key for: VK_0x07"):
        keyboard.press("VK_0x07")


# Without a usable X server -----------------------------------------------------------

@pytest.mark.parametrize("cls, name", [(KeyboardDispatcher, "KeyboardDispatcher"),
                                       (MouseDispatcher, "MouseDispatcher")])
def test_no_display_falls_back_to_polling(cls, name, monkeypatch, capfd):
    monkeypatch.setenv("DISPLAY", "/tmp/tidewire-no-such-dir/x:0")
    dispatcher = cls("x11", 10.0)
    assert dispatcher.backend_name == "x11"
    dispatcher.start()
    try:
        assert dispatcher.is_running and dispatcher.backend_name == "polling"
        assert dispatcher.error_count == 1
        err = capfd.readouterr().err
        assert err == (f"[{name}] backend.start() failed: cannot open X display "
                       f"\"/tmp/tidewire-no-such-dir/x:0\", falling back to polling\n")
        # After the fallback the actions are the stubs again; they write their line
        # before they return.
        if cls is KeyboardDispatcher:
            dispatcher.press("A")
            expected = "[keyboard_mouse] press_key: 仅在 Windows 下支持，跳过 key_code=65\n"
        else:
            dispatcher.click("left")
            expected = "[keyboard_mouse] click: 仅在 Windows 下支持，跳过 button=left\n"
    finally:
        dispatcher.stop()
    # Read only once the polling thread has ended: capfd rewinds the file that fd 1
    # shares with that thread, so a stub line it writes during a read lands on top
    # of the lines already there.
    assert expected in capfd.readouterr().out


def test_actions_without_display_raise(monkeypatch):
    monkeypatch.setenv("DISPLAY", "/tmp/tidewire-no-such-dir/x:0")
    with pytest.raises(RuntimeError, match="X11 input injection failed: cannot open X display"):
        KeyboardDispatcher("x11").press("A")


def test_missing_library_falls_back(tmp_path):
    # A file that is not a library stands first in the search path.
    (tmp_path / "libX11.so.6").write_bytes(b"not a library")
    env = dict(os.environ, LD_LIBRARY_PATH=str(tmp_path), DISPLAY=":0",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import tidewire
        d = tidewire.KeyboardDispatcher("x11", 1000.0)
        d.start()
        seen = (d.backend_name, d.error_count, d.is_running)
        d.stop()  # the stub lines end with the polling thread
        print(*seen)
    """)], capture_output=True, text=True, timeout=30, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("[KeyboardDispatcher] backend.start() failed: cannot load "
                                  "libX11.so.6: ")
    assert done.stderr.endswith(", falling back to polling\n")
    assert done.stdout.splitlines()[-1] == "polling 1 True"


def test_server_without_xtest_falls_back(monkeypatch, capfd):
    proc, display = start_xvfb("-extension", "XTEST")
    try:
        monkeypatch.setenv("DISPLAY", display)
        dispatcher = MouseDispatcher("x11", 10.0)
        dispatcher.start()
        dispatcher.stop()
        assert dispatcher.backend_name == "polling" and dispatcher.error_count == 1
        assert "failed: the X server has no XTEST extension, falling back" in capfd.readouterr().err
    finally:
        stop_server(proc)


def test_killed_server_stops_the_backends_and_the_process_goes_on(monkeypatch, capfd):
    proc, display = start_xvfb()
    monkeypatch.setenv("DISPLAY", display)
    keyboard = KeyboardDispatcher("x11", INTERVAL)
    mouse = MouseDispatcher("x11", INTERVAL)
    try:
        keyboard.start()
        mouse.start()
        keyboard.press("A")  # the actions' own connection, lost as well
        assert keyboard.is_running and mouse.is_running
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for d in (keyboard, mouse):
            assert wait_until(lambda: not d.is_running), d
            assert d.error_count == 1 and d.backend_name == "x11"
        with pytest.raises(RuntimeError, match="X11 input injection failed"):
            keyboard.release("A")
        # A new start finds no display and falls back.
        keyboard.start()
        assert keyboard.is_running and keyboard.backend_name == "polling"
        assert keyboard.error_count == 2
    finally:
        keyboard.stop()
        mouse.stop()
        stop_server(proc)
