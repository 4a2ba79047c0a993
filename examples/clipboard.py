"""The clipboard source and sink: watch the clipboard, write to it, and see a
change made by another program. Needs an X display (run it under Xvfb or in a
desktop session). Ends by itself."""
import os
import subprocess
import sys
import textwrap
import time

from tidewire import ClipData, ClipObserver, Observable, from_clipboard, write_to_clipboard

if not os.environ.get("DISPLAY"):
    sys.exit("clipboard example: no X display; set DISPLAY (for example run it under xvfb-run)")


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)


def other_program(code: str) -> str:
    """Runs tkinter code in a separate process: another program on the desktop."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, check=True, timeout=30).stdout


# Polls every 50 ms; records reach subscribers on the polling thread (changes
# found on the clipboard) or on the thread that writes (set_clipboard, sinks).
subject, clipboard = from_clipboard(interval=0.05, tags=["example"])
texts: list[str] = []
observer = ClipObserver(on_text=lambda r: texts.append(str(r.content)),
                        on_any=lambda r: print(f"  #{r.sequence} {r.change_type}: {r.content!r}"))
observer.subscribe(clipboard)  # through the dispatcher's subject

print("write:")
record = clipboard.set_clipboard("hello from tidewire")
# The poller reads our own text back and leaves it out of the stream.
wait_for(lambda: clipboard.self_filtered_count > 0)
print("another program pastes:", repr(other_program("""
    import tkinter
    root = tkinter.Tk(); root.withdraw(); print(root.clipboard_get(), end=""); root.destroy()
""")))

print("another program copies:")
other_program("""
    import tkinter
    root = tkinter.Tk(); root.withdraw()
    root.clipboard_clear(); root.clipboard_append("copied elsewhere"); root.update()
    root.after(1500, root.destroy); root.mainloop()   # serve paste requests for a while
""")
wait_for(lambda: "copied elsewhere" in texts)

# Bytes are recorded and passed on but never put on the clipboard (text only).
print("sink:")
sink = write_to_clipboard(clipboard, source="pipeline")
sink(Observable.from_iter(["from a stream", b"\x89PNG"])).subscribe(lambda r: None)

observer.unsubscribe()
clipboard.stop()
print("records:", clipboard.dispatch_count, "own writes filtered:", clipboard.self_filtered_count > 0,
      "repeats skipped:", clipboard.duplicate_count)
assert isinstance(record, ClipData)
