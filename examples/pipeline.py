"""A pipeline: file changes -> operators -> a sink that appends a line per
changed file to a log. Works in a temporary directory and ends by itself.

The whole chain runs on the file dispatcher's thread, one record at a time."""
import os
import sys
import tempfile
import time

from tidewire import FileChangeType, FileData, FileDispatcher, Observable, write_to_filesystem

with tempfile.TemporaryDirectory() as root:
    watched = os.path.join(root, "inbox")
    os.mkdir(watched)
    log_path = os.path.join(root, "changes.log")  # outside the watched tree

    dispatcher = FileDispatcher([watched], change_types=[FileChangeType.CREATED, FileChangeType.MODIFIED])
    # A dispatcher is not an Observable; from_subscribe_fn makes one of it.
    changes = Observable.from_subscribe_fn(dispatcher.subscribe)

    written: list[FileData] = []
    pipeline = (
        changes.filter(lambda fd: not fd.is_directory and fd.path.endswith(".txt"))
        # throttle_events tells values apart by identity, and every record is a
        # new object: map each to its interned path so that repeated changes to
        # one file within a second count as the same value.
        .map(lambda fd: sys.intern(fd.path))
        .throttle_events(1.0)
        .map(lambda path: (log_path, f"changed: {os.path.basename(path)}\n"))
    )
    write_to_filesystem(dispatcher, mode="append")(pipeline).subscribe(written.append)

    dispatcher.start()
    for name in ("a.txt", "b.txt", "a.txt", "skip.bin"):
        with open(os.path.join(watched, name), "w") as f:
            f.write("data")

    deadline = time.monotonic() + 5
    while len(written) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    dispatcher.stop()

    with open(log_path) as f:
        print(f.read(), end="")
    print("sink records:", [(str(FileChangeType(r.change_type)), r.size) for r in written])
