# Type stubs for tidewire_folder_watcher: the folder watcher of tidewire under
# its own module name. The classes are the very objects of tidewire, so they
# are re-exported from there and a FolderData from either module is one type.

from tidewire import (
    FolderChangeType as FolderChangeType,
    FolderData as FolderData,
    FolderDispatcher as FolderDispatcher,
    FolderObserver as FolderObserver,
    FolderSubject as FolderSubject,
    FolderSubscriptionHandle as FolderSubscriptionHandle,
    from_foldersystem as from_foldersystem,
    write_to_foldersystem as write_to_foldersystem,
)

__all__ = [
    "FolderChangeType",
    "FolderData",
    "FolderDispatcher",
    "FolderSubscriptionHandle",
    "FolderSubject",
    "FolderObserver",
    "from_foldersystem",
    "write_to_foldersystem",
]
