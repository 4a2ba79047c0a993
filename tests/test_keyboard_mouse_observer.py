"""KeyObserver and MouseObserver: routing by kind, click detection, the drag
tracker and subscription handling."""
import threading

import pytest

from tidewire import (KeyboardDispatcher, KeyData, KeyEventType, KeyObserver, MouseData,
                      MouseObserver, PublishSubject)


def recorder(log, name):
    return lambda value: log.append((name, value))


def key(is_press=True, **kwargs):
    return KeyData(65, is_press=is_press, **kwargs)


def mouse(kind, x=0, y=0):
    return MouseData(x, y, kind)


def test_key_observer_routes_by_is_press():
    log = []
    obs = KeyObserver(on_press=recorder(log, "press"), on_release=recorder(log, "release"),
                      on_hold=recorder(log, "hold"), on_any=recorder(log, "any"),
                      on_hotkey=recorder(log, "hotkey"))
    down, up = key(True), key(False)
    hold = key(True, event_type=KeyEventType.KEY_HOLD)
    for record in (down, up, hold):
        assert obs(record) is None
    assert log == [("press", down), ("any", down), ("release", up), ("any", up),
                   ("press", hold), ("any", hold)]


def test_failing_or_uncallable_callbacks_do_not_stop_the_rest(capfd):
    def boom(_):
        raise RuntimeError("boom")
    log = []
    KeyObserver(on_press=boom, on_any=recorder(log, "any"))(key())
    KeyObserver(on_press=42, on_any=recorder(log, "any"))(key())
    assert [name for name, _ in log] == ["any", "any"]
    assert capfd.readouterr() == ("", "")  # nothing is printed for them


@pytest.mark.parametrize("obs, record, name", [
    (KeyObserver(), MouseData(0, 0, 0), "fd"),
    (KeyObserver(), 65, "fd"),
    (MouseObserver(), KeyData(65), "md"),
])
def test_wrong_record_class_names_the_argument(obs, record, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        obs(record)


MOUSE_CALLBACKS = ["on_move", "on_left_down", "on_left_up", "on_right_down", "on_right_up",
                   "on_middle_down", "on_middle_up", "on_scroll", "on_drag"]


def make_mouse_observer(log, **extra):
    callbacks = {name: recorder(log, name) for name in MOUSE_CALLBACKS}
    callbacks.update(on_click=recorder(log, "on_click"), on_any=recorder(log, "on_any"))
    callbacks.update(extra)
    return MouseObserver(**callbacks)


@pytest.mark.parametrize("kind", range(10))
def test_mouse_observer_routes_every_kind(kind):
    log = []
    obs = make_mouse_observer(log)
    record = mouse(kind)
    obs(record)
    expected = [(MOUSE_CALLBACKS[kind], record)] if kind < 9 else []
    assert log == expected + [("on_any", record)]


@pytest.mark.parametrize("down, up, clicked", [
    ((100, 100), (102, 98), True),
    ((100, 100), (100, 100), True),
    ((100, 100), (103, 100), False),
    ((100, 100), (100, 97), False),
    ((-2**31, 0), (2**31 - 1, 0), False),  # no overflow in the distance
])
def test_click_detection(down, up, clicked):
    log = []
    obs = make_mouse_observer(log)
    obs(mouse(1, *down))
    release = mouse(2, *up)
    obs(release)
    clicks = [value for name, value in log if name == "on_click"]
    assert clicks == ([release] if clicked else [])
    # The press position is used up: a second release is no click.
    obs(mouse(2, *down))
    assert [value for name, value in log if name == "on_click"] == clicks


def test_release_without_press_is_no_click():
    log = []
    make_mouse_observer(log)(mouse(2, 5, 5))
    assert "on_click" not in [name for name, _ in log]


def test_drag_tracker():
    log = []
    obs = make_mouse_observer(log)
    assert obs._handle_drag_move(mouse(0, 15, 12)) is None  # left not pressed: nothing
    assert log == []
    obs(mouse(1, 10, 10))
    log.clear()
    obs._handle_drag_move(mouse(0, 15, 12))
    obs._handle_drag_move(mouse(0, 20, 30))
    assert log == [("on_drag", (10, 10, 15, 12)), ("on_drag", (15, 12, 20, 30))]
    obs(mouse(2, 20, 30))
    log.clear()
    obs._handle_drag_move(mouse(0, 1, 1))
    assert log == []
    # A DRAG record reaching the call hands on_drag the record itself.
    drag = mouse(8, 3, 4)
    obs(drag)
    assert log == [("on_drag", drag), ("on_any", drag)]


def test_observer_docstrings():
    assert KeyObserver.subscribe.__doc__ == "订阅主题（通常是 KeyboardDispatcher 或类似对象）"
    assert MouseObserver.subscribe.__doc__ == "订阅主题"
    for cls in (KeyObserver, MouseObserver):
        assert cls.attach.__doc__ == "链式订阅：订阅后返回 self"
        assert cls.unsubscribe.__doc__ == "退订：释放订阅"
        assert cls.is_subscribed.__doc__ == "是否已订阅"
        assert cls.__enter__.__doc__ == "Context manager 入口"
        assert cls.__exit__.__doc__ == "Context manager 出口"
    assert MouseObserver._handle_drag_move.__doc__ == "内部处理拖拽事件的回调"


class RecordingSubject:
    """Stands in for a subject and records what subscribe receives."""

    def __init__(self):
        self.calls = []

    def subscribe(self, *args):
        self.calls.append(args)
        return Handle()


class Handle:
    def __init__(self):
        self.disposed = 0

    def dispose(self):
        self.disposed += 1


@pytest.mark.parametrize("cls", [KeyObserver, MouseObserver])
@pytest.mark.parametrize("given, passed", [
    ({}, 1),
    ({"on_error": print}, 2),
    ({"on_completed": print}, 1),  # on_completed alone is not handed over
    ({"on_error": print, "on_completed": print}, 3),
])
def test_subscribe_passes_the_wrappers(cls, given, passed):
    subject = RecordingSubject()
    obs = cls(**given)
    handle = obs.subscribe(subject)
    assert isinstance(handle, Handle) and obs.is_subscribed
    (args,) = subject.calls
    assert len(args) == passed
    assert type(args[0]).__name__ == f"{cls.__name__}Wrapper"
    if passed >= 2:
        assert type(args[1]).__name__ == f"{cls.__name__}ErrorWrapper"
    if passed == 3:
        assert type(args[2]).__name__ == f"{cls.__name__}CompletedWrapper"
    obs.unsubscribe()
    assert handle.disposed == 1 and not obs.is_subscribed
    obs.unsubscribe()  # nothing left to dispose
    assert handle.disposed == 1


def test_wrappers_forward_and_swallow(capfd):
    log = []
    subject = RecordingSubject()

    def failing(value):
        log.append(value)
        raise ValueError("ignored")
    KeyObserver(on_any=failing, on_error=failing, on_completed=failing).subscribe(subject)
    wrapper, error_wrapper, completed_wrapper = subject.calls[0]
    record, err = key(), KeyError("x")
    assert wrapper(record) is None
    assert error_wrapper(err) is None
    assert completed_wrapper() is None
    assert log == [record, err, None]
    assert log[1] is err
    assert wrapper(12) is None  # the observer's TypeError is swallowed too
    with pytest.raises(TypeError, match="No constructor defined for KeyObserverWrapper"):
        type(wrapper)(KeyObserver())
    assert capfd.readouterr() == ("", "")


def test_subscribe_to_a_core_subject_and_dispatcher():
    log = []
    subject = PublishSubject()
    obs = KeyObserver(on_press=recorder(log, "press"), on_error=print, on_completed=print)
    handle = obs.subscribe(subject)
    record = key()
    subject.on_next(record)
    subject.on_next(key(False))
    assert log == [("press", record)]
    with obs as same:
        assert same is obs
    assert handle.is_disposed() and not obs.is_subscribed
    subject.on_next(record)
    assert log == [("press", record)]
    # A dispatcher's subscribe takes on_next only: the longer forms fail there.
    with pytest.raises(TypeError):
        obs.subscribe(KeyboardDispatcher())
    assert not obs.is_subscribed
    KeyObserver(on_press=print).subscribe(KeyboardDispatcher())


def test_second_subscribe_keeps_the_first_alive():
    subject = PublishSubject()
    log = []
    obs = KeyObserver(on_any=recorder(log, "any"))
    first = obs.subscribe(subject)
    second = obs.subscribe(subject)
    subject.on_next(key())
    assert len(log) == 2 and not first.is_disposed()
    obs.unsubscribe()
    assert second.is_disposed() and not first.is_disposed()


def test_attach_shares_the_subscription_and_state():
    subject = PublishSubject()
    log = []
    obs = MouseObserver(on_click=recorder(log, "click"))
    attached = obs.attach(subject)
    assert type(attached) is MouseObserver and attached is not obs
    assert obs.is_subscribed and attached.is_subscribed
    obs(mouse(1, 5, 5))        # press seen by one object ...
    attached(mouse(2, 6, 6))   # ... completes a click on the other
    assert len(log) == 1
    attached.unsubscribe()
    assert not obs.is_subscribed


def test_unsubscribe_resets_click_state_and_propagates_dispose_errors():
    class BadHandle:
        def dispose(self):
            raise OSError("cannot")

    class Subject:
        def subscribe(self, observer):
            return BadHandle()

    log = []
    obs = MouseObserver(on_click=recorder(log, "click"))
    obs.subscribe(Subject())
    obs(mouse(1, 5, 5))
    with pytest.raises(OSError):
        obs.unsubscribe()
    assert not obs.is_subscribed
    obs(mouse(2, 5, 5))
    assert log == []  # the press was forgotten


def test_callbacks_may_reenter_the_observer():
    # A callback that calls back into the same observer, from this thread and
    # from another, must not deadlock.
    log = []
    results = []

    def on_press(record):
        log.append("press")
        if len(log) < 3:
            obs(record)
        worker = threading.Thread(target=lambda: results.append(obs.is_subscribed))
        worker.start()
        worker.join(5)
        results.append(not worker.is_alive())

    obs = KeyObserver(on_press=on_press)
    obs(key())
    assert log == ["press"] * 3 and all(results[1::2])

    drags = []

    def on_drag(value):
        drags.append(value)
        if len(drags) == 1:
            mobs._handle_drag_move(mouse(0, 7, 7))

    mobs = MouseObserver(on_drag=on_drag)
    mobs(mouse(1, 0, 0))
    mobs._handle_drag_move(mouse(0, 5, 5))
    assert drags[0] == (0, 0, 5, 5) and len(drags) == 1
