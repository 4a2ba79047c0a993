"""Shared fixtures of the clipboard tests: a stand-in tkinter module and a
private X server.

The system imports tkinter at each use, so a module placed in
sys.modules["tkinter"] receives every call; it records who called what, on
which thread, and can be told to fail at any step.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

from conftest import wait_until
from x11_support import start_xvfb


class FakeTkinter(types.ModuleType):
    """A tkinter with a clipboard of its own.

    `clipboard` is the text on it (None: nothing tkinter can deliver, so
    clipboard_get raises Tk's "doesn't exist" error); `fail` maps a step name
    to the exception it raises; `get_result` replaces what clipboard_get
    returns. clipboard_get records the type it was asked for.
    """

    _unset = object()

    def __init__(self):
        super().__init__("tkinter")
        self.calls = []  # (root number, step, args, thread ident)
        self.clipboard = None
        self.owner = None  # the root whose write is on the clipboard
        self.fail = {}
        self.get_result = self._unset
        self.broken = False  # winfo_exists reports the root gone
        self.targets = None  # what clipboard_get(type="TARGETS") returns, when set
        self.roots = []
        fake = self

        class TclError(Exception):
            pass

        self.TclError = TclError

        class Tk:
            def __init__(root):
                fake._step(None, "Tk")
                root.number = len(fake.roots)
                fake.roots.append(root)

            def withdraw(root):
                fake._step(root, "withdraw")

            def clipboard_get(root, **kw):
                if kw.get("type") == "TIMESTAMP":
                    fake._step(root, "clipboard_get:TIMESTAMP")
                    if fake.owner is not root:
                        raise TclError("CLIPBOARD selection doesn't exist")
                    return "0x%x" % id(root)
                target = kw.get("type", "STRING")
                fake._step(root, "clipboard_get", target)
                if target == "TARGETS" and fake.targets is not None:
                    return fake.targets
                if fake.get_result is not fake._unset:
                    return fake.get_result
                if fake.clipboard is None:
                    raise TclError(f"CLIPBOARD selection doesn't exist or form \"{target}\" not defined")
                return fake.clipboard

            def clipboard_clear(root):
                fake._step(root, "clipboard_clear")
                fake.owner, fake.clipboard = root, ""

            def clipboard_append(root, *args, **kw):
                fake._step(root, "clipboard_append", *args, **kw)
                fake.clipboard += args[0]

            def update(root):
                fake._step(root, "update")

            def destroy(root):
                fake._step(root, "destroy")
                root.destroyed = True

            def winfo_exists(root):
                fake._step(root, "winfo_exists")
                return 0 if getattr(root, "destroyed", False) or fake.broken else 1

        self.Tk = Tk

    def _step(self, root, name, *args, **kw):
        number = None if root is None else root.number
        self.calls.append((number, name, args, threading.get_ident()))
        if name in self.fail:
            raise self.fail[name]

    def outside_change(self, text):
        """Another program takes the clipboard."""
        self.owner, self.clipboard = None, text

    def steps(self, root):
        """The steps made on one root (None: the Tk() calls), leaving out the
        periodic pumping while a write is on the clipboard (ownership checks,
        and updates after each write's own one)."""
        out = []
        for number, name, args, _ in self.calls:
            if number != root or name == "clipboard_get:TIMESTAMP":
                continue
            if name == "update" and out and out[-1] == "update":
                continue
            out.append((name,) + args if args else name)
        return out

    def pumps(self, root):
        """How often the root was updated (its write's own update included)."""
        return sum(c[0] == root and c[1] == "update" for c in self.calls)

    def threads(self):
        return {c[3] for c in self.calls}


@pytest.fixture
def fake_tk(monkeypatch):
    fake = FakeTkinter()
    monkeypatch.setitem(sys.modules, "tkinter", fake)
    # No X display: what the fake cannot do is not looked for on a real one.
    monkeypatch.delenv("DISPLAY", raising=False)
    yield fake
    # Another program takes the clipboard, so the clipboard thread stops
    # pumping the root this fake left behind (the next call with another
    # tkinter module destroys it) before the next test starts.
    keeper = fake.owner
    fake.outside_change(None)
    if keeper is not None:
        checks = lambda: sum(c[1] == "clipboard_get:TIMESTAMP" for c in fake.calls)
        seen = checks()
        wait_until(lambda: checks() > seen, timeout=2)


# The server the xserver fixture shares. Each test module that imports the
# fixture gets a definition of its own, and pytest caches a session fixture
# per definition: without this, every such module would start a server of
# its own and point DISPLAY at it while clipboard state made on an earlier
# one (the clipboard thread's kept root, Tk's connection) still lives in the
# process.
_shared_server = {"users": 0}


@pytest.fixture(scope="session")
def xserver():
    """A private X server, one for the whole session; DISPLAY points at it
    for this process and its children."""
    if not shutil.which("xclip"):
        pytest.skip("xclip is not installed (apt-get install xvfb xclip)")
    shared = _shared_server
    if not shared["users"]:
        shared["proc"], shared["display"] = start_xvfb()
        shared["old"] = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = shared["display"]
    shared["users"] += 1
    yield shared["display"]
    shared["users"] -= 1
    if shared["users"]:
        return
    # Another program takes the clipboard first, so the root the clipboard
    # thread keeps for pasting is destroyed while the server is still there.
    xclip_in("")
    time.sleep(0.3)
    if shared["old"] is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = shared["old"]
    shared["proc"].terminate()
    shared["proc"].wait(timeout=10)


def xclip_out(timeout=1.0):
    """What another program pastes; fails if no answer comes within `timeout`."""
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                          timeout=timeout, check=True).stdout.decode()


def clipboard_owner():
    """The window that owns the clipboard on $DISPLAY (0 for none)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, "cannot open the test display"
    try:
        return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"CLIPBOARD", 0))
    finally:
        x11.XCloseDisplay(display)


def xclip_in(text):
    """Another program takes the clipboard with `text`."""
    before = clipboard_owner()
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), check=True,
                   timeout=5, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # xclip exits from a forked copy of itself whose request for the clipboard
    # may not have reached the server yet: until it does, the clipboard is the
    # earlier owner's, or nobody's.
    assert wait_until(lambda: clipboard_owner() != before, timeout=10), "xclip took no clipboard"
