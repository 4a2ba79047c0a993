"""Watching folders: a FolderSubject with a FolderObserver and hooks, polling
through from_foldersystem, and the folder sink. Only directories are reported.
Works in a temporary directory and ends by itself."""
import os
import tempfile
import time

from tidewire import FolderChangeType, FolderData, FolderObserver, FolderSubject, Observable, from_foldersystem, write_to_foldersystem


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)


def name(fd: FolderData) -> str:
    return str(FolderChangeType(fd.change_type)) + " " + os.path.basename(fd.path)


with tempfile.TemporaryDirectory() as root:
    log: list[str] = []
    observer = FolderObserver(
        on_created=lambda fd: log.append(name(fd)),
        on_deleted=lambda fd: log.append(name(fd)),
        on_error=lambda exc: print("a callback failed:", exc),
    )
    # Hooks are extra callbacks per kind, by number or by name.
    observer.add_hook("renamed", lambda fd: log.append(f"RENAMED {os.path.basename(fd.old_path or '?')} -> "
                                                       f"{os.path.basename(fd.path)}"))

    # auto_start=False: the with block starts the dispatcher and stops it at the end.
    with FolderSubject([root], auto_start=False) as subject:
        observer.subscribe(subject)
        print(f"watching {root} with the {subject.backend_name} backend")
        os.mkdir(os.path.join(root, "drafts"))
        open(os.path.join(root, "drafts", "note.txt"), "w").close()  # a file: no folder record
        os.rename(os.path.join(root, "drafts"), os.path.join(root, "final"))
        os.remove(os.path.join(root, "final", "note.txt"))
        os.rmdir(os.path.join(root, "final"))
        wait_for(lambda: "DELETED final" in log)
    observer.unsubscribe()  # disposes the subscriptions it made
    print("native:", log)

    # Polling compares folder modification times, so a file created in a folder
    # shows as CONTENT for that folder.
    polled, _ = from_foldersystem([root], backend="polling", interval=0.05)
    seen: list[str] = []
    polled.subscribe(lambda fd: seen.append(name(fd)))
    os.mkdir(os.path.join(root, "inbox"))
    wait_for(lambda: "CREATED inbox" in seen)
    open(os.path.join(root, "inbox", "mail.txt"), "w").close()
    wait_for(lambda: "CONTENT inbox" in seen)
    polled.stop()
    print("polling:", sorted(set(seen)))

    # The sink creates the folder each value names (parents too) and passes on
    # a FolderData; mode "delete" removes folders instead.
    paths = [os.path.join(root, "out", "2024"), os.path.join(root, "out", "2025")]
    made: list[str] = []
    write_to_foldersystem(mode="create")(Observable.from_iter(paths)).subscribe(lambda fd: made.append(name(fd)))
    print("sink:", made, sorted(os.listdir(os.path.join(root, "out"))))
