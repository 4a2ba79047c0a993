"""Create / use / drop cycles for every class, and records through every
dict, JSON and pickle form: nothing that passes through is kept, and memory
stays flat.

Each scenario runs many times after a warm-up, then three things are read:
- the reference count of a sentinel object that went through every cycle
  (as a value, an observer, a record field): it must be unchanged;
- Python's allocated block count: it may grow by at most 256 blocks (the
  interpreter's caches and free lists move by that much on their own) plus
  one per 20 cycles, far below a leaked Python object per cycle;
- the C heap in use (glibc mallinfo2, which sees both our C++ allocations
  and large Python ones): it may grow by at most 16 KiB plus 2 bytes per
  cycle, while the smallest leaked allocation costs 32 bytes per cycle;
and resident memory may grow by at most 1 MiB per scenario.
Under the sanitizer build (scripts/sanitize.sh) the allocator is the
sanitizer's, so only the reference counts are checked there.
"""
import ctypes
import gc
import os
import sys
import textwrap

import pytest

import fuzz_support as fuzz
from clipboard_fakes import FakeTkinter
from conftest import SANITIZED, run_script, wait_until

import brooklet
import tidewire as t


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def heap_in_use():
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Sentinel:
    """Passed through everything; nothing may keep it."""

    def __call__(self, *args):
        return None


def identity(value):
    return value


def keep_all(_value):
    return True


# Scenarios: name -> (function of (sentinel, tmp), cycles). Each builds its
# objects, uses them with the sentinel and drops them.

def core_subjects(s, tmp):
    for subject in (t.PublishSubject(), t.BehaviorSubject(s), t.ReplaySubject(2)):
        out = []
        first = subject.subscribe(out.append)
        second = subject.subscribe(s)
        subject.on_next(s)
        first.dispose()
        subject.on_next(s)
        second.dispose()
        subject.on_completed()
        if isinstance(subject, t.BehaviorSubject):
            subject.value()


def core_transform(s, tmp):
    out = []
    chain = (t.Observable.from_iter([s, s, s])
             .map(identity).filter(keep_all).take(5).skip(1).start_with(s)
             .do_on_next(s).default_if_empty(s)
             .concat(t.Observable.of(s)).merge(t.Observable.repeat(s, 2))
             .flat_map(lambda v: t.Observable.of(v))
             .scan(s, lambda acc, v: v))
    chain.subscribe(out.append).dispose()
    t.Observable.from_subscribe_fn(lambda observer: observer(s)).map(identity).subscribe(s)
    t.Observable.empty().default_if_empty(s).subscribe(out.append)
    t.Observable.never().subscribe(out.append, s, s).dispose()
    t.Observable.range(0, 3).map(lambda v: s).subscribe(out.append)
    t.Observable.of(s).run()
    t.Observable.of(s).debug  # attribute lookup only: debug writes lines


def core_aggregate(s, tmp):
    out = []
    source = t.Observable.from_iter([s, s])
    for chain in (source.count(), source.reduce(s, lambda acc, v: v), source.all(keep_all),
                  source.contains(s), source.first(), source.last(),
                  t.Observable.range(0, 4).sum()):
        chain.subscribe(out.append)
    source.collect()


def core_events(s, tmp):
    out = []
    subject = t.PublishSubject()
    source = t.Observable.from_subscribe_fn(subject.subscribe)
    handles = [source.event_rate(3).subscribe(out.append),
               source.throttle_events(0.0).subscribe(out.append),
               source.throttle_events(60.0, lambda v: 1).subscribe(out.append),
               source.filter_by_event_type(s).subscribe(out.append)]
    subject.on_next(s)
    subject.on_next(s)
    for handle in handles:
        handle.dispose()


def core_small(s, tmp):
    subscription = t.Subscription()
    subscription.dispose()
    subscription.is_disposed()
    for scheduler in (t.CurrentThreadScheduler(), t.ImmediateScheduler(), t.AsyncScheduler(),
                      t.ThreadPoolScheduler(3)):
        scheduler.now()
    fuzz._capture_observer()(s)


def file_records(s, tmp):
    path = os.path.join(tmp, "f")
    record = t.FileData(path, old_path=path, change_type=t.FileChangeType.RENAMED, size=3,
                        tags=["a", "b"], metadata={"k": "v"})
    t.FileData.from_dict(record.to_dict())
    t.FileData.from_json(record.to_json())
    t.FileData.now(path, None, t.FileChangeType.CREATED)
    t.FileChangeType(2)


def file_observers(s, tmp):
    record = t.FileData(os.path.join(tmp, "f"))
    observer = t.FileObserver(on_any=s, on_modified=s)
    observer(record)
    subject = t.PublishSubject()
    observer.subscribe(subject)
    subject.on_next(record)
    observer.unsubscribe()
    with observer.attach(subject):
        subject.on_next(record)


def file_sinks(s, tmp):
    out = []
    target = os.path.join(tmp, "sink")
    operator = t.write_to_filesystem(s, "append")
    operator(t.Observable.from_iter([{"path": target, "content": "x"}, (target, "y"), target]))\
        .subscribe(out.append)


def file_dispatchers(s, tmp):
    dispatcher = t.FileDispatcher([tmp], backend="polling", interval=0.01)
    handle = dispatcher.subscribe(s)
    handle.is_disposed()  # SubscriptionHandle
    dispatcher.add_path(tmp)
    dispatcher.remove_path(tmp)
    with dispatcher:
        pass
    handle.dispose()
    subject = t.FileSubject([tmp], backend="polling", interval=0.01)
    subject.subscribe(s)
    subject.stop()
    source, again = t.from_filesystem([tmp], backend="polling")
    source.stop()


def file_dispatcher_native(s, tmp):
    dispatcher = t.FileDispatcher([tmp], interval=0.01)
    dispatcher.subscribe(s)
    dispatcher.start()
    dispatcher.stop()


def key_mouse_records(s, tmp):
    key = t.KeyData(65, "a", event_type=t.KeyEventType.KEY_UP, modifiers=3, window_title="w")
    for form in (t.KeyData.from_dict(key.to_dict()), t.KeyData.from_json(key.to_json()),
                 t.KeyData.from_pickle(key.to_pickle())):
        form.key_name
    mouse = t.MouseData(1, 2, int(t.MouseEventType.SCROLL), delta=120)
    for form in (t.MouseData.from_dict(mouse.to_dict()), t.MouseData.from_json(mouse.to_json()),
                 t.MouseData.from_pickle(mouse.to_pickle())):
        form.delta
    t.KeyData.now(65, True)
    t.MouseData.now(1, 2, 0)
    t.KeyModifier(3)


def key_mouse_observers(s, tmp):
    key = t.KeyData(65, "a")
    down = t.MouseData(1, 2, int(t.MouseEventType.LEFT_DOWN), button="left")
    up = t.MouseData(1, 2, int(t.MouseEventType.LEFT_UP), button="left")
    key_observer = t.KeyObserver(on_any=s, on_press=s)
    key_observer(key)
    mouse_observer = t.MouseObserver(on_any=s, on_click=s)
    mouse_observer(down)
    mouse_observer(up)
    subject = t.PublishSubject()
    key_observer.subscribe(subject)
    subject.on_next(key)
    key_observer.unsubscribe()


def key_mouse_dispatchers(s, tmp):
    for cls in (t.KeyboardDispatcher, t.MouseDispatcher):
        dispatcher = cls(interval=0.01, self_filter=s)
        dispatcher.subscribe(s)
        dispatcher.subject.on_next(s)
        dispatcher.start()
        dispatcher.stop()
    for cls in (t.KeySubject, t.MouseSubject):
        subject = cls(interval=0.01)
        subject.subscribe(s)
        subject.stop()
    for source in (t.from_keyboard, t.from_mouse):
        _, dispatcher = source(interval=0.01)
        dispatcher.stop()


def key_mouse_sinks(s, tmp):
    out = []
    keyboard = t.KeyboardDispatcher()
    t.write_to_keyboard(keyboard)(t.Observable.from_iter([65, {"key": "a"}])).subscribe(out.append)
    mouse = t.MouseDispatcher()
    t.write_to_mouse(mouse)(t.Observable.from_iter([{"event": "move", "x": 1, "y": 2}]))\
        .subscribe(out.append)


def clipboard_records(s, tmp):
    record = t.ClipData("text", tags=["a"], metadata={"k": "v"})
    t.ClipData.from_dict(record.to_dict())
    t.ClipData.from_json(record.to_json())
    files = t.ClipData(files=[os.path.join(tmp, "f")], change_type=t.ChangeType.from_name("files"))
    t.ClipData.from_json(files.to_json())
    t.ClipData(b"\x00\x01", change_type=t.ChangeType.from_name("image")).to_dict()
    t.ClipData.now("x")
    t.ChangeType.from_value(3).name


def clipboard_sources(s, tmp):
    # ClipboardDispatcher comes from from_clipboard below.
    record = t.ClipData("text")
    observer = t.ClipObserver(on_any=s, on_text=s)
    observer(record)
    subject = t.ClipSubject(interval=0.01, auto_start=False, on_change_data=s)
    subject.subscribe(s)
    observer.subscribe(subject)
    subject.on_next(record)
    observer.unsubscribe()
    subject.start()
    subject.stop()
    source, dispatcher = t.from_clipboard(interval=0.01, auto_start=False)
    source.subscribe(s)
    dispatcher.subject.on_next(record)


def clipboard_sinks(s, tmp):
    out = []
    subject = t.ClipSubject(auto_start=False)
    upstream = t.PublishSubject()
    handle = t.write_to_clipboard(subject, "self")(upstream).subscribe(out.append)
    for value in ("text", 42, {"content": "x"}, s):
        upstream.on_next(value)
    subject.set_text("x", source="self", tags=["t"], metadata={"k": "v"})
    subject.dispatcher.try_dispatch_once()
    handle.dispose()


def folder_records(s, tmp):
    path = os.path.join(tmp, "d")
    record = t.FolderData(path, old_path=path, change_type=t.FolderChangeType.RENAMED,
                          file_count=2, child_folder_count=1, tags=["a"], metadata={"k": "v"})
    t.FolderData.from_dict(record.to_dict())
    t.FolderData.from_json(record.to_json())
    t.FolderData.now(path)
    t.FolderChangeType(6)


def folder_observers(s, tmp):
    record = t.FolderData(os.path.join(tmp, "d"), change_type=t.FolderChangeType.CREATED)
    observer = t.FolderObserver(on_any=s, on_created=s, on_error=s)
    observer.add_hook("created", s)
    observer(record)
    observer.remove_hook("created", s)
    observer.add_hook(0, s)
    observer.clear_hooks()
    subject = t.PublishSubject()
    observer.subscribe(subject)
    subject.on_next(record)
    observer.unsubscribe()


def folder_sources_and_sinks(s, tmp):
    dispatcher = t.FolderDispatcher([tmp], backend="polling", interval=0.01)
    handle = dispatcher.subscribe(s)  # a FolderSubscriptionHandle
    dispatcher.add_path(tmp)
    dispatcher.remove_path(tmp)
    with dispatcher:
        pass
    handle.dispose()
    subject = t.FolderSubject([tmp], backend="polling", interval=0.01)
    subject.subscribe(s)
    subject.stop()
    source = t.from_foldersystem([tmp], backend="polling", auto_start=False)
    out = []
    target = os.path.join(tmp, "made", "deeper")
    t.write_to_foldersystem(None, "create")(t.Observable.of(target)).subscribe(out.append)
    t.write_to_foldersystem(None, "delete")(t.Observable.of(target)).subscribe(out.append)


def brooklet_all(s, tmp):
    out = []
    chain = (brooklet.PyObservable.from_iter([s, s]).map(identity).filter(keep_all)
             .skip(0).take(3))
    chain.subscribe(out.append).dispose()
    chain.reduce(s, lambda acc, v: v).subscribe(out.append)
    chain.first().subscribe(out.append)
    chain.collect()
    for source in (brooklet.PyObservable.of(s), brooklet.PyObservable.repeat(s, 2),
                   brooklet.PyObservable.range(0, 2), brooklet.PyObservable.empty(),
                   brooklet.PyObservable.never()):
        source.subscribe(out.append)
    for subject in (brooklet.PyPublishSubject(), brooklet.PyBehaviorSubject(s),
                    brooklet.PyReplaySubject(2)):
        handle = subject.subscribe(out.append)
        subject.on_next(s)
        handle.dispose()
    brooklet.PySubscription().dispose()
    for cls in (brooklet.PyCurrentThreadScheduler, brooklet.PyImmediateScheduler,
                brooklet.PyAsyncScheduler):
        cls()
    brooklet.PyThreadPoolScheduler(2)


SCENARIOS = {
    "core subjects": (core_subjects, 5000),
    "core transform operators": (core_transform, 3000),
    "core aggregate operators": (core_aggregate, 5000),
    "core event operators": (core_events, 5000),
    "core small classes": (core_small, 5000),
    "file records": (file_records, 5000),
    "file observers": (file_observers, 5000),
    "file sinks": (file_sinks, 2000),
    "file dispatchers": (file_dispatchers, 500),
    "file dispatcher native": (file_dispatcher_native, 150),
    "key and mouse records": (key_mouse_records, 3000),
    "key and mouse observers": (key_mouse_observers, 5000),
    "key and mouse dispatchers": (key_mouse_dispatchers, 400),
    "key and mouse sinks": (key_mouse_sinks, 2000),
    "clipboard records": (clipboard_records, 3000),
    "clipboard sources": (clipboard_sources, 300),
    "clipboard sinks": (clipboard_sinks, 300),
    "folder records": (folder_records, 5000),
    "folder observers": (folder_observers, 5000),
    "folder sources and sinks": (folder_sources_and_sinks, 300),
    "brooklet": (brooklet_all, 5000),
}


def settled(threads):
    """Collects garbage once the threads of stopped sources have ended
    (they hold their run's references until they do)."""
    assert wait_until(lambda: fuzz.native_thread_count() <= threads, timeout=10)
    gc.collect()


def measure(use, cycles, tmp):
    sentinel = Sentinel()
    fuzz.warm_clipboard()
    threads = fuzz.native_thread_count()
    # Caches, free lists and counters settle during the warm-up.
    for _ in range(max(cycles // 2, 20)):
        use(sentinel, tmp)
    settled(threads)
    refs, blocks, heap, rss = (sys.getrefcount(sentinel), sys.getallocatedblocks(),
                               heap_in_use() if _mallinfo2 else 0, resident())
    for _ in range(cycles):
        use(sentinel, tmp)
    settled(threads)
    return (sys.getrefcount(sentinel) - refs, sys.getallocatedblocks() - blocks,
            (heap_in_use() - heap) if _mallinfo2 else 0, resident() - rss)


class QuietTkinter(FakeTkinter):
    """The stand-in tkinter without its call log (which would grow).

    Every real Tk() makes a Tcl interpreter that Tcl never wholly frees
    (about 150 bytes of C heap per root, measured with plain tkinter), so the
    clipboard scenarios run against this stand-in: what they measure is our
    code alone, and the user's clipboard is never touched.
    """

    class _Forgetful(list):
        def append(self, item):
            pass

    def __init__(self):
        super().__init__()
        self.roots = self._Forgetful()  # its list of every root made

    def _step(self, root, name, *args, **kw):
        if name in self.fail:
            raise self.fail[name]


@pytest.fixture
def quiet_tk(monkeypatch):
    fake = QuietTkinter()
    fake.clipboard = "on the clipboard"
    monkeypatch.setitem(sys.modules, "tkinter", fake)
    monkeypatch.setenv("DISPLAY", "")
    return fake


# glibc keeps up to 7 freed chunks of each small size in a cache per thread,
# and mallinfo2 counts them as in use: a reading moved by whatever the last
# frees left there, 10 KiB either way with nothing leaking. So the C heap is
# read from the scenario run again in a child without that cache (the other
# figures stay those of this process, whose caches have long settled).
ISOLATED = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {tests!r})
    os.environ["DISPLAY"] = ""
    import test_leaks
    fake = test_leaks.QuietTkinter()
    fake.clipboard = "on the clipboard"
    sys.modules["tkinter"] = fake
    print(*test_leaks.measure(test_leaks.SCENARIOS[{name!r}][0], {cycles}, {tmp!r}))
""")


def measure_without_thread_caches(name, cycles, tmp):
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"),
                                      "glibc.malloc.tcache_count=0"]))
    code = ISOLATED.format(tests=os.path.dirname(__file__), name=name, cycles=cycles, tmp=tmp)
    result = run_script(code, timeout=600, env={"GLIBC_TUNABLES": tunables})
    assert result.returncode == 0, result.stderr[-4000:]
    return [int(figure) for figure in result.stdout.splitlines()[-1].split()]


@pytest.mark.parametrize("name", SCENARIOS)
def test_cycles_keep_nothing(name, tmp_path, capfd, quiet_tk):
    use, cycles = SCENARIOS[name]
    if SANITIZED:
        cycles = max(cycles // 20, 10)
    refs, blocks, heap, rss = measure(use, cycles, str(tmp_path))
    if _mallinfo2 and not SANITIZED:
        heap = measure_without_thread_caches(name, cycles, str(tmp_path))[2]
    capfd.readouterr()  # the keyboard and mouse stubs write lines
    assert refs == 0, f"{refs} references to the sentinel kept over {cycles} cycles"
    if SANITIZED:
        return
    assert blocks <= 256 + cycles // 20, f"{blocks} Python blocks kept over {cycles} cycles"
    if _mallinfo2:
        assert heap <= 16 * 1024 + 2 * cycles, f"C heap grew by {heap} bytes over {cycles} cycles"
    assert rss <= 1024 * 1024, f"resident memory grew by {rss} bytes over {cycles} cycles"


def test_every_class_is_exercised():
    """Each exported class appears in some scenario (by name in this file)."""
    with open(__file__, encoding="utf-8") as f:
        source = f.read()
    missing = [c.__name__ for m in fuzz.modules() for c in vars(m).values()
               if isinstance(c, type) and c.__module__ in ("tidewire", "brooklet")
               and c.__name__ not in source]
    # The sink operator classes are reached through write_to_keyboard,
    # write_to_mouse and write_to_clipboard above.
    missing = [n for n in missing
               if not n.startswith(("_WriteKeyboard", "_WriteMouse", "_WriteToClipboard"))
               and n != "_ValueWriter"]
    assert sorted(set(missing)) == []
