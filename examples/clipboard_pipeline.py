"""A pipeline across two sources: new files in a temporary directory ->
filter -> map -> throttle_events -> write_to_clipboard, so the clipboard holds
the name of the latest new file. Needs an X display (run it under Xvfb or in a
desktop session). Ends by itself."""
import os
import subprocess
import sys
import tempfile
import time

from tidewire import ClipData, FileChangeType, Observable, from_clipboard, from_filesystem, write_to_clipboard

if not os.environ.get("DISPLAY"):
    sys.exit("clipboard pipeline: no X display; set DISPLAY (for example run it under xvfb-run)")

PASTE = "import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get(), end=''); r.destroy()"

clipboard = from_clipboard(auto_start=False)[1]  # only written to here: no polling needed

with tempfile.TemporaryDirectory() as folder:
    watcher = from_filesystem([folder], change_types=[FileChangeType.CREATED])[0]
    new_files = (
        Observable.from_subscribe_fn(watcher.subscribe)
        .filter(lambda fd: not fd.is_directory)
        # Records are new objects every time and throttle_events tells values
        # apart by identity, so throttle the interned name instead.
        .map(lambda fd: sys.intern(os.path.basename(fd.path)))
        .throttle_events(1.0)
        .map(lambda name: f"new file: {name}")
    )
    written: list[ClipData] = []
    # The sink runs on the file watcher's dispatch thread and writes through
    # the clipboard dispatcher; each write comes back as a ClipData.
    write_to_clipboard(clipboard, source="file-pipeline")(new_files).subscribe(written.append)

    for name in ("first.txt", "second.txt"):
        open(os.path.join(folder, name), "w").close()
    deadline = time.monotonic() + 5
    while len(written) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    watcher.stop()

for record in written:
    print(f"wrote {record.content!r} (source {record.metadata['_source']})")
pasted = subprocess.run([sys.executable, "-c", PASTE], capture_output=True, text=True, timeout=30).stdout
print("another program pastes:", repr(pasted))
