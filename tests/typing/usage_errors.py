"""Misuse the type checker must report: each marked line gives exactly the error
code in its marker, and no other line gives any."""
from tidewire import (
    ClipData,
    FolderObserver,
    write_to_clipboard,
    FileChangeType,
    FileData,
    FileDispatcher,
    FileSubject,
    KeyboardDispatcher,
    KeyModifier,
    MouseData,
    MouseEventType,
    Observable,
    ThreadPoolScheduler,
    write_to_keyboard,
    PublishSubject,
    to_async_iterator,
)
from brooklet import PyObservable

Observable.range("0", 3)  # error: arg-type
Observable.from_iter((1, 2))  # error: arg-type
Observable.of(1).subscribe(5)  # error: arg-type
Observable.range(0, 3).filter(lambda v: v % 2)  # error: arg-type, return-value
Observable.of(1).map(lambda v: v + "a")  # error: operator
Observable.of(1).take("2")  # error: arg-type
FileDispatcher(paths=["/tmp"], interval="fast")  # error: arg-type
FileData("p", size="12")  # error: arg-type
FileData("p").path = "q"  # error: misc
FileChangeType(1) < FileChangeType(2)  # error: operator
KeyboardDispatcher().press(65)  # error: arg-type
MouseData(1, 2, MouseEventType.SCROLL)  # error: arg-type
1 | KeyModifier.SHIFT  # error: operator
ThreadPoolScheduler()  # error: call-arg
write_to_keyboard(42)  # error: arg-type
PyObservable.of(1).collect().upper()  # error: attr-defined
ClipData("x").content = 5  # error: assignment
ClipData("x", change_type=0)  # error: arg-type
FolderObserver().add_hook(1.5, print)  # error: arg-type
write_to_clipboard(object())  # error: arg-type
to_async_iterator(PublishSubject(), 3)  # error: call-overload
to_async_iterator(42)  # error: call-overload


async def misuse() -> None:
    async for record in FileSubject():
        record.nonexistent  # error: attr-defined


class Custom(Observable):  # error: misc
    pass
