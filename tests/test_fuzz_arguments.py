"""Arbitrary arguments to every public callable: only Python exceptions come
back, nothing hangs, nothing is left running, and the object still works.

The values (tests/fuzz_support.py) cover integers of every size and sign,
floats with NaN and infinities, text with lone surrogates and NUL, bytes,
nested lists, tuples and dicts, None, our own objects of every class, and
objects whose special methods or `subscribe` raise. Run longer with
HYPOTHESIS_PROFILE=tidewire-long (or --hypothesis-profile=tidewire-long).
"""
import faulthandler
import sys

import pytest
from hypothesis import given, strategies as st

import fuzz_support as fuzz
from clipboard_fakes import xserver  # noqa: F401  (fixture)
from conftest import SANITIZED, wait_until

TARGETS = fuzz.discover()
# One test per class (and one per module for its functions), each example
# calling one of its targets: a quick run reaches every class, a long one
# every target many times.
GROUPS = {}
for _target in TARGETS:
    _owner = _target.owner.__name__ if _target.owner is not None else "functions"
    GROUPS.setdefault(f"{_target.module}.{_owner}", []).append(_target)

# Longest a single example may take before the run is ended with every
# thread's stack on standard error: a hang fails instead of hanging.
EXAMPLE_DEADLINE = 120 if SANITIZED else 30


@pytest.fixture
def private_display(request, monkeypatch):
    """The clipboard calls go to a private X server, or to no display at
    all: never to the clipboard of the desktop the tests run on."""
    try:
        return request.getfixturevalue("xserver")
    except pytest.skip.Exception:
        monkeypatch.setenv("DISPLAY", "")
        return None


@pytest.fixture
def fuzz_dir(tmp_path, monkeypatch, private_display):
    """Runs the test with the current directory in tmp_path; afterwards
    checks that every thread the examples started has ended."""
    monkeypatch.chdir(tmp_path)
    fuzz.set_tmp(tmp_path)
    fuzz.warm_clipboard()
    before = fuzz.native_thread_count()
    yield tmp_path
    assert fuzz.tracker.stop_all() == []
    assert wait_until(lambda: fuzz.native_thread_count() <= before, timeout=10), \
        (before, fuzz.native_thread_count())


def fuzz_dir_path():
    return fuzz.tmp()


def quietly(call):
    """Calls `call`: a Python exception is an allowed outcome, except
    SystemError, which the interpreter raises for a broken native call."""
    try:
        return call()
    except SystemError:
        raise
    except Exception:
        return None


def run_target(target, data):
    owner_name = target.owner.__name__ if target.owner is not None else None
    source = target.signature_source()
    if target.kind == "setter":
        instance = fuzz.build(owner_name)
        fuzz.set_current(instance)
        value = data.draw(fuzz.values, label="value")
        quietly(lambda: setattr(instance, target.name, value))
        if data.draw(st.booleans(), label="delete"):
            quietly(lambda: delattr(instance, target.name))
        fuzz.probe(owner_name, instance)
        return
    args, kwargs = data.draw(fuzz.call_arguments(source), label="arguments")
    if target.kind == "method":
        instance = fuzz.build(owner_name)
        fuzz.set_current(instance)
        # Half the time on a running source, so that callbacks passed in run
        # on its threads while the call's effects land.
        running = hasattr(instance, "start") and data.draw(st.booleans(), label="running")
        if running:
            instance.start()
        method = getattr(instance, target.name)
        fuzz.tracker.add(quietly(lambda: method(*args, **kwargs)))
        if running:
            fuzz.stir(fuzz_dir_path())
        fuzz.probe(owner_name, instance)
        return
    if target.kind == "new":
        result = fuzz.tracker.add(quietly(lambda: target.owner(*args, **kwargs)))
        if result is not None:
            # Built from odd arguments: it must behave, though its own
            # operations may refuse what it holds.
            quietly(lambda: fuzz.probe(owner_name, result))
        return
    function = source
    fuzz.tracker.add(quietly(lambda: function(*args, **kwargs)))


@pytest.mark.parametrize("group", GROUPS)
def test_arbitrary_arguments(group, fuzz_dir):
    targets = GROUPS[group]

    @given(data=st.data())
    def check(data):
        target = data.draw(st.sampled_from(targets), label="target")
        faulthandler.dump_traceback_later(EXAMPLE_DEADLINE, exit=True, file=sys.__stderr__)
        try:
            run_target(target, data)
        finally:
            faulthandler.cancel_dump_traceback_later()
            fuzz.set_current(None)
            stuck = fuzz.tracker.stop_all()
            fuzz.collect_garbage()
        assert stuck == [], f"still running after stop(): {stuck!r}"

    check()


def test_every_class_has_a_recipe():
    """A class the fuzzer cannot build would have its methods skipped."""
    exported = {c.__name__ for m in fuzz.modules() for c in vars(m).values()
                if isinstance(c, type) and c.__module__ in ("tidewire", "brooklet")}
    assert sorted(exported - set(fuzz.RECIPES)) == []
