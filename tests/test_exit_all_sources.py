"""A script that ends with every source running at once exits cleanly:
files, folders, the clipboard (on a private X server), keyboard and mouse.

Each run starts every kind of source with subscribers doing Python work,
keeps files changing and records flowing until its last line, then simply
ends. It must exit with code 0 within 2 seconds of that line, write nothing
to standard error, and write nothing at all once the interpreter has begun
to finalize: a marker hook registered before tidewire is imported runs after
tidewire's own exit hook (atexit runs the last registered first), so no line
may follow it.
"""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from clipboard_fakes import xserver  # noqa: F401  (fixture)
from conftest import SANITIZED

RUNS = 20
EXIT_WITHIN = 2.0  # seconds from the script's last line to the process's end

SCRIPT = textwrap.dedent("""
    import atexit, os, sys, threading, time
    atexit.register(lambda: os.write(1, b"FINALIZING\\n"))
    import tidewire

    ROOT = sys.argv[1]
    received = []
    def slow(record):
        received.append(record)
        time.sleep(0.0002)  # gives the interpreter lock away mid-delivery

    running = []
    # File changes, native and polling, through dispatchers and subjects.
    for backend in ("auto", "polling"):
        d = tidewire.FileDispatcher([ROOT], backend=backend, interval=0.01)
        d.subscribe(slow)
        d.start()
        running.append(d)
    fs = tidewire.FileSubject([ROOT], interval=0.01)
    fs.subscribe(slow)
    source, _ = tidewire.from_filesystem([ROOT], interval=0.01)
    source.subscribe(slow)
    # Keyboard and mouse: subjects, sources and a dispatcher fed by a thread.
    keys = tidewire.KeySubject(interval=0.01)
    keys.subscribe(slow)
    mice = tidewire.MouseSubject(interval=0.01)
    tidewire.MouseObserver(on_any=slow).subscribe(mice)
    key_subject, key_dispatcher = tidewire.from_keyboard(interval=0.01)
    key_subject.subscribe(slow)
    mouse_subject, mouse_dispatcher = tidewire.from_mouse(interval=0.01)
    mouse_subject.subscribe(slow)
    # The same on the X server, with keys injected and seen (no self filter).
    x11_keys = tidewire.KeySubject("x11", 0.01, False)
    x11_keys.subscribe(slow)
    x11_mice, _ = tidewire.from_mouse("x11", 0.01)
    x11_mice.subscribe(slow)
    # Folders, native and polling.
    folders = tidewire.FolderDispatcher([ROOT], interval=0.01)
    folders.subscribe(slow)
    folders.start()
    folder_subject = tidewire.FolderSubject([ROOT], backend="polling", interval=0.01)
    folder_subject.subscribe(slow)
    folder_source, _ = tidewire.from_foldersystem([ROOT], interval=0.01)
    folder_source.subscribe(slow)
    # The clipboard: a subject, a source, and a write whose root is still
    # kept for other programs when the script ends.
    clip = tidewire.ClipSubject(interval=0.01)
    clip.subscribe(slow)
    clip_source, clip_dispatcher = tidewire.from_clipboard(interval=0.01)
    clip_source.subscribe(slow)
    clip.set_text("from the script")

    def keep_busy():
        i = 0
        while True:
            with open(os.path.join(ROOT, "f%d" % (i % 10)), "a") as f:
                f.write("x")
            folder = os.path.join(ROOT, "d%d" % (i % 5))
            if os.path.isdir(folder):
                os.rmdir(folder)
            else:
                os.mkdir(folder)
            key_dispatcher.subject.on_next(i)
            if i % 20 == 0:
                x11_keys.press("Shift")
            elif i % 20 == 10:
                x11_keys.release("Shift")
            if i % 20 == 0:
                try:
                    clip_dispatcher.set_clipboard("busy %d" % i)
                except RuntimeError:
                    pass  # "the clipboard cannot be used while the interpreter shuts down"
            i += 1
            time.sleep(0.001)
    threading.Thread(target=keep_busy, daemon=True).start()

    def flowing():
        kinds = {type(r).__name__ for r in received}
        return len(received) >= 50 and {"FileData", "FolderData", "ClipData", "KeyData"} <= kinds
    deadline = time.monotonic() + 10
    while not flowing() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert flowing(), (len(received), {type(r).__name__ for r in received})
    os.write(1, b"ENDING %.6f\\n" % time.time())
""")


def test_every_source_running_at_exit(tmp_path, xserver):
    script = SCRIPT
    env = dict(os.environ)  # DISPLAY names the private X server
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for run in range(RUNS):
        root = tmp_path / f"run{run}"
        root.mkdir()
        proc = subprocess.Popen([sys.executable, "-c", script, str(root)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            pytest.fail(f"run {run}: the script did not exit")
        ended = time.time()
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        assert proc.returncode == 0, f"run {run}: exit code {proc.returncode}\n{err[-3000:]}"
        assert err == "", f"run {run}: {err[-3000:]}"
        lines = out.split("\n")
        assert lines[-1] == "" and lines[-2] == "FINALIZING", \
            f"run {run}: output after finalization began: {lines[-4:]!r}"
        ending = [line for line in lines if line.startswith("ENDING ")]
        assert len(ending) == 1, f"run {run}: {out[-2000:]}"
        # The sanitizer's runtime adds its own work to the process's end.
        limit = EXIT_WITHIN * (5 if SANITIZED else 1)
        took = ended - float(ending[0].split()[1])
        assert took < limit, f"run {run}: exit took {took:.2f} s"
