"""Watching files: FileSubject with a FileObserver that routes records by kind,
then the polling backend through from_filesystem. Works in a temporary
directory and ends by itself."""
import os
import tempfile
import threading
import time

from tidewire import FileChangeType, FileData, FileObserver, FileSubject, from_filesystem


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)


def describe(fd: FileData) -> str:
    name = os.path.basename(fd.path)
    if fd.old_path:
        name = f"{os.path.basename(fd.old_path)} -> {name}"
    kind = str(FileChangeType(fd.change_type))
    return f"#{fd.sequence} {kind:<8} {name}{'/' if fd.is_directory else ''} size={fd.size}"


with tempfile.TemporaryDirectory() as folder:
    # inotify where the kernel offers it; records arrive on the dispatch thread.
    subject = FileSubject([folder])
    log: list[str] = []
    observer = FileObserver(
        on_created=lambda fd: log.append("created " + os.path.basename(fd.path)),
        on_renamed=lambda fd: log.append("renamed to " + os.path.basename(fd.path)),
        on_deleted=lambda fd: log.append("deleted " + os.path.basename(fd.path)),
        on_any=lambda fd: print("  ", describe(fd), "on", threading.current_thread().name),
    )
    handle = observer.subscribe(subject)
    print(f"watching {folder} with the {subject.backend_name} backend")

    path = os.path.join(folder, "report.txt")
    with open(path, "w") as f:
        f.write("draft")
    os.rename(path, os.path.join(folder, "final.txt"))
    os.mkdir(os.path.join(folder, "archive"))
    os.remove(os.path.join(folder, "final.txt"))
    wait_for(lambda: "deleted final.txt" in log)

    handle.dispose()  # this subscriber stops receiving
    subject.stop()  # the dispatcher's threads wind down within 200 ms
    print("observer log:", log)
    print("records delivered:", subject.dispatch_count)

    # Polling: rescans the tree every interval and compares modification times.
    # Only CREATED records are wanted here (change_types filters before a record
    # is built).
    dispatcher, _ = from_filesystem([folder], backend="polling", change_types=[FileChangeType.CREATED],
                                    interval=0.05)
    created: list[str] = []
    dispatcher.subscribe(lambda fd: created.append(os.path.basename(fd.path)))
    with open(os.path.join(folder, "archive", "old.txt"), "w") as f:
        f.write("x")
    wait_for(lambda: "old.txt" in created)
    dispatcher.stop()
    print(f"backend_name={dispatcher.backend_name!r} created:", created)
