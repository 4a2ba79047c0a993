"""Module entry: the three names of the main file, registration order, errors."""
import importlib
import textwrap

import tidewire
import tidewire_file_watcher
import tidewire_folder_watcher

from conftest import run_script

CORE_CLASSES = [
    "Subscription", "Observable", "PublishSubject", "BehaviorSubject", "ReplaySubject",
    "CurrentThreadScheduler", "ThreadPoolScheduler", "AsyncScheduler", "ImmediateScheduler",
]


def test_core_classes_registered_first_in_order():
    assert tidewire.__all__[: len(CORE_CLASSES)] == CORE_CLASSES
    for name in tidewire.__all__:
        assert getattr(tidewire, name) is not None


def test_three_names_share_one_loaded_file():
    assert tidewire_file_watcher.__file__ == tidewire.__file__
    assert tidewire_folder_watcher.__file__ == tidewire.__file__
    assert type(tidewire_file_watcher) is type(tidewire)
    for module in (tidewire_file_watcher, tidewire_folder_watcher):
        for name in getattr(module, "__all__", []):
            assert getattr(module, name) is getattr(tidewire, name)


def test_module_docstrings_are_empty():
    for module in (tidewire, tidewire_file_watcher, tidewire_folder_watcher):
        assert module.__doc__ == ""


def test_vantor_observer_is_registered_nowhere():
    for module in (tidewire, tidewire_file_watcher, tidewire_folder_watcher):
        assert not hasattr(module, "VantorObserver")


def test_second_init_returns_the_same_module():
    spec = importlib.util.find_spec("tidewire")
    again = importlib.util.module_from_spec(spec)
    assert again is tidewire


def test_sub_interpreter_import_is_refused():
    # The sub-interpreter module's name, and how it reports a failure, differ
    # between versions; the sub-interpreter reports for itself.
    inner = ("import os\n"
             "try:\n"
             "    import tidewire\n"
             "except Exception as exc:\n"
             "    os.write(1, f'refused {type(exc).__name__} {exc}\\n'.encode())\n")
    result = run_script(textwrap.dedent(f"""
        try:
            import _interpreters as interpreters  # 3.13 and later
        except ImportError:
            import _xxsubinterpreters as interpreters
        import tidewire
        interp = interpreters.create()
        interpreters.run_string(interp, {inner!r})
    """))
    assert result.returncode == 0, result.stderr
    assert "refused" in result.stdout and "ImportError" in result.stdout


def test_extra_name_imports_alone_in_fresh_interpreter():
    result = run_script("import tidewire_folder_watcher as m, sys; "
                        "print(type(m).__name__, 'tidewire' in sys.modules)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["module", "False"]
