"""Loads the main tidewire extension file under another module name.

The main file has an init entry point for each of its names. Loading the same
file (rather than a copy) keeps one set of type objects: a class registered
under two names is the same object. The extension module then replaces the
calling loader module in sys.modules, so importers get the extension itself.
"""
import importlib.machinery
import importlib.util
import sys


def load_main_file_as(name):
    origin = importlib.util.find_spec("tidewire").origin
    loader = importlib.machinery.ExtensionFileLoader(name, origin)
    spec = importlib.util.spec_from_file_location(name, origin, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    return module
