"""Streams in asyncio code: `async for` over a FileSubject watching a temporary
folder, records printed as they arrive; stopping the subject ends the loop.
Then a PublishSubject fed by a thread of its own, with a bounded iterator.
Ends by itself."""
import asyncio
import os
import tempfile
import threading

from tidewire import FileChangeType, FileData, FileSubject, PublishSubject, to_async_iterator


def describe(record: FileData) -> str:
    return f"{FileChangeType(record.change_type)} {os.path.basename(record.path)}"


async def make_changes(root: str) -> None:
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(root, name), "w") as f:
            f.write(name)
        await asyncio.sleep(0.05)
    os.remove(os.path.join(root, "a.txt"))


async def watch_folder() -> None:
    with tempfile.TemporaryDirectory() as root:
        subject = FileSubject([root])
        changes = asyncio.create_task(make_changes(root))
        # Records arrive on the watcher's thread; the loop gets them in order,
        # without a thread of its own or a queue written by hand.
        async for record in subject:
            print("record:", describe(record))
            if record.change_type == FileChangeType.DELETED:
                subject.stop()  # the loop ends after what was delivered before
        await changes
        print("watching ended")


async def from_a_thread() -> None:
    readings: PublishSubject[int] = PublishSubject()
    # maxsize=3: a slow consumer sees the newest three values; the rest are
    # counted in `dropped`, never queued without bound.
    latest = to_async_iterator(readings, maxsize=3)

    def sensor() -> None:
        for value in range(10):
            readings.on_next(value)
        readings.on_completed()  # ends the iteration

    thread = threading.Thread(target=sensor)
    thread.start()
    thread.join()  # all ten delivered before the loop looks
    print("latest readings:", [v async for v in latest], "dropped:", latest.dropped)


async def main() -> None:
    await watch_folder()
    await from_a_thread()


asyncio.run(main())
