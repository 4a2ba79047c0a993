# Type stubs for the tidewire extension module.
#
# Streams are generic in the type of value they carry: Observable[int] is a
# stream of ints. At run time the classes are not subscriptable, so write
# annotations such as Observable[int] under `from __future__ import annotations`
# or in quotes. A bare Observable means Observable[Any].
#
# Everything here is final: none of the classes can be subclassed.

from collections.abc import AsyncIterator, Awaitable, Callable, Iterable, Sequence
from types import GenericAlias, TracebackType
from typing import Any, ClassVar, Final, Generic, Literal, Protocol, final, overload

from typing_extensions import Self, TypeVar

__all__ = [
    "Subscription",
    "Observable",
    "PublishSubject",
    "BehaviorSubject",
    "ReplaySubject",
    "CurrentThreadScheduler",
    "ThreadPoolScheduler",
    "AsyncScheduler",
    "ImmediateScheduler",
    "FileChangeType",
    "FileData",
    "FileDispatcher",
    "FileSubject",
    "FileObserver",
    "SubscriptionHandle",
    "from_filesystem",
    "write_to_filesystem",
    "ChangeType",
    "ClipData",
    "ClipboardDispatcher",
    "ClipObserver",
    "ClipSubject",
    "_WriteToClipboardOperator",
    "_WriteToClipboardSubscribeFn",
    "_ValueWriter",
    "from_clipboard",
    "write_to_clipboard",
    "KeyEventType",
    "MouseEventType",
    "KeyModifier",
    "KeyData",
    "MouseData",
    "KeyboardDispatcher",
    "MouseDispatcher",
    "KeySubject",
    "MouseSubject",
    "KeyObserver",
    "MouseObserver",
    "_WriteKeyboardOperator",
    "_WriteKeyboardObservable",
    "_WriteKeyboardHandler",
    "_WriteMouseOperator",
    "_WriteMouseObservable",
    "_WriteMouseHandler",
    "from_keyboard",
    "from_mouse",
    "write_to_keyboard",
    "write_to_mouse",
    "FolderChangeType",
    "FolderData",
    "FolderDispatcher",
    "FolderSubscriptionHandle",
    "FolderSubject",
    "FolderObserver",
    "from_foldersystem",
    "write_to_foldersystem",
    "to_async_iterator",
]

_T = TypeVar("_T", default=Any)
_T_co = TypeVar("_T_co", covariant=True, default=Any)
_T_contra = TypeVar("_T_contra", contravariant=True)
_U = TypeVar("_U")
_R = TypeVar("_R")
_A = TypeVar("_A")
_B = TypeVar("_B")
_R_co = TypeVar("_R_co", covariant=True, default=Any)

# --- protocols ---------------------------------------------------------------

class _Subscribable(Protocol[_T_co]):
    """Anything with subscribe(callable) that delivers values of type _T_co:
    Observable, the subjects, the dispatchers and the sinks' outputs."""

    def subscribe(self, on_next: Callable[[_T_co], object], /) -> object: ...

class _Source(Protocol[_R_co]):
    """A source a sink can be applied to; _R_co is what its subscribe returns."""

    def subscribe(self, on_next: Callable[[Any], object], /) -> _R_co: ...

class _Disposable(Protocol):
    def dispose(self) -> object: ...

_Observer = Callable[[_T], object]
_ErrorCallback = Callable[..., object] | None
_CompletedCallback = Callable[..., object] | None

# --- reactive core -------------------------------------------------------------

@final
class Subscription:
    """A disposable handle returned by subscribe calls."""

    def __new__(cls) -> Self: ...
    def dispose(self) -> None:
        """Marks the handle disposed; runs its dispose action once."""
    def is_disposed(self) -> bool: ...

@final
class Observable(Generic[_T_co]):
    """A synchronous, cold stream of values of type _T_co.

    Observables come from the static creation methods and from operators; the
    class has no constructor. Values are delivered by calling the observer with
    one argument, on the thread that produces them. There is no error channel
    and no completion signal: on_error and on_completed are accepted and never
    called.
    """
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

    def subscribe(
        self,
        on_next: _Observer[_T_co],
        on_error: _ErrorCallback = None,
        on_completed: _CompletedCallback = None,
    ) -> Subscription: ...
    def run(self) -> Observable[_T_co]:
        """Subscribes once with no observer (for the side effects) and returns
        an Observable over the same chain."""
    @staticmethod
    def from_subscribe_fn(fn_obj: Callable[[Callable[[_U], None]], object]) -> Observable[_U]:
        """An Observable whose subscription calls fn_obj(observer)."""
    def __aiter__(self) -> AsyncIterator[_T_co]:
        """Subscribes and iterates what arrives, from any thread. Ends when the
        subscribe call has returned and everything was consumed, or, for a
        chain over a hot source, when that source stops."""

    # creation
    @staticmethod
    def of(value: _U) -> Observable[_U]: ...
    @staticmethod
    def from_iter(values: list[_U]) -> Observable[_U]:
        """Emits a snapshot of the list's items (a list only: not a tuple or
        generator)."""
    @staticmethod
    def range(start: int, count: int) -> Observable[int]: ...
    @staticmethod
    def empty() -> Observable[Any]: ...
    @staticmethod
    def never() -> Observable[Any]: ...
    @staticmethod
    def repeat(value: _U, count: int) -> Observable[_U]: ...

    # transformation and combination
    def map(self, mapper: Callable[[_T_co], _U]) -> Observable[_U]: ...
    def filter(self, predicate: Callable[[_T_co], bool]) -> Observable[_T_co]:
        """Keeps values for which predicate returns True (only the True object
        passes: 1 or a non-empty list do not)."""
    def flat_map(self, mapper: Callable[[_T_co], _Subscribable[_U] | Iterable[_U]]) -> Observable[_U]: ...
    def scan(self, initial: _U, scanner: Callable[[_U, _T_co], _U]) -> Observable[_U]: ...
    def take(self, n: int) -> Observable[_T_co]: ...
    def skip(self, n: int) -> Observable[_T_co]: ...
    def start_with(self, *values: _U) -> Observable[_T_co | _U]: ...
    def do_on_next(self, action: Callable[[_T_co], object]) -> Observable[_T_co]: ...
    def debug(self, name: str | None = None) -> Observable[_T_co]: ...
    def default_if_empty(self, default: _U) -> Observable[_T_co | _U]: ...
    def concat(self, other: _Subscribable[_U]) -> Observable[_T_co | _U]: ...
    def merge(self, other: _Subscribable[_U]) -> Observable[_T_co | _U]: ...

    # aggregation (the result is delivered when the upstream's subscribe returns)
    def count(self) -> Observable[int]: ...
    def sum(self) -> Observable[_T_co | int]:
        """Folds with the accumulator's __add__; an empty stream gives 0."""
    def reduce(self, initial: _U, reducer: Callable[[_U, _T_co], _U]) -> Observable[_U]: ...
    def all(self, predicate: Callable[[_T_co], bool]) -> Observable[bool]: ...
    def contains(self, target: object) -> Observable[bool]:
        """A callable target is used as a predicate; otherwise equality."""
    def first(self) -> Observable[_T_co]: ...
    def last(self) -> Observable[_T_co]: ...
    def collect(self) -> list[_T_co]: ...

    # event streams
    def event_rate(self, window_size: int) -> Observable[float]: ...
    def throttle_events(self, duration: float, get_key: object = None) -> Observable[_T_co]: ...
    def filter_by_event_type(self, event_type: object) -> Observable[_T_co]: ...

@final
class PublishSubject(Generic[_T]):
    """Multicasts each on_next value to the current subscribers, on the calling
    thread."""
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

    def __new__(cls) -> Self: ...
    def on_next(self, value: _T) -> None: ...
    def subscribe(
        self,
        on_next: _Observer[_T],
        on_error: _ErrorCallback = None,
        on_completed: _CompletedCallback = None,
    ) -> Subscription: ...
    def on_completed(self) -> None:
        """Removes every subscriber; the subject stays usable."""
    def __aiter__(self) -> AsyncIterator[_T]:
        """Subscribes and iterates the values that follow; ends at on_completed()."""

@final
class BehaviorSubject(Generic[_T]):
    """A PublishSubject that remembers its latest value and hands it to each new
    subscriber."""
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

    def __new__(cls, initial_value: _T) -> Self: ...
    def on_next(self, value: _T) -> None: ...
    def subscribe(
        self,
        on_next: _Observer[_T],
        on_error: _ErrorCallback = None,
        on_completed: _CompletedCallback = None,
    ) -> Subscription: ...
    def on_completed(self) -> None: ...
    def value(self) -> _T: ...
    def __aiter__(self) -> AsyncIterator[_T]: ...

@final
class ReplaySubject(Generic[_T]):
    """A PublishSubject that replays its last buffer_size values to each new
    subscriber."""
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

    def __new__(cls, buffer_size: int) -> Self: ...
    def on_next(self, value: _T) -> None: ...
    def subscribe(
        self,
        on_next: _Observer[_T],
        on_error: _ErrorCallback = None,
        on_completed: _CompletedCallback = None,
    ) -> Subscription: ...
    def on_completed(self) -> None: ...
    def __aiter__(self) -> AsyncIterator[_T]: ...

@final
class CurrentThreadScheduler:
    def __new__(cls) -> Self: ...
    def now(self) -> float:
        """Wall-clock time in milliseconds since the Unix epoch."""

@final
class ThreadPoolScheduler:
    def __new__(cls, num_threads: int) -> Self: ...
    def now(self) -> float: ...
    def get_num_threads(self) -> int: ...

@final
class AsyncScheduler:
    def __new__(cls) -> Self: ...
    def now(self) -> float: ...

@final
class ImmediateScheduler:
    def __new__(cls) -> Self: ...
    def now(self) -> float: ...

# --- file watcher ----------------------------------------------------------------

@final
class FileChangeType:
    """A file change kind. The class attributes are plain ints; instances compare
    equal to ints and are neither ordered nor hashable."""

    CREATED: Final = 0
    MODIFIED: Final = 1
    DELETED: Final = 2
    RENAMED: Final = 3
    MOVED_IN: Final = 4
    MOVED_OUT: Final = 5
    ACCESS: Final = 6
    ATTRIB: Final = 7
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: int) -> Self: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class FileData:
    """One change to a file or directory. Fields are read-only; tags and
    metadata return new containers on each read."""

    def __new__(
        cls,
        path: str,
        old_path: str | None = None,
        change_type: int = ...,
        is_directory: bool = False,
        size: int | None = None,
        timestamp: float | None = None,
        sequence: int | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, str] | None = None,
    ) -> Self: ...
    @staticmethod
    def now(
        path: str,
        old_path: str | None = None,
        change_type: int = ...,
        is_directory: bool = False,
        size: int | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, str] | None = None,
    ) -> FileData: ...
    @property
    def path(self) -> str: ...
    @property
    def old_path(self) -> str | None: ...
    @property
    def change_type(self) -> int: ...
    @property
    def is_directory(self) -> bool: ...
    @property
    def size(self) -> int | None: ...
    @property
    def timestamp(self) -> float:
        """Seconds since the Unix epoch."""
    @property
    def sequence(self) -> int: ...
    @property
    def tags(self) -> list[str]: ...
    @property
    def metadata(self) -> dict[str, str]: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_dict(dict: dict[str, Any]) -> FileData: ...
    @staticmethod
    def from_json(s: str) -> FileData: ...

@final
class SubscriptionHandle:
    """Returned by FileDispatcher.subscribe; dispose() removes the subscriber."""

    def dispose(self) -> None: ...
    def is_disposed(self) -> bool: ...

@final
class FileDispatcher:
    """Watches files and directory trees (inotify, or polling) and calls its
    subscribers with a FileData on its dispatch thread."""

    def __new__(
        cls,
        paths: Sequence[str] | None = None,
        backend: str = "auto",
        change_types: Sequence[int] | None = None,
        interval: float = 0.5,
    ) -> Self: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[FileData], object]) -> SubscriptionHandle: ...
    def add_path(self, path: str) -> None: ...
    def remove_path(self, path: str) -> None: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    @property
    def overflow_count(self) -> int:
        """Kernel queue overflows seen since construction. After each one the
        trees are rescanned and what changed meanwhile is reported as CREATED,
        DELETED or MODIFIED records whose metadata holds "origin": "resync"."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

@final
class FileSubject:
    """Creates and starts a FileDispatcher and forwards to it."""

    def __new__(
        cls,
        paths: Sequence[str] | None = None,
        backend: str = "auto",
        change_types: Sequence[int] | None = None,
        interval: float = 0.5,
    ) -> Self: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[FileData], object]) -> SubscriptionHandle: ...
    def __aiter__(self) -> AsyncIterator[FileData]:
        """Iterates the records that follow; ends at stop()."""
    def add_path(self, path: str) -> None: ...
    def remove_path(self, path: str) -> None: ...
    @property
    def dispatcher(self) -> FileDispatcher: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

_FileCallback = Callable[[FileData], object] | None

class _SubscribesFileData(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[FileData], object], /) -> _R_co: ...

@final
class FileObserver:
    """Routes each FileData to on_any, then to the callback for its kind."""

    def __new__(
        cls,
        on_created: _FileCallback = None,
        on_modified: _FileCallback = None,
        on_deleted: _FileCallback = None,
        on_renamed: _FileCallback = None,
        on_moved_in: _FileCallback = None,
        on_moved_out: _FileCallback = None,
        on_access: _FileCallback = None,
        on_attrib: _FileCallback = None,
        on_any: _FileCallback = None,
        on_error: Callable[[BaseException], object] | None = None,
    ) -> Self: ...
    def __call__(self, fd: FileData, /) -> None: ...
    def subscribe(self, observable: _SubscribesFileData[_R]) -> _R: ...
    def attach(self, subject: _SubscribesFileData[Any]) -> FileObserver: ...
    def unsubscribe(self) -> None:
        """Clears is_subscribed; the handle subscribe returned stays active."""
    @property
    def is_subscribed(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

# Not importable: the classes behind write_to_filesystem.
class _WriteToFsObservable(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[FileData], object]) -> _R_co: ...

class _WriteToFsOperator(Protocol):
    def __call__(self, source: _Source[_R]) -> _WriteToFsObservable[_R]: ...

def from_filesystem(
    paths: Sequence[str] | None = None,
    backend: str = "auto",
    change_types: Sequence[int] | None = None,
    interval: float = 0.5,
) -> tuple[FileDispatcher, FileDispatcher]:
    """Builds and starts a FileDispatcher; returns it twice."""

def write_to_filesystem(dispatcher: object, mode: str = "create") -> _WriteToFsOperator:
    """A sink operator: writes each value (a FileData, a dict with "path" and
    "content", a (path, content[, kind]) tuple or list, or a path str) to disk and
    passes on a new FileData. mode "append" appends; any other mode replaces."""

# --- clipboard ------------------------------------------------------------------------

# What ClipData and set_clipboard take as content: a str is text; bytes, a
# bytearray or a sequence of ints 0..255 are bytes.
_ClipContent = str | bytes | bytearray | Sequence[int] | None

@final
class ChangeType:
    """A clipboard change kind: TEXT 0, FILES 1, IMAGE 2, HTML 3, RTF 4, CLEAR 5,
    OTHER 6. No constructor: use from_name or from_value. Compares equal to its
    int value and hashes as it; not ordered."""

    @staticmethod
    def from_name(name: str) -> ChangeType:
        """Case-insensitive; an unknown name gives OTHER."""
    @staticmethod
    def from_value(v: int) -> ChangeType:
        """Values outside 0..6 give OTHER."""
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class ClipData:
    """One clipboard state, observed or written. content reads as None, a str,
    or for bytes a list of ints; metadata is the record's own dict."""

    def __new__(
        cls,
        content: _ClipContent = None,
        files: Sequence[str] | None = None,
        change_type: ChangeType | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
        timestamp: float | None = None,
        sequence: int | None = None,
    ) -> Self: ...
    @staticmethod
    def now(
        content: _ClipContent = None,
        files: Sequence[str] | None = None,
        change_type: ChangeType | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ClipData: ...
    @property
    def content(self) -> str | list[int] | None: ...
    @content.setter
    def content(self, value: _ClipContent) -> None: ...
    @property
    def files(self) -> list[str]: ...
    @property
    def tags(self) -> list[str]: ...
    @property
    def change_type(self) -> ChangeType: ...
    @property
    def metadata(self) -> dict[str, Any]: ...
    @property
    def timestamp(self) -> float:
        """Seconds since the Unix epoch."""
    @property
    def sequence(self) -> int: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_dict(data: dict[str, Any]) -> ClipData: ...
    @staticmethod
    def from_json(s: str) -> ClipData: ...

@final
class ClipboardDispatcher:
    """Polls the clipboard (text, through tkinter) on a background thread and
    emits a ClipData through its subject for each change, leaving out repeats
    and its own writes. Made by ClipSubject and from_clipboard."""

    @property
    def subject(self) -> PublishSubject[ClipData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def duplicate_count(self) -> int: ...
    @property
    def read_error_count(self) -> int:
        """Reads that found an owner but no text: it did not answer, refused,
        or sent what could not be read. They report nothing."""
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def try_dispatch_once(self) -> None:
        """One poll on the calling thread."""
    def set_clipboard(
        self,
        content: _ClipContent = None,
        files: Sequence[str] | None = None,
        change_type: ChangeType | None = None,
        *,
        source: str | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ClipData:
        """Writes a str to the clipboard (other content is only recorded) and
        emits the record."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]: ...

@final
class ClipSubject:
    """Creates a ClipboardDispatcher (started unless auto_start is False) and
    presents it as a subject."""

    def __new__(
        cls,
        interval: float = 0.2,
        backend: str = ...,
        change_types: object = None,
        tags: Sequence[str] | None = None,
        filter_self: bool = True,
        self_filter: object = None,
        self_source: str | None = None,
        auto_start: bool = True,
        on_change_data: Callable[[], object] | None = None,
    ) -> Self: ...
    @property
    def dispatcher(self) -> ClipboardDispatcher: ...
    @property
    def subject(self) -> PublishSubject[ClipData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def on_next(self, value: ClipData) -> None: ...
    def on_completed(self) -> None: ...
    def subscribe(self, observer: Callable[[ClipData], object]) -> Subscription: ...
    def __aiter__(self) -> AsyncIterator[ClipData]:
        """Iterates the records that follow; ends at stop() or on_completed()."""
    def set_clipboard(
        self,
        content: _ClipContent = None,
        files: Sequence[str] | None = None,
        change_type: ChangeType | None = None,
        *,
        source: str | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ClipData: ...
    def set_text(
        self, text: str, *, source: str | None = None, tags: Sequence[str] | None = None, metadata: dict[str, Any] | None = None
    ) -> ClipData: ...
    def __enter__(self) -> Self:
        """Returns the subject; starts nothing."""
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]:
        """Stops nothing."""

class _SubscribesClipData(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[ClipData], object], /) -> _R_co: ...

_ClipCallback = Callable[[ClipData], object] | None

@final
class ClipObserver:
    """Routes each record by kind: TEXT to on_text, FILES to on_files, IMAGE to
    on_image; then on_any for every record."""

    def __new__(
        cls,
        on_text: _ClipCallback = None,
        on_files: _ClipCallback = None,
        on_image: _ClipCallback = None,
        on_any: _ClipCallback = None,
    ) -> Self: ...
    def __call__(self, value: ClipData, /) -> None: ...
    @overload
    def subscribe(self, subject_or_observable: ClipboardDispatcher) -> Subscription: ...
    @overload
    def subscribe(self, subject_or_observable: _SubscribesClipData[_R]) -> _R: ...
    def unsubscribe(self) -> None:
        """Disposes every subscription this observer made."""

@final
class _ValueWriter:
    def __call__(self, value: object) -> None: ...

@final
class _WriteToClipboardSubscribeFn:
    def __call__(self, downstream: Callable[[ClipData], object]) -> Any: ...

@final
class _WriteToClipboardOperator:
    def __call__(self, upstream: _Subscribable[Any]) -> Observable[ClipData]: ...

def from_clipboard(
    *,
    interval: float = 0.2,
    backend: str = ...,
    on_change_data: Callable[[], object] | None = None,
    change_types: object = None,
    tags: Sequence[str] | None = None,
    auto_start: bool = True,
    filter_self: bool = True,
    self_source: str | None = None,
) -> tuple[PublishSubject[ClipData], ClipboardDispatcher]:
    """Creates a ClipboardDispatcher (started unless auto_start is False);
    returns its subject and the dispatcher."""

def write_to_clipboard(dispatcher: ClipboardDispatcher | ClipSubject, source: str | None = None) -> _WriteToClipboardOperator:
    """A sink operator: writes each value to the clipboard through the
    dispatcher (a str as text; bytes and other kinds are only recorded) and
    passes on the ClipData."""

# --- keyboard and mouse -----------------------------------------------------------

@final
class KeyEventType:
    KEY_DOWN: ClassVar[KeyEventType]
    KEY_UP: ClassVar[KeyEventType]
    KEY_HOLD: ClassVar[KeyEventType]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: int) -> Self: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class MouseEventType:
    MOVE: ClassVar[MouseEventType]
    LEFT_DOWN: ClassVar[MouseEventType]
    LEFT_UP: ClassVar[MouseEventType]
    RIGHT_DOWN: ClassVar[MouseEventType]
    RIGHT_UP: ClassVar[MouseEventType]
    MIDDLE_DOWN: ClassVar[MouseEventType]
    MIDDLE_UP: ClassVar[MouseEventType]
    SCROLL: ClassVar[MouseEventType]
    DRAG: ClassVar[MouseEventType]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: int) -> Self: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class KeyModifier:
    """Modifier flags; | and & with a KeyModifier or an int give a plain int."""

    NONE: ClassVar[KeyModifier]
    SHIFT: ClassVar[KeyModifier]
    CTRL: ClassVar[KeyModifier]
    ALT: ClassVar[KeyModifier]
    WIN: ClassVar[KeyModifier]
    CAPSLOCK: ClassVar[KeyModifier]
    LSHIFT: ClassVar[KeyModifier]
    RSHIFT: ClassVar[KeyModifier]
    LCTRL: ClassVar[KeyModifier]
    RCTRL: ClassVar[KeyModifier]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: int) -> Self: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __or__(self, value: KeyModifier | int, /) -> int: ...
    def __and__(self, value: KeyModifier | int, /) -> int: ...

@final
class KeyData:
    """One key event. timestamp is integer milliseconds since the Unix epoch."""

    def __new__(
        cls,
        key_code: int,
        key_name: str | None = None,
        is_press: bool = True,
        event_type: KeyEventType | None = None,
        modifiers: int = 0,
        timestamp: int | None = None,
        sequence: int | None = None,
        window_title: str | None = None,
    ) -> Self: ...
    @staticmethod
    def now(key_code: int, is_press: bool, modifiers: int | None = None, window_title: str | None = None) -> KeyData: ...
    @property
    def key_code(self) -> int: ...
    @property
    def key_name(self) -> str: ...
    @property
    def is_press(self) -> bool: ...
    @property
    def event_type(self) -> KeyEventType: ...
    @property
    def modifiers(self) -> int: ...
    @property
    def timestamp(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def window_title(self) -> str | None: ...
    def to_dict(self) -> dict[str, Any]: ...
    @staticmethod
    def from_dict(data: dict[str, Any]) -> KeyData: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(s: str) -> KeyData: ...
    def to_pickle(self) -> bytes:
        """使用 Python pickle 模块序列化为字节"""
    @staticmethod
    def from_pickle(data: bytes, trusted: bool = False) -> KeyData:
        """从 pickle 字节反序列化"""

@final
class MouseData:
    """One mouse event. event_type is a plain int (see MouseEventType);
    timestamp is integer milliseconds since the Unix epoch."""

    def __new__(
        cls,
        x: int,
        y: int,
        event_type: int,
        button: str | None = None,
        delta: int = 0,
        timestamp: int | None = None,
        sequence: int | None = None,
    ) -> Self: ...
    @staticmethod
    def now(x: int, y: int, event_type: int, button: str | None = None, delta: int = 0) -> MouseData: ...
    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...
    @property
    def event_type(self) -> int: ...
    @property
    def button(self) -> str: ...
    @property
    def delta(self) -> int: ...
    @property
    def timestamp(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    def to_dict(self) -> dict[str, Any]: ...
    @staticmethod
    def from_dict(data: dict[str, Any]) -> MouseData: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(s: str) -> MouseData: ...
    def to_pickle(self) -> bytes:
        """使用 Python pickle 模块序列化为字节"""
    @staticmethod
    def from_pickle(data: bytes, trusted: bool = False) -> MouseData:
        """从 pickle 字节反序列化"""

@final
class KeyboardDispatcher:
    """Delivers KeyData records through its subject, on its consumer thread.
    With backend="x11" (any case) keys are sampled from the X display named
    by $DISPLAY and the actions inject through XTEST; backend_name is then
    "x11", or "polling" after a start fell back because X was unusable.
    With any other backend nothing is captured or injected: the actions
    print a line each."""

    def __new__(
        cls,
        backend: str = "auto",
        interval: float = 0.05,
        filter_self: bool = True,
        self_filter: object = None,
        self_filter_cap: int = 32,
    ) -> Self: ...
    @property
    def subject(self) -> PublishSubject[KeyData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def unmapped_key_count(self) -> int:
        """Key presses the x11 backend skipped because their key has no
        code in the key table (0 for the other backends)."""
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[KeyData], object]) -> Subscription: ...
    def press(self, key: str) -> None: ...
    def release(self, key: str) -> None: ...
    def tap(self, key: str) -> None: ...
    def hotkey(self, keys: Sequence[str]) -> None: ...
    def type_text(self, text: str) -> None: ...
    def parse_key(self, key: str) -> int | None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]: ...

@final
class MouseDispatcher:
    """Delivers MouseData records through its subject, on its consumer thread.
    With backend="x11" (any case) the pointer is sampled from the X display
    named by $DISPLAY and the actions inject through XTEST (scroll wheel
    motion is injected but cannot be sampled). With any other backend nothing
    is captured or injected: the actions print a line each."""

    def __new__(
        cls,
        backend: str = "auto",
        interval: float = 0.05,
        filter_self: bool = True,
        self_filter: object = None,
        self_filter_cap: int = 32,
    ) -> Self: ...
    @property
    def subject(self) -> PublishSubject[MouseData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[MouseData], object]) -> Subscription: ...
    def click(self, button: str) -> None: ...
    def double_click(self, button: str) -> None: ...
    def scroll(self, delta: int) -> None: ...
    def move_to(self, x: int, y: int) -> None: ...
    def move_relative(self, dx: int, dy: int) -> None: ...
    def drag(self, from_x: int, from_y: int, to_x: int, to_y: int) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]: ...

@final
class KeySubject:
    """KeySubject：键盘事件主题，封装 KeyboardDispatcher"""

    def __new__(cls, backend: str = "auto", interval: float = 0.05, filter_self: bool = True) -> Self: ...
    @property
    def dispatcher(self) -> KeyboardDispatcher: ...
    @property
    def subject(self) -> PublishSubject[KeyData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, observer: Callable[[KeyData], object]) -> Subscription: ...
    def __aiter__(self) -> AsyncIterator[KeyData]:
        """Iterates the records that follow; ends at stop()."""
    def press(self, key: str) -> None: ...
    def release(self, key: str) -> None: ...
    def tap(self, key: str) -> None: ...
    def type_text(self, text: str) -> None: ...
    def hotkey(self, keys: Sequence[str]) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]: ...
    def __del__(self) -> None: ...

@final
class MouseSubject:
    """MouseSubject：鼠标事件主题，封装 MouseDispatcher"""

    def __new__(cls, backend: str = "auto", interval: float = 0.05, filter_self: bool = True) -> Self: ...
    @property
    def dispatcher(self) -> MouseDispatcher: ...
    @property
    def subject(self) -> PublishSubject[MouseData]: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def self_filtered_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, observer: Callable[[MouseData], object]) -> Subscription: ...
    def __aiter__(self) -> AsyncIterator[MouseData]:
        """Iterates the records that follow; ends at stop()."""
    def move_to(self, x: int, y: int) -> None: ...
    def move_relative(self, dx: int, dy: int) -> None: ...
    def click(self, button: str) -> None: ...
    def double_click(self, button: str) -> None: ...
    def scroll(self, delta: int) -> None: ...
    def drag(self, from_x: int, from_y: int, to_x: int, to_y: int) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]: ...
    def __del__(self) -> None: ...

class _SubscribesKeyData(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[KeyData], object], /) -> _R_co: ...

class _SubscribesMouseData(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[MouseData], object], /) -> _R_co: ...

_KeyCallback = Callable[[KeyData], object] | None
_MouseCallback = Callable[[MouseData], object] | None

@final
class KeyObserver:
    """Routes each KeyData to on_press or on_release (by is_press), then on_any."""

    def __new__(
        cls,
        on_press: _KeyCallback = None,
        on_release: _KeyCallback = None,
        on_hold: _KeyCallback = None,
        on_any: _KeyCallback = None,
        on_hotkey: Callable[[Any], object] | None = None,
        on_error: Callable[[Any], object] | None = None,
        on_completed: Callable[[None], object] | None = None,
    ) -> Self: ...
    def __call__(self, fd: KeyData, /) -> None: ...
    def subscribe(self, subject: _SubscribesKeyData[_R]) -> _R:
        """订阅主题（通常是 KeyboardDispatcher 或类似对象）"""
    def attach(self, subject: _SubscribesKeyData[Any]) -> KeyObserver:
        """链式订阅：订阅后返回 self"""
    def unsubscribe(self) -> None:
        """退订：释放订阅"""
    @property
    def is_subscribed(self) -> bool:
        """是否已订阅"""
    def __enter__(self) -> Self:
        """Context manager 入口"""
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]:
        """Context manager 出口"""

@final
class MouseObserver:
    """Routes each MouseData to the callback for its event_type, then on_any;
    on_click fires on a LEFT_UP within 2 pixels of the LEFT_DOWN."""

    def __new__(
        cls,
        on_move: _MouseCallback = None,
        on_left_down: _MouseCallback = None,
        on_left_up: _MouseCallback = None,
        on_right_down: _MouseCallback = None,
        on_right_up: _MouseCallback = None,
        on_middle_down: _MouseCallback = None,
        on_middle_up: _MouseCallback = None,
        on_scroll: _MouseCallback = None,
        on_drag: Callable[[Any], object] | None = None,
        on_click: _MouseCallback = None,
        on_any: _MouseCallback = None,
        on_error: Callable[[Any], object] | None = None,
        on_completed: Callable[[None], object] | None = None,
    ) -> Self: ...
    def __call__(self, md: MouseData, /) -> None: ...
    def subscribe(self, subject: _SubscribesMouseData[_R]) -> _R:
        """订阅主题"""
    def attach(self, subject: _SubscribesMouseData[Any]) -> MouseObserver:
        """链式订阅：订阅后返回 self"""
    def unsubscribe(self) -> None:
        """退订：释放订阅"""
    def _handle_drag_move(self, md: MouseData) -> None:
        """内部处理拖拽事件的回调"""
    @property
    def is_subscribed(self) -> bool:
        """是否已订阅"""
    def __enter__(self) -> Self:
        """Context manager 入口"""
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _exc_tb: TracebackType | None
    ) -> Literal[False]:
        """Context manager 出口"""

@final
class _WriteKeyboardHandler:
    """WriteKeyboardHandler：处理每个值，写入键盘事件后透传给下游"""

    def __call__(self, item: object, /) -> None: ...

@final
class _WriteKeyboardObservable(Generic[_R_co]):
    """WriteKeyboardObs：包装上游 Observable，实现 subscribe 方法"""

    def subscribe(self, on_next: Callable[[Any], object]) -> _R_co: ...

@final
class _WriteKeyboardOperator:
    """WriteKeyboardOp：键盘写入操作符，接收上游 Observable"""

    def __call__(self, source: _Source[_R], /) -> _WriteKeyboardObservable[_R]: ...

@final
class _WriteMouseHandler:
    """WriteMouseHandler：处理每个值，执行鼠标操作后透传给下游"""

    def __call__(self, item: object, /) -> None: ...

@final
class _WriteMouseObservable(Generic[_R_co]):
    """WriteMouseObs：包装上游 Observable，实现 subscribe 方法"""

    def subscribe(self, on_next: Callable[[Any], object]) -> _R_co: ...

@final
class _WriteMouseOperator:
    """WriteMouseOp：鼠标写入操作符，接收上游 Observable"""

    def __call__(self, source: _Source[_R], /) -> _WriteMouseObservable[_R]: ...

def from_keyboard(
    backend: str = "auto",
    interval: float = 0.05,
    filter_self: bool = True,
    auto_start: bool = True,
    self_filter: object = None,
) -> tuple[PublishSubject[KeyData], KeyboardDispatcher]:
    """从键盘创建设 Subject + Dispatcher 元组"""

def from_mouse(
    backend: str = "auto",
    interval: float = 0.05,
    filter_self: bool = True,
    auto_start: bool = True,
    self_filter: object = None,
) -> tuple[PublishSubject[MouseData], MouseDispatcher]:
    """从鼠标创建 Subject + Dispatcher 元组"""

def write_to_keyboard(dispatcher: KeyboardDispatcher | KeySubject) -> _WriteKeyboardOperator:
    """创建键盘写入操作符"""

def write_to_mouse(dispatcher: MouseDispatcher | MouseSubject) -> _WriteMouseOperator:
    """创建鼠标写入操作符"""

# --- folder watcher -----------------------------------------------------------------

@final
class FolderChangeType:
    """A folder change kind (numbered differently from FileChangeType). The
    class attributes are plain ints; instances compare equal to ints and are
    neither ordered nor hashable."""

    CREATED: Final = 0
    DELETED: Final = 1
    RENAMED: Final = 2
    MOVED_IN: Final = 3
    MOVED_OUT: Final = 4
    ATTRIB: Final = 5
    CONTENT: Final = 6
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: int) -> Self: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class FolderData:
    """One change to a folder. Fields are read-only; tags and metadata return
    new containers on each read. Records from a dispatcher carry no counts."""

    def __new__(
        cls,
        path: str,
        old_path: str | None = None,
        change_type: int = ...,
        file_count: int | None = None,
        child_folder_count: int | None = None,
        timestamp: float | None = None,
        sequence: int | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, str] | None = None,
    ) -> Self: ...
    @staticmethod
    def now(
        path: str,
        old_path: str | None = None,
        change_type: int = ...,
        file_count: int | None = None,
        child_folder_count: int | None = None,
        tags: Sequence[str] | None = None,
        metadata: dict[str, str] | None = None,
    ) -> FolderData: ...
    @property
    def path(self) -> str: ...
    @property
    def old_path(self) -> str | None: ...
    @property
    def change_type(self) -> int: ...
    @property
    def file_count(self) -> int | None: ...
    @property
    def child_folder_count(self) -> int | None: ...
    @property
    def timestamp(self) -> float:
        """Seconds since the Unix epoch."""
    @property
    def sequence(self) -> int: ...
    @property
    def tags(self) -> list[str]: ...
    @property
    def metadata(self) -> dict[str, str]: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_dict(dict: dict[str, Any]) -> FolderData: ...
    @staticmethod
    def from_json(s: str) -> FolderData: ...

@final
class FolderSubscriptionHandle:
    """Returned by FolderDispatcher.subscribe; dispose() removes the subscriber."""

    def dispose(self) -> None: ...
    def is_disposed(self) -> bool: ...

@final
class FolderDispatcher:
    """Watches directory trees for changes to folders (inotify, or polling) and
    calls its subscribers with a FolderData on its dispatch thread."""

    def __new__(
        cls,
        paths: Sequence[str] | None = None,
        backend: str = "auto",
        change_types: Sequence[int] | None = None,
        interval: float = 0.5,
    ) -> Self: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[FolderData], object]) -> FolderSubscriptionHandle: ...
    def add_path(self, path: str) -> None: ...
    def remove_path(self, path: str) -> None: ...
    @property
    def backend_name(self) -> str: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    @property
    def overflow_count(self) -> int:
        """Kernel queue overflows seen since construction. After each one the
        trees are rescanned and folders that appeared or vanished meanwhile are
        reported as CREATED or DELETED records whose metadata holds
        "origin": "resync"."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

@final
class FolderSubject:
    """Creates a FolderDispatcher (started unless auto_start is False) and
    forwards to it."""

    def __new__(
        cls,
        paths: Sequence[str] | None = None,
        backend: str = "auto",
        change_types: Sequence[int] | None = None,
        _tags: Sequence[str] | None = None,
        interval: float = 0.5,
        auto_start: bool = True,
    ) -> Self: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, on_next: Callable[[FolderData], object]) -> FolderSubscriptionHandle: ...
    def __aiter__(self) -> AsyncIterator[FolderData]:
        """Iterates the records that follow; ends at stop()."""
    def add_path(self, path: str) -> None: ...
    def remove_path(self, path: str) -> None: ...
    @overload
    def pipe(self, operators: tuple[()]) -> FolderSubject: ...
    @overload
    def pipe(self, operators: tuple[Callable[[FolderSubject], _A]]) -> _A: ...
    @overload
    def pipe(self, operators: tuple[Callable[[FolderSubject], _A], Callable[[_A], _B]]) -> _B: ...
    @overload
    def pipe(self, operators: tuple[Callable[[Any], Any], ...]) -> Any:
        """Applies each callable of the tuple in turn, starting with the subject."""
    @property
    def backend_name(self) -> str: ...
    @property
    def dispatch_count(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    @property
    def is_running(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

_FolderCallback = Callable[[FolderData], object] | None

class _SubscribesFolderData(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[FolderData], object], /) -> _R_co: ...

@final
class FolderObserver:
    """Routes each FolderData to on_any, then to the callback and the hooks for
    its kind; exceptions from them go to on_error."""

    def __new__(
        cls,
        on_created: _FolderCallback = None,
        on_deleted: _FolderCallback = None,
        on_renamed: _FolderCallback = None,
        on_moved_in: _FolderCallback = None,
        on_moved_out: _FolderCallback = None,
        on_attrib: _FolderCallback = None,
        on_content: _FolderCallback = None,
        on_any: _FolderCallback = None,
        on_error: Callable[[BaseException], object] | None = None,
    ) -> Self: ...
    def __call__(self, fd: FolderData, /) -> None: ...
    def subscribe(self, observable: _SubscribesFolderData[_R]) -> _R: ...
    def attach(self, subject: _SubscribesFolderData[Any]) -> FolderObserver: ...
    def unsubscribe(self) -> None:
        """Disposes every subscription this observer made."""
    def add_hook(self, change_type_or_name: int | str, hook: Callable[[FolderData], object]) -> None:
        """Adds a callback for one kind, given as a number or a name such as
        "created" or "FOLDER_CONTENT"."""
    def remove_hook(self, change_type_or_name: int | str, hook: Callable[[FolderData], object]) -> bool: ...
    def clear_hooks(self) -> None: ...
    @property
    def is_subscribed(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, _tb: TracebackType | None
    ) -> Literal[False]: ...

# Not importable: the classes behind write_to_foldersystem.
class _WriteToFolderObservable(Protocol[_R_co]):
    def subscribe(self, on_next: Callable[[FolderData], object]) -> _R_co: ...

class _WriteToFolderOperator(Protocol):
    def __call__(self, source: _Source[_R]) -> _WriteToFolderObservable[_R]: ...

def from_foldersystem(
    paths: Sequence[str] | None = None,
    backend: str = "auto",
    change_types: Sequence[int] | None = None,
    tags: Sequence[str] | None = None,
    interval: float = 0.5,
    auto_start: bool = True,
) -> tuple[FolderSubject, FolderSubject]:
    """Builds a FolderSubject (started unless auto_start is False); returns it
    twice."""

def write_to_foldersystem(dispatcher: object = None, mode: str = "create") -> _WriteToFolderOperator:
    """A sink operator: creates (or, in mode "delete" or "remove", deletes) the
    folder each value names (a FolderData, a dict with "path", or a path str)
    and passes on a new FolderData for what succeeded."""

# --- asyncio -------------------------------------------------------------------

class _HasSubject(Protocol[_T_co]):
    @property
    def subject(self) -> _Subscribable[_T_co]: ...

@final
class _StreamIterator(AsyncIterator[_T_co]):
    """The asynchronous iterator of __aiter__ and to_async_iterator(); made
    natively only."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[_T_co]: ...
    def aclose(self) -> Awaitable[None]:
        """Ends the iteration and disposes its subscription."""
    @property
    def dropped(self) -> int:
        """Values dropped because maxsize values were already waiting."""

@overload
def to_async_iterator(source: _Subscribable[_T], *, maxsize: int = 0) -> _StreamIterator[_T]: ...
@overload
def to_async_iterator(source: _HasSubject[_T], *, maxsize: int = 0) -> _StreamIterator[_T]:
    """Subscribes to source and returns an asynchronous iterator over the values
    it delivers, from any thread. With maxsize > 0 at most maxsize values wait
    and the oldest are dropped first (counted in dropped)."""
