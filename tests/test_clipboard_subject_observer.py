"""ClipSubject and ClipObserver."""
import gc
import threading
import weakref

import pytest

from clipboard_fakes import fake_tk  # noqa: F401  (fixture)
from conftest import wait_until
from tidewire import (ChangeType, ClipboardDispatcher, ClipData, ClipObserver, ClipSubject,
                      Observable, PublishSubject, Subscription)


def record(kind):
    return ClipData("x", change_type=ChangeType.from_value(kind))


# ClipObserver ----------------------------------------------------------------

@pytest.mark.parametrize("value, reached", [
    (record(0), ["text", "any"]),
    (record(1), ["files", "any"]),
    (record(2), ["image", "any"]),
    (record(3), ["any"]),   # HTML
    (record(5), ["any"]),   # CLEAR
    (ClipData.from_dict({"change_type": 200}), ["any"]),
    (5, ["text", "any"]),
    ("plain", ["text", "any"]),
    (None, ["text", "any"]),
])
def test_routing(value, reached):
    seen = []
    observer = ClipObserver(*(lambda v, n=n: seen.append(n) for n in ("text", "files", "image",
                                                                    "any")))
    assert observer(value) is None
    assert seen == reached


class Kinded:
    def __init__(self, change_type):
        self.change_type = change_type


class NoIntButIndex:
    def __int__(self):
        raise ValueError("no int")

    def __index__(self):
        return 1


@pytest.mark.parametrize("change_type, reached", [
    (2, "image"),                 # a plain int works through int.__int__
    (NoIntButIndex(), "files"),   # __int__ raises: the object itself as an integer
    ("two", "text"),              # not a number at all: kind 0
    (2**70, "text"),              # too large: kind 0
])
def test_routing_by_any_change_type_attribute(change_type, reached):
    seen = []
    observer = ClipObserver(on_text=lambda v: seen.append("text"),
                            on_files=lambda v: seen.append("files"),
                            on_image=lambda v: seen.append("image"))
    observer(Kinded(change_type))
    assert seen == [reached]


def test_raising_callback_does_not_stop_on_any():
    seen = []

    def boom(value):
        raise RuntimeError("callback failed")

    observer = ClipObserver(on_text=boom, on_any=seen.append, on_image=5)  # 5 is not callable
    assert observer("v") is None
    assert observer(record(2)) is None
    assert len(seen) == 2


def test_callback_may_call_the_observer_again():
    seen = []

    def again(value):
        seen.append(value)
        if value == "outer":
            observer("inner")

    observer = ClipObserver(on_any=again)
    observer("outer")
    assert seen == ["outer", "inner"]


def test_concurrent_delivery_with_lock_released_in_callbacks():
    seen = []
    gate = threading.Barrier(2, timeout=5)

    def wait_for_other(value):
        gate.wait()  # releases the interpreter lock while the other thread delivers
        seen.append(value)

    observer = ClipObserver(on_any=wait_for_other)
    other = threading.Thread(target=observer, args=("other",))
    other.start()
    observer("main")
    other.join(5)
    assert sorted(seen) == ["main", "other"]


@pytest.mark.parametrize("make_target", [
    lambda: PublishSubject(),
    lambda: Observable.from_subscribe_fn(lambda o: o("from fn")),
])
def test_subscribe_and_unsubscribe(make_target):
    seen = []
    observer = ClipObserver(on_any=seen.append)
    target = make_target()
    subscription = observer.subscribe(target)
    assert isinstance(subscription, Subscription)
    if isinstance(target, PublishSubject):
        target.on_next("live")
        observer.unsubscribe()
        target.on_next("after")
        assert seen == ["live"] and subscription.is_disposed()
    else:
        assert seen == ["from fn"]


def test_subscribe_through_a_dispatcher_subject(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    seen = []
    observer = ClipObserver(on_text=seen.append)
    assert isinstance(subject.dispatcher, ClipboardDispatcher)
    observer.subscribe(subject.dispatcher)  # no subscribe of its own: goes through .subject
    subject.on_next("via dispatcher")
    assert seen == ["via dispatcher"]
    with pytest.raises(TypeError, match="^subject_or_observable 必须是有 subscribe 方法的对象$"):
        observer.subscribe(5)


def test_unsubscribe_disposes_in_order_once():
    order = []

    class Handle:
        def __init__(self, name):
            self.name = name

        def dispose(self):
            order.append(self.name)
            if self.name == "b":
                raise RuntimeError("ignored")

    class Source:
        def __init__(self, handle):
            self.handle = handle

        def subscribe(self, observer):
            return self.handle

    observer = ClipObserver()
    for name in ("a", "b", "c"):
        observer.subscribe(Source(Handle(name)))
    observer.subscribe(Source(object()))  # no dispose: skipped
    assert observer.unsubscribe() is None
    observer.unsubscribe()
    assert order == ["a", "b", "c"]


def test_subscribe_exception_propagates_and_keeps_nothing():
    class Bad:
        def subscribe(self, observer):
            raise KeyError("refused")

    observer = ClipObserver()
    with pytest.raises(KeyError):
        observer.subscribe(Bad())


def test_observer_cycle_is_collected():
    class App:
        def __init__(self):
            self.observer = ClipObserver(on_any=self.handle)
            self.subject = PublishSubject()
            self.observer.subscribe(self.subject)

        def handle(self, value):
            pass

    app = App()
    alive = weakref.ref(app)
    del app
    gc.collect()
    assert alive() is None


# ClipSubject -------------------------------------------------------------------

def test_subject_start_stop(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, interval=0.02)
    assert not subject.is_running and not subject.dispatcher.is_running
    subject.start()
    assert subject.is_running and subject.dispatcher.is_running
    subject.stop()
    assert not subject.is_running and not subject.dispatcher.is_running
    subject.start()
    assert subject.is_running
    subject.stop()
    running = ClipSubject(interval=0.02)
    try:
        assert running.is_running and running.dispatcher.is_running
    finally:
        running.stop()


def test_subject_forwards_and_writes(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, self_source="src", tags=["T"])
    seen = []
    subscription = subject.subscribe(seen.append)
    assert isinstance(subscription, Subscription)
    assert subject.subject is subject.dispatcher.subject
    assert subject.backend_name == "polling"
    subject.on_next(12345)
    record_ = subject.set_text("hello", tags=["A"])
    assert fake_tk.clipboard == "hello"
    assert (record_.change_type.name, record_.metadata["_source"], record_.tags) == \
        ("TEXT", "src", ["A", "T"])
    other = subject.set_clipboard(b"\x01", source="elsewhere")
    assert other.metadata == {"_source": "elsewhere"} and other.change_type.name == "IMAGE"
    assert seen == [12345, record_, other]
    assert subject.dispatch_count == 2 and subject.self_filtered_count == 0
    assert not hasattr(subject, "duplicate_count")
    subject.on_completed()
    subject.on_next("gone")
    assert seen[-1] is other


def test_set_text_requires_str(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    with pytest.raises(TypeError, match="text"):
        subject.set_text(b"bytes")
    assert fake_tk.calls == []


def test_subject_context_manager_starts_and_stops_nothing(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    with subject as entered:
        assert entered is subject and not subject.is_running
    running = ClipSubject(interval=0.02)
    with running:
        pass
    assert running.is_running
    running.stop()


@pytest.mark.parametrize("kwargs, name", [
    ({"interval": "fast"}, "interval"), ({"backend": 1}, "backend"),
    ({"tags": "one"}, "tags"), ({"filter_self": 1}, "filter_self"),
    ({"self_source": 1}, "self_source"), ({"auto_start": "yes"}, "auto_start"),
])
def test_subject_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=name):
        ClipSubject(**kwargs)


def test_subject_accepts_the_ignored_arguments(fake_tk):  # noqa: F811
    subject = ClipSubject(1, "X11", ["TEXT"], ["t"], False, object(), "me", False, None)
    assert subject.backend_name == "polling" and not subject.is_running
    assert subject.set_text("x").tags == ["t"]


def test_subject_with_subscriber_cycle_is_collected(fake_tk):  # noqa: F811
    class App:
        def __init__(self):
            self.clip = ClipSubject(auto_start=False)
            self.clip.subscribe(self.handle)

        def handle(self, value):
            pass

    app = App()
    alive = weakref.ref(app)
    del app
    gc.collect()
    assert alive() is None


def test_running_subject_delivers_to_observer(fake_tk):  # noqa: F811
    texts = []
    subject = ClipSubject(interval=0.02)
    try:
        ClipObserver(on_text=texts.append).subscribe(subject)
        fake_tk.clipboard = "polled"
        assert wait_until(lambda: [r.content for r in texts] == ["polled"])
    finally:
        subject.stop()
