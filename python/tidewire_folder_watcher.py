"""Loads the main tidewire extension file under the name tidewire_folder_watcher.

The main file has an init entry point for this name. Loading the same file
(rather than a copy) keeps one set of type objects: a class registered under
both names is the same object. The extension module replaces this loader in
sys.modules, so importers get the extension module itself.
"""
import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys


def _load():
    origin = _util.find_spec("tidewire").origin
    loader = _machinery.ExtensionFileLoader(__name__, origin)
    spec = _util.spec_from_file_location(__name__, origin, loader=loader)
    module = _util.module_from_spec(spec)
    _sys.modules[__name__] = module
    return module


_load()
