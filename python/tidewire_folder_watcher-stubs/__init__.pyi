# Type stubs for tidewire_folder_watcher: the folder watcher of tidewire under
# its own module name.
