"""Typed use of the four modules: the type checker must accept all of it with the
types asserted here, and it also runs (so the stubs promise nothing the runtime
refuses)."""
from __future__ import annotations

import asyncio
import tempfile
from typing import Any, assert_type

import brooklet
import tidewire_file_watcher
from tidewire import (
    BehaviorSubject,
    ChangeType,
    ClipData,
    ClipObserver,
    ClipSubject,
    FileChangeType,
    FileData,
    FileDispatcher,
    FileObserver,
    FileSubject,
    FolderData,
    FolderObserver,
    FolderSubject,
    KeyboardDispatcher,
    KeyData,
    KeyEventType,
    KeyModifier,
    KeyObserver,
    MouseData,
    MouseEventType,
    MouseObserver,
    Observable,
    PublishSubject,
    ReplaySubject,
    Subscription,
    SubscriptionHandle,
    ThreadPoolScheduler,
    from_clipboard,
    from_filesystem,
    from_foldersystem,
    write_to_clipboard,
    write_to_filesystem,
    write_to_foldersystem,
    to_async_iterator,
)

# Streams carry their value type through the operators.
doubled = Observable.range(0, 5).map(lambda v: v * 2).filter(lambda v: v > 2)
assert_type(doubled, "Observable[int]")
assert doubled.collect() == [4, 6, 8]
words = Observable.from_iter(["tide", "wire"])
assert_type(words.map(len).sum().collect(), list[int])
assert_type(words.scan(0, lambda total, w: total + len(w)).collect(), list[int])
assert_type(words.concat(Observable.of(1)).collect(), list[str | int])
assert_type(Observable.of(3).flat_map(lambda v: [v, v]).collect(), list[int])
assert_type(Observable.of(3).flat_map(lambda v: Observable.of(str(v))).collect(), list[str])
assert_type(words.count().collect(), list[int])
assert_type(words.all(lambda w: len(w) == 4).collect(), list[bool])
assert_type(words.event_rate(3), "Observable[float]")
assert words.start_with("a").take(2).collect() == ["a", "tide"]
handle = words.subscribe(print, on_error=print, on_completed=lambda: None)
assert_type(handle, Subscription)


def producer(observer: Any) -> None:
    observer(1)


assert Observable.from_subscribe_fn(producer).collect() == [1]

# Subjects: the value type comes from the constructor or an annotation.
behavior = BehaviorSubject(5)
assert_type(behavior.value(), int)
texts: PublishSubject[str] = PublishSubject()
texts.subscribe(lambda s: print(s.upper()))
texts.on_next("hello")
replay: ReplaySubject[float] = ReplaySubject(2)
replay.on_next(1.5)
assert_type(ThreadPoolScheduler(4).get_num_threads(), int)

# File watcher records and the same classes under the second module name.
record = FileData("/tmp/x", change_type=FileChangeType.CREATED, size=12, tags=["t"])
assert_type(record.size, int | None)
assert_type(record.metadata, dict[str, str])
assert FileData.from_json(record.to_json()).sequence == record.sequence
assert tidewire_file_watcher.FileData is FileData
assert int(FileChangeType(3)) == FileChangeType.RENAMED

with tempfile.TemporaryDirectory() as folder:
    dispatcher = FileDispatcher([folder], change_types=[FileChangeType.CREATED], interval=0.1)
    observer = FileObserver(on_created=lambda fd: print(fd.path), on_any=lambda fd: None)
    assert_type(observer.subscribe(dispatcher), SubscriptionHandle)
    assert_type(observer.subscribe(Observable.of(record)), Subscription)
    sink = write_to_filesystem(dispatcher, mode="append")
    assert_type(sink(Observable.of((folder + "/out.txt", "hi"))).subscribe(print), Subscription)
    source, same = from_filesystem([folder])
    assert_type(source, FileDispatcher)
    source.stop()

# Folder watcher.
with tempfile.TemporaryDirectory() as folder:
    folders, _ = from_foldersystem([folder], backend="polling", auto_start=False)
    assert_type(folders.pipe(()), FolderSubject)

    def running(subject: FolderSubject) -> bool:
        return subject.is_running

    assert_type(folders.pipe((running,)), bool)
    assert folders.pipe((running,)) is False
    hooked = FolderObserver(on_error=lambda exc: print(exc))
    hooked.add_hook("created", lambda fd: print(fd.path))
    assert_type(hooked.remove_hook(0, print), bool)
    made = write_to_foldersystem(mode="create")(Observable.of(folder + "/new")).subscribe(print)
    assert_type(made, Subscription)
    assert_type(FolderData("x").file_count, int | None)

# Clipboard records and the dispatcher, never started and never written as
# text here (that needs an X display).
clip = ClipData(b"\x00\xff", change_type=ChangeType.from_name("image"), metadata={"k": 1})
assert_type(clip.content, str | list[int] | None)
assert clip.content == [0, 255]
clip.content = "text"
clip.content = bytearray(b"x")
assert_type(clip.change_type.value, int)
clip_subject, clip_dispatcher = from_clipboard(auto_start=False, tags=["t"])
assert_type(clip_subject, "PublishSubject[ClipData]")
assert_type(ClipObserver(on_image=lambda r: print(r.content)).subscribe(clip_dispatcher), Subscription)
recorded = clip_dispatcher.set_clipboard(b"bytes are only recorded", source="example")
assert_type(recorded, ClipData)
assert recorded.metadata["_source"] == "example"
clip_sink = write_to_clipboard(ClipSubject(auto_start=False))
assert_type(clip_sink(Observable.of(b"raw")), "Observable[ClipData]")

# Keyboard and mouse records; the dispatchers are not started here.
key = KeyData(65, event_type=KeyEventType.KEY_UP)
assert_type(key.event_type, KeyEventType)
assert_type(key.timestamp, int)
assert_type(KeyModifier.SHIFT | KeyModifier.CTRL, int)
mouse = MouseData(1, 2, int(MouseEventType.SCROLL), delta=-3)
assert_type(mouse.event_type, int)
keyboard = KeyboardDispatcher(filter_self=False)
assert_type(keyboard.parse_key("Enter"), int | None)
assert_type(keyboard.subject, "PublishSubject[KeyData]")
assert_type(KeyObserver(on_press=lambda e: print(e.key_name)).subscribe(keyboard), Subscription)
assert_type(KeyboardDispatcher(backend="x11").unmapped_key_count, int)
MouseObserver(on_click=lambda m: print(m.x, m.y))(mouse)

# brooklet
assert_type(brooklet.PyObservable.range(0, 3).map(str).collect(), list[str])
assert brooklet.PyObservable.from_iter([1, 2, 3]).reduce(0, lambda a, v: a + v).collect() == [6]

# asyncio: async for over streams, and to_async_iterator.
async def iterate() -> None:
    async for n in Observable.range(0, 3).map(str):
        assert_type(n, str)
    numbers: PublishSubject[int] = PublishSubject()
    it = to_async_iterator(numbers, maxsize=2)
    assert_type(it.dropped, int)
    numbers.on_next(1)
    numbers.on_completed()
    assert [v async for v in it] == [1]
    assert_type(to_async_iterator(ClipSubject(auto_start=False).dispatcher).dropped, int)
    with tempfile.TemporaryDirectory() as root:
        files = FileSubject([root])
        records = files.__aiter__()
        files.stop()
        async for record in records:
            assert_type(record, FileData)
    await it.aclose()


asyncio.run(iterate())
