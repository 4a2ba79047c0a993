"""KeySubject and MouseSubject, the from_keyboard / from_mouse sources and the
write_to_keyboard / write_to_mouse sinks. Actions are seen through the lines
the real dispatchers write."""
import pytest

import tidewire
from tidewire import (KeyboardDispatcher, KeyData, KeySubject, MouseData, MouseDispatcher,
                      MouseSubject, Observable, PublishSubject, Subscription, from_keyboard,
                      from_mouse, write_to_keyboard, write_to_mouse)

PRESS = "[keyboard_mouse] press_key: 仅在 Windows 下支持，跳过 key_code={}"
RELEASE = "[keyboard_mouse] release_key: 仅在 Windows 下支持，跳过 key_code={}"
MOVE_TO = "[keyboard_mouse] move_to: 仅在 Windows 下支持，跳过 x={}, y={}"
CLICK = "[keyboard_mouse] click: 仅在 Windows 下支持，跳过 button={}"
SCROLL = "[keyboard_mouse] scroll: 仅在 Windows 下支持，跳过 delta={}"
HOTKEY = "[keyboard_mouse] hotkey: 仅在 Windows 下支持，跳过"


def action_lines(text):
    """The lines of actions, without the polling backends' query lines."""
    return [line for line in text.splitlines()
            if "get_async_key_state" not in line and "get_cursor_pos" not in line]


def quiet(subject):
    # Actions need no polling: stopping the dispatcher behind the subject's
    # back ends its pass now, so no query line is written after the test.
    subject.dispatcher.stop()
    return subject


@pytest.fixture
def key_subject():
    return quiet(KeySubject())


@pytest.fixture
def mouse_subject():
    return quiet(MouseSubject())


# Subjects -------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, dispatcher_cls", [(KeySubject, KeyboardDispatcher),
                                                 (MouseSubject, MouseDispatcher)])
def test_subject_creates_and_starts_its_dispatcher(cls, dispatcher_cls):
    s = cls(interval=1e6)
    d = s.dispatcher
    assert type(d) is dispatcher_cls and s.dispatcher is d
    assert s.is_running and d.is_running
    assert s.subject is d.subject and s.backend_name == "polling"
    assert (s.dispatch_count, s.self_filtered_count) == (0, 0)
    assert not hasattr(s, "error_count")
    assert s.stop() is None and s.stop() is None
    assert not s.is_running and not d.is_running
    s.start()
    assert s.is_running and d.is_running
    assert s.__del__() is None  # an ordinary method: stops the dispatcher
    assert not s.is_running and not d.is_running


def test_subject_running_flag_tracks_only_its_own_calls(key_subject):
    # key_subject's dispatcher was stopped directly.
    key_subject.start()  # the subject thinks it is running: the dispatcher is not called
    assert key_subject.is_running and not key_subject.dispatcher.is_running


def test_subject_context_manager():
    with MouseSubject(interval=1e6) as s:
        assert type(s) is MouseSubject and s.is_running
    assert not s.is_running and not s.dispatcher.is_running
    with s as again:  # __enter__ starts a stopped subject again
        assert again is s and s.dispatcher.is_running
    assert s.__exit__(None, None, None) is False


def test_subject_subscribe_uses_the_dispatchers_subject(key_subject):
    got = []
    handle = key_subject.subscribe(got.append)
    assert type(handle) is Subscription
    key_subject.subject.on_next("x")
    assert got == ["x"]


@pytest.mark.parametrize("kwargs, error", [
    ({"backend": None}, TypeError), ({"interval": "1"}, TypeError), ({"filter_self": 0}, TypeError),
])
def test_subject_constructor_arguments(kwargs, error):
    with pytest.raises(error):
        KeySubject(**kwargs)


def test_key_subject_forwards_actions(key_subject, capfd):
    capfd.readouterr()
    key_subject.press("A")
    key_subject.release("enter")
    key_subject.tap("B")
    key_subject.type_text("c")
    key_subject.hotkey(["Ctrl", "C"])
    assert action_lines(capfd.readouterr().out) == [
        PRESS.format(65), RELEASE.format(13), PRESS.format(66), RELEASE.format(66),
        PRESS.format(67), RELEASE.format(67), HOTKEY]
    with pytest.raises(TypeError):
        key_subject.hotkey("Ctrl")
    with pytest.raises(TypeError):
        key_subject.press(65)
    with pytest.raises(ValueError, match=r"^Unknown key: NoSuchKey$"):
        key_subject.press("NoSuchKey")
    assert action_lines(capfd.readouterr().out) == []


def test_mouse_subject_forwards_actions(mouse_subject, capfd):
    capfd.readouterr()
    mouse_subject.move_to(1, 2)
    mouse_subject.move_relative(3, 4)
    mouse_subject.click("left")
    mouse_subject.double_click("x")
    mouse_subject.scroll(-5)
    mouse_subject.drag(1, 2, 3, 4)
    assert action_lines(capfd.readouterr().out) == [
        MOVE_TO.format(1, 2), "[keyboard_mouse] move_relative: 仅在 Windows 下支持，跳过 dx=3, dy=4",
        CLICK.format("left"), CLICK.format("x"), CLICK.format("x"), SCROLL.format(-5),
        MOVE_TO.format(1, 2), "[keyboard_mouse] left_down: not supported on this platform",
        MOVE_TO.format(3, 4), "[keyboard_mouse] left_up: not supported on this platform"]
    with pytest.raises(OverflowError):
        mouse_subject.move_to(0, 2**31)


def test_subject_docstrings():
    assert KeySubject.__doc__ == "KeySubject：键盘事件主题，封装 KeyboardDispatcher"
    assert MouseSubject.__doc__ == "MouseSubject：鼠标事件主题，封装 MouseDispatcher"


# Sources ---------------------------------------------------------------------------------

@pytest.mark.parametrize("source, cls", [(from_keyboard, KeyboardDispatcher),
                                         (from_mouse, MouseDispatcher)])
def test_from_device(source, cls):
    subject, dispatcher = pair = source(interval=1e6)
    try:
        assert type(pair) is tuple and len(pair) == 2
        assert type(dispatcher) is cls and dispatcher.is_running
        assert subject is dispatcher.subject and type(subject) is PublishSubject
    finally:
        dispatcher.stop()
    subject, dispatcher = source("auto", 0.05, False, False, object())
    assert not dispatcher.is_running


@pytest.mark.parametrize("kwargs", [{"auto_start": 1}, {"backend": 3}, {"interval": None}])
def test_from_device_argument_errors(kwargs):
    with pytest.raises(TypeError):
        from_keyboard(**kwargs)


def test_source_docstrings():
    assert from_keyboard.__doc__ == "从键盘创建设 Subject + Dispatcher 元组"
    assert from_mouse.__doc__ == "从鼠标创建 Subject + Dispatcher 元组"
    assert write_to_keyboard.__doc__ == "创建键盘写入操作符"
    assert write_to_mouse.__doc__ == "创建鼠标写入操作符"


# Sinks ----------------------------------------------------------------------------------

class Upstream:
    """A stand-in upstream that keeps the handler it is given."""

    def subscribe(self, handler):
        self.handler = handler
        return "upstream handle"


def sink(write, dispatcher):
    """The handler of write(dispatcher) applied to a stand-in upstream, and
    what it passes downstream."""
    upstream, passed = Upstream(), []
    observable = write(dispatcher)(upstream)
    assert observable.subscribe(passed.append) == "upstream handle"
    return upstream.handler, passed


@pytest.mark.parametrize("item, lines", [
    ("hi", [PRESS.format(72), RELEASE.format(72), PRESS.format(73), RELEASE.format(73)]),
    (65, [PRESS.format(65), RELEASE.format(65)]),
    (True, [PRESS.format(1), RELEASE.format(1)]),
    (-1, [PRESS.format(2**32 - 1), RELEASE.format(2**32 - 1)]),
    (2**40, []),  # outside the 32-bit range: no case matches
    (1.5, []),
    (KeyData(65), [PRESS.format(65)]),
    (KeyData(13, is_press=False), [RELEASE.format(13)]),
    (KeyData(65, key_name="enter"), [PRESS.format(13)]),
    ({"text": "a"}, [PRESS.format(65), RELEASE.format(65)]),
    ({"text": "a", "key": "B"}, [PRESS.format(65), RELEASE.format(65)]),
    ({"key": "A", "is_press": False}, [RELEASE.format(65)]),
    ({"key": "A", "is_press": True}, [PRESS.format(65)]),
    ({"key": "A"}, [PRESS.format(65), RELEASE.format(65)]),
    ({"key_code": 13}, [PRESS.format(13), RELEASE.format(13)]),
    ({"key_code": 4660, "is_press": False}, [RELEASE.format(4660)]),
    ({"other": 1}, []),
    (None, []),
])
def test_keyboard_handler(capfd, item, lines):
    handler, passed = sink(write_to_keyboard, KeyboardDispatcher())
    assert handler(item) is None
    assert capfd.readouterr().out.splitlines() == lines
    assert passed == [item]


@pytest.mark.parametrize("item, error", [
    ({"key": "NoSuchKey"}, ValueError),
    ({"text": 5}, TypeError),
    ({"key": "A", "is_press": 1}, TypeError),
    ({"key_code": -1}, OverflowError),
    (KeyData(65, key_name="NoSuchKey"), ValueError),
])
def test_keyboard_handler_errors_keep_the_item(capfd, item, error):
    handler, passed = sink(write_to_keyboard, KeyboardDispatcher())
    with pytest.raises(error):
        handler(item)
    assert passed == [] and capfd.readouterr().out == ""


@pytest.mark.parametrize("item, lines", [
    (MouseData(10, 20, 1, "left"), [MOVE_TO.format(10, 20), CLICK.format("left")]),
    (MouseData(10, 20, 3, "right"), [MOVE_TO.format(10, 20), CLICK.format("right")]),
    (MouseData(1, 2, 0), [MOVE_TO.format(1, 2)]),
    (MouseData(1, 2, 8), [MOVE_TO.format(1, 2)]),
    (MouseData(1, 2, 6, "middle"), [CLICK.format("middle")]),
    (MouseData(1, 2, 7, delta=-240), [SCROLL.format(-240)]),
    (MouseData(1, 2, 9), []),
    ((5, 6, 7), [SCROLL.format(6)]),
    ((5, 6, 7, -3), [SCROLL.format(-3)]),
    ([1, 2, 0], [MOVE_TO.format(1, 2)]),
    ((1, 2, 1), [MOVE_TO.format(1, 2), CLICK.format("left")]),
    ((1, 2, 2), [CLICK.format("left")]),
    ((1, 2, 3), [MOVE_TO.format(1, 2), CLICK.format("right")]),
    ((1, 2, 4), [CLICK.format("right")]),
    ((1, 2, 5), [MOVE_TO.format(1, 2), CLICK.format("middle")]),
    ((1, 2, 6), [CLICK.format("middle")]),
    ((1, 2, 8), []),
    ((1, 2), []),
    ({"event": "SCROLL"}, [SCROLL.format(120)]),
    ({"event": "scroll", "delta": -1, "x": 5}, [SCROLL.format(-1)]),
    ({"event": "drag", "x": 1, "y": 2, "to_x": 9},
     [MOVE_TO.format(1, 2), "[keyboard_mouse] left_down: not supported on this platform",
      MOVE_TO.format(9, 2), "[keyboard_mouse] left_up: not supported on this platform"]),
    ({}, [MOVE_TO.format(0, 0)]),
    ({"x": 3, "y": 4}, [MOVE_TO.format(3, 4)]),
    ({"event": "Left", "x": 3, "y": 4, "button": "middle"},
     [MOVE_TO.format(3, 4), CLICK.format("middle")]),
    ({"event": "click"}, [MOVE_TO.format(0, 0), CLICK.format("left")]),
    ({"event": "RIGHT_CLICK", "button": "ignored"}, [MOVE_TO.format(0, 0), CLICK.format("right")]),
    ({"event": "middle"}, [MOVE_TO.format(0, 0), CLICK.format("middle")]),
    ({"event": "hover"}, []),
    ("move", []),
    (42, []),
])
def test_mouse_handler(capfd, item, lines):
    handler, passed = sink(write_to_mouse, MouseDispatcher())
    assert handler(item) is None
    assert capfd.readouterr().out.splitlines() == lines
    assert passed == [item]


@pytest.mark.parametrize("item, error", [
    ((1, "a", 0), TypeError),
    ((1, 2, 256), OverflowError),
    ((1, 2, 7, "x"), TypeError),
    ({"x": "1"}, TypeError),
    ({"event": 5}, TypeError),
    ({"event": "scroll", "delta": None}, TypeError),
    ({"event": "left", "button": 1}, TypeError),
])
def test_mouse_handler_errors_keep_the_item(capfd, item, error):
    handler, passed = sink(write_to_mouse, MouseDispatcher())
    with pytest.raises(error):
        handler(item)
    assert passed == [] and capfd.readouterr().out == ""


def test_downstream_errors_are_discarded(capfd):
    d = KeyboardDispatcher()
    upstream = Upstream()

    def failing(item):
        raise RuntimeError("downstream")
    write_to_keyboard(d)(upstream).subscribe(failing)
    assert upstream.handler("a") is None
    assert capfd.readouterr().out.splitlines() == [PRESS.format(65), RELEASE.format(65)]


def test_sink_chains_with_core_streams(capfd):
    passed = []
    source = Observable.from_iter(["a", 66, {"key": "C", "is_press": False}])
    handle = write_to_keyboard(KeyboardDispatcher())(source).subscribe(passed.append)
    assert type(handle) is Subscription
    assert passed == ["a", 66, {"key": "C", "is_press": False}]
    assert capfd.readouterr().out.splitlines() == [
        PRESS.format(65), RELEASE.format(65), PRESS.format(66), RELEASE.format(66),
        RELEASE.format(67)]
    # A subject upstream: values pushed later go through the sink too.
    upstream, got = PublishSubject(), []
    write_to_mouse(MouseDispatcher())(upstream).subscribe(got.append)
    upstream.on_next((7, 8, 0))
    assert got == [(7, 8, 0)] and capfd.readouterr().out.splitlines() == [MOVE_TO.format(7, 8)]


def test_write_to_accepts_dispatchers_and_subjects(key_subject, mouse_subject):
    assert type(write_to_keyboard(KeyboardDispatcher())).__name__ == "_WriteKeyboardOperator"
    assert type(write_to_keyboard(key_subject)).__name__ == "_WriteKeyboardOperator"
    assert type(write_to_mouse(mouse_subject)).__name__ == "_WriteMouseOperator"


class RaisingDispatcherAttribute:
    @property
    def dispatcher(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("write, wrong, message", [
    (write_to_keyboard, 42, "write_to_keyboard 第一个参数必须是 KeyboardDispatcher 或 KeySubject"),
    (write_to_keyboard, MouseDispatcher(), "write_to_keyboard 第一个参数必须是 KeyboardDispatcher 或 KeySubject"),
    (write_to_keyboard, RaisingDispatcherAttribute(),
     "write_to_keyboard 第一个参数必须是 KeyboardDispatcher 或 KeySubject"),
    (write_to_mouse, KeyboardDispatcher(), "write_to_mouse 第一个参数必须是 MouseDispatcher 或 MouseSubject"),
    (write_to_mouse, "x", "write_to_mouse 第一个参数必须是 MouseDispatcher 或 MouseSubject"),
])
def test_write_to_refuses_other_objects(write, wrong, message):
    with pytest.raises(TypeError) as info:
        write(wrong)
    assert str(info.value) == message


SINK_CLASSES = {
    "_WriteKeyboardOperator": "WriteKeyboardOp：键盘写入操作符，接收上游 Observable",
    "_WriteKeyboardObservable": "WriteKeyboardObs：包装上游 Observable，实现 subscribe 方法",
    "_WriteKeyboardHandler": "WriteKeyboardHandler：处理每个值，写入键盘事件后透传给下游",
    "_WriteMouseOperator": "WriteMouseOp：鼠标写入操作符，接收上游 Observable",
    "_WriteMouseObservable": "WriteMouseObs：包装上游 Observable，实现 subscribe 方法",
    "_WriteMouseHandler": "WriteMouseHandler：处理每个值，执行鼠标操作后透传给下游",
}


@pytest.mark.parametrize("name, doc", SINK_CLASSES.items())
def test_sink_classes_have_no_constructor(name, doc):
    cls = getattr(tidewire, name)
    assert cls.__doc__ == doc
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


def test_registration_order():
    names = tidewire.__all__
    ours = ["KeyEventType", "MouseEventType", "KeyModifier", "KeyData", "MouseData",
            "KeyboardDispatcher", "MouseDispatcher", "KeySubject", "MouseSubject", "KeyObserver",
            "MouseObserver", "_WriteKeyboardOperator", "_WriteKeyboardObservable",
            "_WriteKeyboardHandler", "_WriteMouseOperator", "_WriteMouseObservable",
            "_WriteMouseHandler", "from_keyboard", "from_mouse", "write_to_keyboard",
            "write_to_mouse"]
    start = names.index("KeyEventType")
    assert names[start:start + len(ours)] == ours
    for hidden in ("KeyObserverWrapper", "MouseObserverErrorWrapper", "SEQUENCE_COUNTER"):
        assert not hasattr(tidewire, hidden)
