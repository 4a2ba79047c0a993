"""The file watcher of tidewire, served by the main extension file."""
from _tidewire_alias import load_main_file_as

load_main_file_as(__name__)
