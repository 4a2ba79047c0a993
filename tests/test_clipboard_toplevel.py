"""from_clipboard and the clipboard sink (write_to_clipboard)."""
import gc

import pytest

import tidewire
from clipboard_fakes import fake_tk  # noqa: F401  (fixture)
from tidewire import (ChangeType, ClipboardDispatcher, ClipData, ClipSubject, Observable,
                      PublishSubject, _ValueWriter, _WriteToClipboardOperator,
                      _WriteToClipboardSubscribeFn, from_clipboard, write_to_clipboard)


def test_registration_order():
    names = tidewire.__all__
    start = names.index("ChangeType")
    assert names[start:start + 10] == [
        "ChangeType", "ClipData", "ClipboardDispatcher", "ClipObserver", "ClipSubject",
        "_WriteToClipboardOperator", "_WriteToClipboardSubscribeFn", "_ValueWriter",
        "from_clipboard", "write_to_clipboard"]


def test_from_clipboard(fake_tk):  # noqa: F811
    subject, dispatcher = from_clipboard(interval=0.02)
    try:
        assert isinstance(subject, PublishSubject) and isinstance(dispatcher, ClipboardDispatcher)
        assert subject is dispatcher.subject and dispatcher.is_running
    finally:
        dispatcher.stop()
    idle_subject, idle = from_clipboard(auto_start=False, tags=["t"], self_source="me")
    assert not idle.is_running
    assert idle.set_clipboard("x").tags == ["t"]


@pytest.mark.parametrize("args, kwargs", [
    ((0.2,), {}),
    ((), {"tags": "single"}),
    ((), {"interval": "slow"}),
    ((), {"auto_start": 1}),
    ((), {"filter_self": None.__class__}),
    ((), {"nonsense": 1}),
])
def test_from_clipboard_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        from_clipboard(*args, **kwargs)


@pytest.mark.parametrize("cls", [_WriteToClipboardOperator, _WriteToClipboardSubscribeFn,
                                 _ValueWriter])
def test_sink_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()


def sink(dispatcher_or_subject, source=None):
    """A subject feeding the sink, and the records the sink passes on."""
    upstream = PublishSubject()
    out = []
    operator = write_to_clipboard(dispatcher_or_subject, source)
    assert isinstance(operator, _WriteToClipboardOperator)
    observable = operator(upstream)
    assert isinstance(observable, Observable)
    observable.subscribe(out.append)
    return upstream, out


def test_str_is_written_and_passed_on(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, self_source="self")
    upstream, out = sink(subject)
    upstream.on_next("hello")
    assert fake_tk.clipboard == "hello"
    assert [(r.content, r.change_type.name, r.metadata["_source"]) for r in out] == \
        [("hello", "TEXT", "self")]
    upstream2, out2 = sink(subject.dispatcher, source="sink")
    upstream2.on_next("again")
    assert out2[0].metadata["_source"] == "sink" and fake_tk.clipboard == "again"


@pytest.mark.parametrize("value, content, kind", [
    (b"\x01\x02", [1, 2], "IMAGE"),
    (bytearray(b"\xff"), [255], "IMAGE"),
    ([3, 4], [3, 4], "IMAGE"),
    (5, "5", "TEXT"),
    (None, "None", "TEXT"),
    (2.5, "2.5", "TEXT"),
    ({"content": "from dict"}, "from dict", "TEXT"),
    ({"content": b"\x09"}, [9], "IMAGE"),
    ({"nothing": 1}, None, "CLEAR"),
    ({"content": "h", "change_type": 3}, "h", "TEXT"),  # an int is not a kind
    ({"content": "h", "change_type": ChangeType.from_value(3)}, "h", "HTML"),
    (["seq", ["/f"], ChangeType.from_value(1), ["t"], {"m": 1}, "ignored"], "seq", "FILES"),
    (("tuple",), "tuple", "TEXT"),
    (["a", 1], "a", "TEXT"),
    ((), [], "IMAGE"),  # an empty sequence reads as no bytes before it reads as a sequence
])
def test_value_forms(fake_tk, value, content, kind):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    upstream, out = sink(subject)
    upstream.on_next(value)
    assert [(r.content, r.change_type.name) for r in out] == [(content, kind)]
    written = [c[2][0] for c in fake_tk.calls if c[1] == "clipboard_append"]
    assert written == ([content] if isinstance(content, str) else [])


def test_dict_and_sequence_parts(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, tags=["D"])
    upstream, out = sink(subject)
    meta = {"k": 1}
    upstream.on_next({"content": "x", "tags": ["A", "B"], "files": ["/f"], "metadata": meta})
    upstream.on_next({"content": "y", "tags": "not a list", "files": [1], "metadata": [1]})
    upstream.on_next(["z", "/not/a/list", 7, ["T"], meta])
    first, second, third = out
    assert (first.tags, first.files, first.metadata is meta) == (["A", "B", "D"], ["/f"], True)
    assert meta["_source"] == "tidewire:vantor"
    assert (second.tags, second.files, second.metadata) == (["D"], [], {"_source": "tidewire:vantor"})
    assert (third.tags, third.files, third.metadata is meta) == (["T", "D"], [], True)


def test_clip_data_through_the_sink(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False, tags=["D"])
    upstream, out = sink(subject, source="mine")
    meta = {"origin": "test"}
    original = ClipData("text", ["/a"], ChangeType.from_value(3), ["t"], meta)
    upstream.on_next(original)
    upstream.on_next(ClipData(b"\x00", change_type=ChangeType.from_value(2)))
    record, image = out
    assert record is not original and record.metadata is meta
    assert meta == {"origin": "test", "_source": "mine"}
    assert (record.content, record.files, record.change_type, record.tags) == \
        ("text", ["/a"], 3, ["t", "D"])
    assert (image.content, image.change_type.name) == ([0], "IMAGE")
    assert [c[2][0] for c in fake_tk.calls if c[1] == "clipboard_append"] == ["text"]


def test_downstream_errors_are_discarded_and_writes_go_on(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    upstream = PublishSubject()
    calls = []

    def failing(record):
        calls.append(record.content)
        raise RuntimeError("downstream failed")

    write_to_clipboard(subject)(upstream).subscribe(failing)
    upstream.on_next("one")
    upstream.on_next("two")
    assert calls == ["one", "two"] and fake_tk.clipboard == "two"


def test_write_failure_reaches_whoever_delivered(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    writers = []
    observable = write_to_clipboard(subject)(
        Observable.from_subscribe_fn(lambda observer: writers.append(observer)))
    out = []
    observable.subscribe(out.append)
    (writer,) = writers
    assert isinstance(writer, _ValueWriter)
    fake_tk.fail["clipboard_append"] = RuntimeError("write failed")
    with pytest.raises(RuntimeError, match="write failed"):
        writer("text")
    del fake_tk.fail["clipboard_append"]
    assert writer(value="text") is None and [r.content for r in out] == ["text"]


def test_each_subscription_gets_its_own_writer(fake_tk):  # noqa: F811
    subject = ClipSubject(auto_start=False)
    upstream = PublishSubject()
    observable = write_to_clipboard(subject)(upstream)
    a, b = [], []
    observable.subscribe(a.append)
    observable.subscribe(b.append)
    upstream.on_next("both")
    assert len(a) == 1 and len(b) == 1 and a[0] is not b[0]
    assert subject.dispatch_count == 2


def test_sink_errors(fake_tk):  # noqa: F811
    message = "^write_to_clipboard 第一个参数必须是 ClipboardDispatcher 或 ClipSubject$"
    with pytest.raises(TypeError, match=message):
        write_to_clipboard(5)

    class HasOther:
        dispatcher = "not one"

    with pytest.raises(TypeError, match=message):
        write_to_clipboard(HasOther())
    with pytest.raises(TypeError, match="source"):
        write_to_clipboard(ClipSubject(auto_start=False), 5)
    def subscribe_fns():
        return [o for o in gc.get_objects() if type(o) is _WriteToClipboardSubscribeFn]

    before = {id(o) for o in subscribe_fns()}
    observable = write_to_clipboard(ClipSubject(auto_start=False))(object())  # not examined yet
    out = []
    observable.subscribe(out.append)  # from_subscribe_fn discards the failure
    assert out == []
    (fn,) = [o for o in subscribe_fns() if id(o) not in before]
    with pytest.raises(TypeError, match="^write_to_clipboard 上游必须有 subscribe 方法$"):
        fn(out.append)
