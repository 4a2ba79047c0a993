# Type stubs for tidewire_file_watcher: the file watcher of tidewire under its
# own module name. The classes are the very objects of tidewire, so they are
# re-exported from there and a FileData from either module is one type.

from tidewire import (
    FileChangeType as FileChangeType,
    FileData as FileData,
    FileDispatcher as FileDispatcher,
    FileObserver as FileObserver,
    FileSubject as FileSubject,
    SubscriptionHandle as SubscriptionHandle,
    from_filesystem as from_filesystem,
    write_to_filesystem as write_to_filesystem,
)

__all__ = [
    "FileChangeType",
    "FileData",
    "FileDispatcher",
    "FileSubject",
    "FileObserver",
    "SubscriptionHandle",
    "from_filesystem",
    "write_to_filesystem",
]
