"""ChangeType and ClipData: construction, content, dict and JSON forms, repr."""
import gc
import json
import time
import weakref

import pytest

from tidewire import ChangeType, ClipData

KINDS = ["TEXT", "FILES", "IMAGE", "HTML", "RTF", "CLEAR", "OTHER"]


# ChangeType -------------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("TEXT", 0), ("files", 1), ("Image", 2), ("html", 3), ("rtf", 4), ("clear", 5),
    ("other", 6), ("OTHER", 6), ("", 6), ("text ", 6), ("ﬁles", 1),  # Python's upper() of the ligature
])
def test_from_name(name, value):
    assert ChangeType.from_name(name).value == value


@pytest.mark.parametrize("v, value", [(0, 0), (3, 3), (6, 6), (7, 6), (99, 6), (-1, 6),
                                      (2**63 - 1, 6), (True, 1)])
def test_from_value(v, value):
    assert ChangeType.from_value(v).value == value


@pytest.mark.parametrize("call", [
    lambda: ChangeType.from_name(1), lambda: ChangeType.from_value("1"),
    lambda: ChangeType.from_value(1.0), lambda: ChangeType.from_value(2**64),
])
def test_kind_constructors_refuse_wrong_types(call):
    with pytest.raises(TypeError):
        call()


def test_change_type_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for ChangeType"):
        ChangeType()


@pytest.mark.parametrize("value", range(7))
def test_change_type_conversions(value):
    ct = ChangeType.from_value(value)
    assert (ct.name, str(ct), int(ct), hash(ct)) == (KINDS[value], KINDS[value], value, value)
    assert repr(ct) == f"ChangeType.{KINDS[value]}(value={value})"


def test_change_type_equality():
    files = ChangeType.from_value(1)
    assert files == 1 and 1 == files and files == ChangeType.from_name("FILES")
    assert files != "FILES" and files != 2 and files != None  # noqa: E711
    assert files != 2**70  # does not fit: not equal, and no error
    assert len({files, ChangeType.from_name("files")}) == 1
    with pytest.raises(TypeError):
        files < ChangeType.from_value(2)  # noqa: B015


def test_change_type_fields_are_read_only():
    with pytest.raises(AttributeError):
        ChangeType.from_value(1).value = 2


# ClipData construction -------------------------------------------------------------

def test_defaults_and_global_numbering():
    before = time.time()
    a = ClipData()
    b = ClipData.now()
    assert a.content is None and a.files == [] and a.tags == [] and a.metadata == {}
    assert a.change_type == 0 and a.change_type.name == "TEXT"
    assert before - 1 <= a.timestamp <= time.time() + 1
    assert b.sequence == a.sequence + 1


@pytest.mark.parametrize("content, expected", [
    (None, None), ("héllo", "héllo"), ("", ""), (b"\x00\xff", [0, 255]),
    (bytearray(b"ab"), [97, 98]), ([1, 2, 255], [1, 2, 255]), ((7,), [7]), ([], []),
    (12, None), ([256], None), ([-1], None), (["a"], None), (object(), None),
    ("\ud800", "error"),
])
def test_constructor_content(content, expected):
    if expected == "error":
        with pytest.raises(UnicodeEncodeError):
            ClipData(content)
        return
    assert ClipData(content).content == expected


def test_constructor_takes_explicit_values_and_keeps_metadata_object():
    meta = {"a": 1}
    kind = ChangeType.from_value(3)
    clip = ClipData("x", ["/f"], kind, ["t"], meta, 12, 7)
    assert (clip.files, clip.change_type, clip.tags, clip.timestamp, clip.sequence) == \
        (["/f"], 3, ["t"], 12.0, 7)
    assert clip.metadata is meta and clip.change_type is kind
    assert clip.files is not clip.files  # a new list on each read


@pytest.mark.parametrize("kwargs, error", [
    ({"files": "/one/path"}, TypeError),
    ({"tags": "tag"}, TypeError),
    ({"files": ["ok", 3]}, TypeError),
    ({"change_type": 1}, TypeError),
    ({"metadata": [("a", 1)]}, TypeError),
    ({"timestamp": "now"}, TypeError),
    ({"sequence": -1}, OverflowError),
    ({"sequence": 1.5}, TypeError),
    ({"bogus": 1}, TypeError),
])
def test_constructor_refuses(kwargs, error):
    with pytest.raises(error) as info:
        ClipData(**kwargs)
    name = next(iter(kwargs))
    if error is TypeError and name != "bogus":
        assert name in str(info.value)


def test_refused_construction_uses_up_no_number():
    first = ClipData().sequence
    with pytest.raises(TypeError):
        ClipData(files="x")
    assert ClipData().sequence == first + 1


def test_content_setter():
    clip = ClipData("a", change_type=ChangeType.from_value(3), sequence=5)
    clip.content = b"\x01"
    assert clip.content == [1]
    clip.content = "b"
    assert clip.content == "b"
    clip.content = None
    assert clip.content is None
    with pytest.raises(TypeError, match=r"^content must be str / bytes / None$"):
        clip.content = 12
    assert clip.content is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del clip.content
    assert (clip.change_type, clip.sequence) == (3, 5)  # nothing else changed


@pytest.mark.parametrize("field", ["files", "tags", "change_type", "metadata", "timestamp",
                                   "sequence"])
def test_other_fields_are_read_only(field):
    with pytest.raises(AttributeError):
        setattr(ClipData(), field, None)


# dict and JSON ---------------------------------------------------------------

def test_to_dict_key_order_and_base64():
    meta = {"m": 1}
    d = ClipData(b"\x00\xffab", ["/f"], ChangeType.from_value(2), ["t"], meta, 1.5, 9).to_dict()
    assert list(d) == ["content", "_encoding", "files", "change_type", "change_type_name",
                       "tags", "metadata", "timestamp", "sequence"]
    assert d["content"] == "AP9hYg==" and d["_encoding"] == "base64"
    assert d["metadata"] is meta and d["change_type_name"] == "IMAGE"
    for content in ("text", None):
        assert "_encoding" not in ClipData(content).to_dict()


@pytest.mark.parametrize("content", [None, "héllo ✓", b"", b"\x00\x01\xfe\xff", b"abc"])
def test_dict_round_trip(content):
    meta = {"k": [1, 2]}
    clip = ClipData(content, ["/a", "/b"], ChangeType.from_value(4), ["x"], meta, 3.25, 41)
    back = ClipData.from_dict(clip.to_dict())
    assert (back.content, back.files, back.change_type, back.tags, back.timestamp, back.sequence) \
        == (clip.content, clip.files, clip.change_type, clip.tags, clip.timestamp, clip.sequence)
    assert back.metadata is meta
    again = ClipData.from_json(clip.to_json())
    assert (again.content, again.files, again.change_type, again.tags, again.timestamp,
            again.sequence) == (clip.content, clip.files, 4, clip.tags, 3.25, 41)
    assert again.metadata == meta and again.metadata is not meta


def test_to_json_is_json_dumps_of_the_dict():
    clip = ClipData("é", metadata={"n": "ü"}, timestamp=1, sequence=2)
    assert clip.to_json() == json.dumps(clip.to_dict())


def test_json_errors_pass_through():
    with pytest.raises(TypeError):
        ClipData(metadata={"bad": object()}).to_json()
    with pytest.raises(json.JSONDecodeError):
        ClipData.from_json("{not json")
    with pytest.raises(TypeError, match="PyDict"):
        ClipData.from_json("[1, 2]")
    with pytest.raises(TypeError, match="'s'"):
        ClipData.from_json(b"{}")
    with pytest.raises(TypeError, match="'data'"):
        ClipData.from_dict([])


def test_from_empty_dict():
    first = ClipData().sequence
    clip = ClipData.from_dict({})
    assert (clip.content, clip.change_type, clip.timestamp, clip.files, clip.tags, clip.metadata) \
        == (None, 0, 0.0, [], [], {})
    assert clip.sequence == first + 1


@pytest.mark.parametrize("key, value, attr, expected", [
    ("change_type", 300, "change_type", 44),
    ("change_type", 9, "change_type", 9),
    ("change_type", -1, "change_type", 255),
    ("change_type", "3", "change_type", 0),
    ("change_type", 2**64, "change_type", 0),
    ("files", "/single", "files", []),
    ("files", ["/a", 1], "files", []),
    ("tags", ("a", "b"), "tags", ["a", "b"]),
    ("metadata", [1], "metadata", {}),
    ("timestamp", "x", "timestamp", 0.0),
    ("timestamp", 7, "timestamp", 7.0),
    ("content", 12, "content", None),
    ("content", [1, 2], "content", [1, 2]),
])
def test_from_dict_is_lenient(key, value, attr, expected):
    assert getattr(ClipData.from_dict({key: value}), attr) == expected


def test_from_dict_odd_kind_is_named_other():
    clip = ClipData.from_dict({"change_type": 300})
    assert clip.change_type.name == "OTHER" and repr(clip).startswith("ClipData(type=OTHER,")


@pytest.mark.parametrize("sequence", [-1, 2**64, "5", 1.0])
def test_from_dict_bad_sequence_takes_next_number(sequence):
    first = ClipData().sequence
    assert ClipData.from_dict({"sequence": sequence}).sequence == first + 1


@pytest.mark.parametrize("content, message", [
    ("Zm9v!A==", "Invalid symbol 33, offset 4."),
    ("Zg=a", "Invalid symbol 61, offset 2."),
    ("Z===", "Invalid input length: 1"),
    ("Zm8", "Invalid padding"),
    ("Zh==", "Invalid last symbol 104, offset 1."),
    ("Zm9\u00e9", "Invalid symbol 195, offset 3."),
])
def test_from_dict_base64_faults(content, message):
    with pytest.raises(ValueError) as info:
        ClipData.from_dict({"content": content, "_encoding": "base64"})
    assert str(info.value) == message


def test_base64_marker_is_exact():
    assert ClipData.from_dict({"content": "Zm9v", "_encoding": "base64"}).content == [102, 111, 111]
    assert ClipData.from_dict({"content": "Zm9v!", "_encoding": "BASE64"}).content == "Zm9v!"
    assert ClipData.from_dict({"content": 5, "_encoding": "base64"}).content is None
    assert ClipData.from_dict({"content": "Zm9v", "_encoding": 1}).content == "Zm9v"


# repr ------------------------------------------------------------------------

def test_repr_layout():
    clip = ClipData("hi", ["/a \"q\"", "b\\c"], tags=["t\n\r\t\0", "\x07é"], sequence=3)
    assert repr(clip) == ('ClipData(type=TEXT, content="hi", files=["/a \\"q\\"", "b\\\\c"], '
                          'tags=["t\\n\\r\\t\\0", "\\u{7}é"], seq=3)')
    assert repr(ClipData(sequence=1)) == "ClipData(type=TEXT, content=None, files=[], tags=[], seq=1)"
    assert "content=<bytes 3>" in repr(ClipData(b"abc"))
    assert 'content="say "hi""' in repr(ClipData('say "hi"'))  # content is not escaped


def test_repr_cuts_long_text_at_80_bytes():
    assert f'content="{"a" * 80}",' in repr(ClipData("a" * 80))
    assert f'content="{"a" * 80}...",' in repr(ClipData("a" * 81))
    # "é" is two bytes: byte 80 falls inside the 40th one, which is left out.
    assert f'content="{"a" + "é" * 39}...",' in repr(ClipData("a" + "é" * 60))


# Memory -------------------------------------------------------------------------

def test_record_in_its_own_metadata_is_collected():
    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    clip = ClipData("x")
    clip.metadata["self"] = clip
    clip.metadata["marker"] = marker
    del clip, marker
    gc.collect()
    assert alive() is None
