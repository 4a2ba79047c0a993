"""Interpreter exit with keyboard and mouse sources still running."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from x11_support import start_xvfb, stop_server

# Registered before tidewire is imported, so it runs after tidewire's own exit
# hook (atexit runs last-registered first): nothing of ours may follow it.
PRELUDE = textwrap.dedent("""
    import atexit, os
    atexit.register(lambda: os.write(1, b"AFTER-HOOK\\n"))
    import time
    import tidewire
""")


def run_script(body, timeout=30, display=None):
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    return done, time.monotonic() - start


def assert_clean_exit(done, elapsed):
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert elapsed < 10
    lines = done.stdout.split("\n")
    assert lines[-1] == "", "the output ends with a whole line"
    assert lines[-2] == "AFTER-HOOK", "no line after the exit hook began"
    assert all(line.startswith("[keyboard_mouse] ") for line in lines[:-2])
    return lines[:-2]


@pytest.mark.parametrize("attempt", range(3))
def test_script_ending_with_running_subjects_exits_promptly(attempt):
    done, elapsed = run_script("""
        keys = tidewire.KeySubject()
        mice = tidewire.MouseSubject(interval=0.01)
        keys.subscribe(print)
        tidewire.MouseObserver(on_any=print).subscribe(mice)
        time.sleep(0.2)
    """)
    lines = assert_clean_exit(done, elapsed)
    assert any("get_async_key_state" in line for line in lines)
    assert any("get_cursor_pos" in line for line in lines)


def test_dropped_and_restarted_dispatchers_stop_at_exit():
    done, elapsed = run_script("""
        tidewire.KeyboardDispatcher(interval=0.01).start()   # dropped while running
        subject, d = tidewire.from_mouse(interval=float("inf"))
        k = tidewire.KeyboardDispatcher(interval=0.01)
        for _ in range(20):
            k.start()
            k.stop()
        k.start()
        time.sleep(0.05)
        k.press("A")
    """)
    lines = assert_clean_exit(done, elapsed)
    assert "[keyboard_mouse] press_key: 仅在 Windows 下支持，跳过 key_code=65" in lines


def test_exit_right_after_start():
    # The threads may not even have made a pass yet.
    done, elapsed = run_script("""
        tidewire.KeySubject(interval=0.01)
        tidewire.MouseSubject(interval=0.01)
    """)
    assert_clean_exit(done, elapsed)


@pytest.fixture(scope="module")
def xvfb_display():
    proc, display = start_xvfb()
    yield display
    stop_server(proc)


@pytest.mark.parametrize("attempt", range(3))
def test_x11_backends_running_at_exit(xvfb_display, attempt):
    # Capture threads, their X connections and a thread still injecting keys
    # when the script ends; the x11 backend writes nothing of its own.
    done, elapsed = run_script("""
        import threading
        seen = []
        keys = tidewire.KeySubject("x11", 0.01, False)
        keys.subscribe(seen.append)
        mice = tidewire.MouseSubject("x11", 0.01)
        tidewire.MouseObserver(on_any=seen.append).subscribe(mice)
        _, typist = tidewire.from_keyboard("x11", 0.01, False)
        typist.subscribe(seen.append)
        def keep_typing():
            while True:
                typist.press("Shift")
                time.sleep(0.015)
                typist.release("Shift")
                time.sleep(0.015)
        threading.Thread(target=keep_typing, daemon=True).start()
        deadline = time.monotonic() + 10
        while sum(type(r).__name__ == "KeyData" for r in seen) < 4 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert keys.backend_name == "x11" and typist.is_running, seen
        assert sum(type(r).__name__ == "KeyData" for r in seen) >= 4, seen
    """, display=xvfb_display)
    assert assert_clean_exit(done, elapsed) == []
