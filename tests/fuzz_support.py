"""What the argument fuzzer calls, with what, and how it cleans up.

Targets are found by introspection: every class and function a module
exports, every method, static method, special method and attribute a class
defines itself, plus the classes that Python code only meets as results
(sink operators, handlers, observers), which `RECIPES` reaches. A class the
fuzzer cannot build fails the coverage test, so a new class is never skipped
silently.

Nothing generated here can name a place outside the test's tmp directory:
text never holds a "/" and is never "..", so relative names land in the
current directory (the tests run with it in tmp_path), and absolute paths
are only ever built below tmp_path. Every source the fuzzer starts is
tracked and stopped at the end of each example.
"""
import gc
import importlib
import inspect
import math
import os
import tempfile
import threading
import time

from hypothesis import strategies as st

MODULE_NAMES = ["tidewire", "tidewire_file_watcher", "tidewire_folder_watcher", "brooklet"]


def modules():
    return [importlib.import_module(name) for name in MODULE_NAMES]


# Where the current example may touch the filesystem; set by the test.
_tmp = {"path": None}


def set_tmp(path):
    _tmp["path"] = str(path)


def tmp():
    assert _tmp["path"], "fuzz values drawn outside a fuzz test"
    return _tmp["path"]


# Hostile objects ------------------------------------------------------------------------

class Boom(Exception):
    """Raised by the hostile objects below; never by the library itself."""


HOSTILE_METHODS = ["__repr__", "__str__", "__eq__", "__hash__", "__int__", "__index__",
                   "__float__", "__iter__", "__len__", "__getitem__", "__bool__", "__call__",
                   "__fspath__", "subscribe", "dispose"]


def _raiser(name):
    def method(self, *args, **kwargs):
        raise Boom(name)
    method.__name__ = name
    return method


def _hostile_class(names):
    body = {name: _raiser(name) for name in names}
    if "__eq__" in names and "__hash__" not in names:
        body["__hash__"] = object.__hash__
    return type("Hostile_" + "_".join(n.strip("_") for n in names), (), body)


# One class per raising method (each object has that method and no other
# special behaviour), and one where every method raises.
HOSTILE_CLASSES = [_hostile_class([name]) for name in HOSTILE_METHODS]
HOSTILE_CLASSES.append(_hostile_class(HOSTILE_METHODS))


class DuckObservable:
    """An object with `subscribe` that behaves in a configurable way."""

    def __init__(self, values, returns):
        self.values = values
        self.returns = returns

    def subscribe(self, on_next, *args, **kwargs):
        for value in self.values:
            on_next(value)
        return self.returns


class BadDispose:
    def dispose(self):
        raise Boom("dispose")


def noop(*args, **kwargs):
    return None


# The object under test in the current example, for callbacks that call
# back into it (a subscriber that stops its dispatcher, disposes, or feeds
# the subject it listens to), and how many such calls remain.
_current = {"object": None, "budget": 0}


def set_current(obj, budget=4):
    _current["object"] = obj
    _current["budget"] = budget


class Reenter:
    """A callable that calls a method of the object under test, possibly
    from one of the library's own threads."""

    def __init__(self, pick, args):
        self.pick = pick
        self.args = args

    def __call__(self, *ignored, **also_ignored):
        target = _current["object"]
        if target is None or _current["budget"] <= 0:
            return None
        _current["budget"] -= 1
        names = sorted(n for n, d in vars(type(target)).items()
                       if type(d).__name__ == "method_descriptor" and n != "__exit__")
        if not names:
            return None
        return getattr(target, names[self.pick % len(names)])(*self.args)

    def __repr__(self):
        return f"Reenter({self.pick}, {self.args!r})"


def raiser(*args, **kwargs):
    raise Boom("observer")


def returns_junk(*args, **kwargs):
    return HOSTILE_CLASSES[-1]()


# Values ---------------------------------------------------------------------------------

INT_EDGES = [0, 1, -1, 2, 7, 8, 255, 256, 2 ** 15, 2 ** 16, 2 ** 31 - 1, 2 ** 31, -2 ** 31,
             -2 ** 31 - 1, 2 ** 32 - 1, 2 ** 32, 2 ** 53 + 1, 2 ** 63 - 1, 2 ** 63, -2 ** 63,
             -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64, -2 ** 64, 10 ** 30, -10 ** 30]
FLOAT_EDGES = [math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1e-300, 1e-9, 0.001, 0.5,
               1.7976931348623157e308, -1.7976931348623157e308, 1e19, 2.0 ** 64, -1.0]
# Words the library reacts to (backends, modes, keys, buttons, events), so
# that arguments reach past the first check.
WORDS = ["auto", "polling", "native", "bogus", "create", "append", "overwrite", "modify",
         "delete", "left", "right", "middle", "move", "click", "scroll", "drag", "ctrl",
         "ctrl+c", "shift", "alt", "win", "enter", "space", "a", "A", "F1", "F24", "esc",
         "0x41", "65", "VK_A", "+", "++", "text", "key", "key_code", "is_press", "path",
         "content", "change_type", "x", "y", "event", "button", "delta", "event_type"]
SPECIAL_TEXTS = ["", " ", ".", "\x00", "a\x00b", "\ud800", "x\udfff", "\udc80\udcff", "é",
                 "中文", "\U0010ffff", "\n", "\t", "x" * 4096, "é" * 1000]


def _no_parent(text):
    # ".." is the only "/"-free name that leaves the current directory.
    return "_.." if text == ".." else text


texts = st.one_of(
    st.text(st.characters(exclude_characters="/", exclude_categories=()), max_size=16),
    st.sampled_from(SPECIAL_TEXTS),
    st.sampled_from(WORDS),
).map(_no_parent)


@st.composite
def tmp_paths(draw):
    """Absolute paths inside the test's tmp directory, odd ones included."""
    base = tmp()
    name = draw(texts)
    form = draw(st.integers(0, 6))
    if form == 0:
        return base
    if form == 1:
        return base + "/"
    if form == 2:
        return base + "//" + name
    if form == 3:
        return os.path.join(base, "sub", name)
    if form == 4:
        return os.path.join(base, "./" + name)
    if form == 5:
        return os.path.join(base, name) + "/"
    return os.path.join(base, name)


ints = st.one_of(st.integers(), st.sampled_from(INT_EDGES))
floats = st.one_of(st.floats(), st.sampled_from(FLOAT_EDGES))
hostile = st.sampled_from(HOSTILE_CLASSES).map(lambda cls: cls())
callables = st.one_of(
    st.sampled_from([noop, raiser, returns_junk, print, len, lambda *a: a]),
    st.builds(Reenter, st.integers(0, 50),
              st.lists(st.one_of(st.integers(-2, 70), st.sampled_from(WORDS), st.none(),
                                 st.just(noop)), max_size=2)),
)
ducks = st.builds(DuckObservable,
                  st.lists(st.one_of(ints, texts, st.none()), max_size=3),
                  st.sampled_from([None, 42, "x", BadDispose()]))


def _own_instances():
    # Drawn lazily: recipes need the tmp directory and the tracker.
    return st.sampled_from(sorted(RECIPES)).map(lambda name: build(name))


scalars = st.one_of(
    st.none(), st.booleans(), ints, floats, texts, tmp_paths(),
    st.binary(max_size=16), st.binary(max_size=16).map(bytearray),
    hostile, callables, ducks, st.deferred(_own_instances),
    st.sampled_from([object(), object, type, Ellipsis, NotImplemented, 1j]),
)

dict_keys = st.one_of(st.sampled_from(WORDS), texts, ints, st.none())

values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(dict_keys, inner, max_size=4),
    ),
    max_leaves=8,
)


# Values that a parameter of this name expects, mixed into the draws so
# that calls get past argument checking into the code behind it.
def hinted(name):
    hints = {
        "path": tmp_paths(),
        "paths": st.lists(tmp_paths(), max_size=3),
        "backend": st.sampled_from(["auto", "polling", "native", "bogus"]),
        "interval": st.sampled_from([0.01, 0.001, 0, -1.0, 1e-9, math.inf, math.nan, 1e300]),
        "mode": st.sampled_from(["create", "append", "overwrite", "modify", "delete", "x"]),
        "change_types": st.one_of(st.none(), st.lists(st.integers(-1, 9), max_size=4)),
        "key": st.sampled_from(WORDS),
        "keys": st.lists(st.sampled_from(WORDS), max_size=4),
        "text": texts,
        "button": st.sampled_from(["left", "right", "middle", "x", ""]),
    }
    return hints.get(name)


def value_for(name):
    hint = hinted(name) if name else None
    return values if hint is None else st.one_of(hint, values)


def parameters(target):
    """The parameter names of a callable from its text signature, or None."""
    try:
        sig = inspect.signature(target)
    except (TypeError, ValueError):
        return None
    names = []
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        names.append((p.name, p.kind == p.KEYWORD_ONLY))
    return names


@st.composite
def call_arguments(draw, target):
    """Positional and keyword arguments for `target`: mostly along its
    signature, sometimes too many, unknown or duplicated."""
    params = parameters(target)
    if params is None:
        return (draw(st.lists(values, max_size=4)),
                draw(st.dictionaries(texts, values, max_size=2)))
    args, kwargs = [], {}
    positional_open = True
    for name, keyword_only in params:
        how = draw(st.sampled_from(["omit", "positional", "keyword"]))
        if how == "positional" and positional_open and not keyword_only:
            args.append(draw(value_for(name)))
        elif how == "keyword":
            kwargs[name] = draw(value_for(name))
            positional_open = False
        else:
            positional_open = False
    if draw(st.integers(0, 9)) == 0:
        args.extend(draw(st.lists(values, min_size=1, max_size=2)))
    if draw(st.integers(0, 9)) == 0:
        kwargs[draw(st.sampled_from(WORDS + ["self", "on_next"]))] = draw(values)
    return args, kwargs


# Own instances and cleanup -------------------------------------------------------------

class Tracker:
    """Everything built or returned in one example, stopped at its end."""

    def __init__(self):
        self.objects = []

    def add(self, obj, depth=0):
        if depth > 3:
            return obj
        if isinstance(obj, (tuple, list)):
            for item in obj[:8]:
                self.add(item, depth + 1)
            return obj
        if type(obj).__module__ in ("tidewire", "brooklet"):
            self.objects.append(obj)
        return obj

    def stop_all(self):
        """Stops whatever runs; returns the objects that would not stop."""
        stuck = []
        objects, self.objects = self.objects, []
        for obj in objects:
            stop = getattr(type(obj), "stop", None)
            if stop is None:
                continue
            try:
                stop(obj)
            except Exception:
                pass
            if _running(obj):
                stuck.append(obj)
        return stuck


def _running(obj):
    try:
        flag = getattr(obj, "is_running")
    except Exception:
        return False
    return flag is True


tracker = Tracker()


def _capture_observer():
    import tidewire
    seen = []
    tidewire.Observable.from_subscribe_fn(seen.append).map(noop).subscribe(noop)
    return seen[0]


def _captured_handler(operator, sample):
    """The handler a sink's observable subscribes to its source."""
    held = []
    source = DuckObservable([], None)
    source.subscribe = lambda handler, *a: held.append(handler)
    operator(source).subscribe(noop)
    return held[0]


def _clipboard_subscribe_fn():
    """The callable behind the Observable that write_to_clipboard returns;
    reachable only through the collector."""
    import tidewire
    kind = tidewire._WriteToClipboardSubscribeFn
    keep = tidewire.write_to_clipboard(tidewire.ClipSubject(auto_start=False))(
        tidewire.PublishSubject())
    found = [o for o in gc.get_objects() if type(o) is kind]
    del keep
    return found[-1]


def _file_dispatcher():
    import tidewire
    return tidewire.FileDispatcher([tmp()], backend="polling", interval=0.01)


def _recipes():
    import brooklet
    import tidewire as t

    def key_dispatcher():
        return t.KeyboardDispatcher(interval=0.01)

    def mouse_dispatcher():
        return t.MouseDispatcher(interval=0.01)

    def file_in_tmp():
        return os.path.join(tmp(), "written")

    recipes = {
        "Subscription": t.Subscription,
        "Observable": lambda: t.Observable.from_iter([1, 2, 3]),
        "PublishSubject": t.PublishSubject,
        "BehaviorSubject": lambda: t.BehaviorSubject(0),
        "ReplaySubject": lambda: t.ReplaySubject(2),
        "CurrentThreadScheduler": t.CurrentThreadScheduler,
        "ThreadPoolScheduler": lambda: t.ThreadPoolScheduler(2),
        "AsyncScheduler": t.AsyncScheduler,
        "ImmediateScheduler": t.ImmediateScheduler,
        "VantorObserver": _capture_observer,
        "FileChangeType": lambda: t.FileChangeType(1),
        "FileData": lambda: t.FileData(file_in_tmp(), size=1, tags=["a"], metadata={"k": "v"}),
        "FileDispatcher": _file_dispatcher,
        "FileSubject": lambda: t.FileSubject([tmp()], backend="polling", interval=0.01),
        "FileObserver": lambda: t.FileObserver(on_any=noop),
        "SubscriptionHandle": lambda: _file_dispatcher().subscribe(noop),
        "WriteToFsOperator": lambda: t.write_to_filesystem(_file_dispatcher()),
        "WriteToFsObservable": lambda: t.write_to_filesystem(None)(t.Observable.of(file_in_tmp())),
        "WriteHandler": lambda: _captured_handler(t.write_to_filesystem(None, "append"), None),
        "KeyEventType": lambda: t.KeyEventType(0),
        "MouseEventType": lambda: t.MouseEventType(0),
        "KeyModifier": lambda: t.KeyModifier(1),
        "KeyData": lambda: t.KeyData(65, "a", window_title="w"),
        "MouseData": lambda: t.MouseData(1, 2, 1, button="left"),
        "KeyboardDispatcher": key_dispatcher,
        "MouseDispatcher": mouse_dispatcher,
        "KeySubject": lambda: t.KeySubject(interval=0.01),
        "MouseSubject": lambda: t.MouseSubject(interval=0.01),
        "KeyObserver": lambda: t.KeyObserver(on_any=noop),
        "MouseObserver": lambda: t.MouseObserver(on_any=noop),
        "_WriteKeyboardOperator": lambda: t.write_to_keyboard(key_dispatcher()),
        "_WriteKeyboardObservable": lambda: t.write_to_keyboard(key_dispatcher())(t.Observable.of("a")),
        "_WriteKeyboardHandler": lambda: _captured_handler(t.write_to_keyboard(key_dispatcher()), "a"),
        "_WriteMouseOperator": lambda: t.write_to_mouse(mouse_dispatcher()),
        "_WriteMouseObservable": lambda: t.write_to_mouse(mouse_dispatcher())(t.Observable.of({})),
        "_WriteMouseHandler": lambda: _captured_handler(t.write_to_mouse(mouse_dispatcher()), {}),
        "ChangeType": lambda: t.ChangeType.from_value(0),
        "ClipData": lambda: t.ClipData("text", tags=["a"], metadata={"k": "v"}),
        "ClipboardDispatcher": lambda: t.from_clipboard(interval=0.01, auto_start=False)[1],
        "ClipSubject": lambda: t.ClipSubject(interval=0.01, auto_start=False),
        "ClipObserver": lambda: t.ClipObserver(on_any=noop),
        "_WriteToClipboardOperator": lambda: t.write_to_clipboard(t.ClipSubject(auto_start=False)),
        "_WriteToClipboardSubscribeFn": _clipboard_subscribe_fn,
        "_ValueWriter": lambda: _captured_handler(t.write_to_clipboard(t.ClipSubject(auto_start=False)),
                                                  "text"),
        "FolderChangeType": lambda: t.FolderChangeType(1),
        "FolderData": lambda: t.FolderData(file_in_tmp(), file_count=1, tags=["a"], metadata={"k": "v"}),
        "FolderDispatcher": lambda: t.FolderDispatcher([tmp()], backend="polling", interval=0.01),
        "FolderSubscriptionHandle": lambda: t.FolderDispatcher([tmp()]).subscribe(noop),
        "FolderSubject": lambda: t.FolderSubject([tmp()], backend="polling", interval=0.01,
                                                 auto_start=False),
        "FolderObserver": lambda: t.FolderObserver(on_any=noop),
        "WriteToFolderOperator": lambda: t.write_to_foldersystem(None, "delete"),
        "WriteToFolderObservable": lambda: t.write_to_foldersystem(None)(t.Observable.of(file_in_tmp())),
        "WriteFolderHandler": lambda: _captured_handler(t.write_to_foldersystem(None, "delete"), None),
        "PySubscription": brooklet.PySubscription,
        "PyObservable": lambda: brooklet.PyObservable.from_iter([1, 2, 3]),
        "PyPublishSubject": brooklet.PyPublishSubject,
        "PyBehaviorSubject": lambda: brooklet.PyBehaviorSubject(0),
        "PyReplaySubject": lambda: brooklet.PyReplaySubject(2),
        "PyCurrentThreadScheduler": brooklet.PyCurrentThreadScheduler,
        "PyImmediateScheduler": brooklet.PyImmediateScheduler,
        "PyAsyncScheduler": brooklet.PyAsyncScheduler,
        "PyThreadPoolScheduler": lambda: brooklet.PyThreadPoolScheduler(2),
    }
    return recipes


class _LazyRecipes(dict):
    loaded = False

    def _load(self):
        if not self.loaded:
            self.loaded = True
            self.update(_recipes())

    def __iter__(self):
        self._load()
        return super().__iter__()

    def __getitem__(self, key):
        self._load()
        return super().__getitem__(key)

    def __contains__(self, key):
        self._load()
        return super().__contains__(key)

    def __len__(self):
        self._load()
        return super().__len__()


RECIPES = _LazyRecipes()


def build(name):
    """A fresh, small, valid instance of the class called `name`."""
    return tracker.add(RECIPES[name]())


# Probes: after the fuzzed calls, the object must still do its job. --------------------

SENTINEL = object()


def _probe_subject(subject):
    seen = []
    subject.subscribe(seen.append)
    subject.on_next(SENTINEL)
    assert seen and seen[-1] is SENTINEL, seen


def _probe_observable(observable):
    seen = []
    observable.subscribe(seen.append)
    assert seen == [1, 2, 3], seen


def _probe_dispatcher(dispatcher):
    dispatcher.stop()
    dispatcher.start()
    try:
        assert dispatcher.is_running is True
    finally:
        dispatcher.stop()
    assert dispatcher.is_running is False


def _probe_record(record):
    again = type(record).from_dict(record.to_dict())
    assert again.to_dict() == record.to_dict()
    assert type(record).from_json(record.to_json()).to_dict() == record.to_dict()


def _probe_subscription(subscription):
    subscription.dispose()
    assert subscription.is_disposed() is True


PROBES = {
    "PublishSubject": _probe_subject, "BehaviorSubject": _probe_subject,
    "ReplaySubject": _probe_subject, "PyPublishSubject": _probe_subject,
    "PyBehaviorSubject": _probe_subject, "PyReplaySubject": _probe_subject,
    "Observable": _probe_observable, "PyObservable": _probe_observable,
    "FileDispatcher": _probe_dispatcher, "FileSubject": _probe_dispatcher,
    "FolderDispatcher": _probe_dispatcher, "FolderSubject": _probe_dispatcher,
    "ClipboardDispatcher": _probe_dispatcher, "ClipSubject": _probe_dispatcher,
    "FolderData": _probe_record, "ClipData": _probe_record,
    "FolderSubscriptionHandle": _probe_subscription,
    "KeyboardDispatcher": _probe_dispatcher, "MouseDispatcher": _probe_dispatcher,
    "KeySubject": _probe_dispatcher, "MouseSubject": _probe_dispatcher,
    "FileData": _probe_record, "KeyData": _probe_record, "MouseData": _probe_record,
    "Subscription": _probe_subscription, "PySubscription": _probe_subscription,
    "SubscriptionHandle": _probe_subscription,
}


def probe(name, obj):
    """Reads every attribute, takes the repr, then runs the class's own probe."""
    repr(obj)
    for attr, descriptor in vars(type(obj)).items():
        if type(descriptor).__name__ == "getset_descriptor" and not attr.startswith("__"):
            getattr(obj, attr)
    check = PROBES.get(name)
    if check:
        check(obj)


# Discovery ------------------------------------------------------------------------------

class Target:
    """One thing to call: a module function, a constructor, a static method,
    a method or special method of an instance, or an attribute to set."""

    def __init__(self, module, owner, name, kind):
        self.module, self.owner, self.name, self.kind = module, owner, name, kind

    def __repr__(self):
        return f"<{self.kind} {self.id}>"

    @property
    def id(self):
        if self.owner is None:
            return f"{self.module}.{self.name}"
        return f"{self.module}.{self.owner.__name__}.{self.name}"

    def signature_source(self):
        if self.kind == "function":
            return getattr(importlib.import_module(self.module), self.name)
        if self.kind == "new":
            return self.owner
        return getattr(self.owner, self.name)


SKIPPED_ATTRIBUTES = {"__doc__", "__module__", "__text_signature__", "__new__", "__dict__",
                      "__weakref__", "__dealloc__", "__del__"}


def class_targets(module_name, cls):
    yield Target(module_name, cls, "__new__", "new")
    for attr, descriptor in sorted(vars(cls).items()):
        if attr in SKIPPED_ATTRIBUTES:
            continue
        kind = type(descriptor).__name__
        if kind in ("getset_descriptor", "member_descriptor"):
            yield Target(module_name, cls, attr, "setter")
        elif kind in ("method_descriptor", "wrapper_descriptor"):
            yield Target(module_name, cls, attr, "method")
        elif kind in ("staticmethod", "classmethod", "builtin_function_or_method",
                      "classmethod_descriptor"):
            yield Target(module_name, cls, attr, "static")


def hidden_classes():
    """Classes reached only through results: the types the recipes build
    that no module exports."""
    exported = {id(c) for m in modules() for c in vars(m).values() if isinstance(c, type)}
    found = {}
    previous = _tmp["path"]
    with tempfile.TemporaryDirectory() as scratch:
        set_tmp(scratch)
        try:
            objects = [tracker.add(RECIPES[name]()) for name in sorted(RECIPES)]
        finally:
            tracker.stop_all()
            _tmp["path"] = previous
    for obj in objects:
        cls = type(obj)
        if id(cls) not in exported and cls.__module__ in ("tidewire", "brooklet"):
            found[cls.__name__] = cls
    return [found[n] for n in sorted(found)]


def discover():
    """Every target, each class counted once (under the first module that
    exports it); each module's own functions under that module."""
    seen_classes = set()
    targets = []
    for module in modules():
        names = getattr(module, "__all__", None)
        if names is None:
            names = [n for n in dir(module) if not n.startswith("__")]
        for name in names:
            obj = getattr(module, name)
            if isinstance(obj, type):
                if id(obj) in seen_classes:
                    continue
                seen_classes.add(id(obj))
                targets.extend(class_targets(module.__name__, obj))
            elif callable(obj):
                targets.append(Target(module.__name__, None, name, "function"))
    for cls in hidden_classes():
        if id(cls) not in seen_classes:
            seen_classes.add(id(cls))
            targets.extend(class_targets(cls.__module__ + " (hidden)", cls))
    return targets


def stir(directory, settle=0.015):
    """Makes a change in `directory` for running watchers to report, and
    gives their threads a moment to deliver it."""
    with open(os.path.join(directory, "stirred"), "a") as f:
        f.write("x")
    time.sleep(settle)


_warmed = set()


def warm_clipboard():
    """Starts the clipboard's process-wide thread (and Tk's own, with a
    display) by one read and one write: they live until the process ends by
    design, so thread counts are taken after this. Once for each tkinter
    module and display: a warm-up against a stand-in tkinter, or without a
    display, starts no Tk thread, and the first real one would then start
    inside a counted test."""
    try:
        import tkinter  # the stand-in, where a test put one in sys.modules
    except ImportError:
        tkinter = None
    key = (id(tkinter), os.environ.get("DISPLAY", ""))
    if key in _warmed:
        return
    _warmed.add(key)
    import tidewire
    subject = tidewire.ClipSubject(auto_start=False)
    for call in (subject.dispatcher.try_dispatch_once, lambda: subject.set_text("")):
        try:
            call()
        except Exception:
            pass


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def collect_garbage():
    gc.collect(0)


__all__ = ["Boom", "RECIPES", "PROBES", "build", "call_arguments", "discover", "probe",
           "tracker", "set_tmp", "values", "native_thread_count", "threading"]
