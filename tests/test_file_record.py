"""FileChangeType and FileData: fields, numbering, dict/JSON/text forms."""
import json

import pytest

from tidewire import FileChangeType, FileData

KINDS = ["CREATED", "MODIFIED", "DELETED", "RENAMED", "MOVED_IN", "MOVED_OUT", "ACCESS", "ATTRIB"]


@pytest.mark.parametrize("value,name", list(enumerate(KINDS)) + [(8, "UNKNOWN"), (2**32 - 1, "UNKNOWN")])
def test_change_type_names(value, name):
    ct = FileChangeType(value)
    assert int(ct) == value
    assert str(ct) == name
    assert repr(ct) == f"FileChangeType.{name}({value})"
    if value < 8:
        assert getattr(FileChangeType, name) == value
        assert type(getattr(FileChangeType, name)) is int


def test_change_type_comparisons():
    three = FileChangeType(3)
    assert three == 3 and three == FileChangeType(3) and three == FileChangeType.RENAMED
    assert three != 4 and three != FileChangeType(4)
    assert (three == "RENAMED") is False and (three == None) is False  # noqa: E711
    assert (three == -1) is False
    with pytest.raises(TypeError):
        three < 4
    with pytest.raises(TypeError):
        hash(three)


@pytest.mark.parametrize("bad,exc", [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError),
                                     (1.0, TypeError), (None, TypeError)])
def test_change_type_refuses(bad, exc):
    with pytest.raises(exc):
        FileChangeType(bad)


def test_defaults_and_sequence_numbers():
    a = FileData("/x")
    b = FileData("/y")
    assert (a.change_type, a.is_directory, a.size, a.old_path, a.tags, a.metadata) == (1, False, None, None, [], {})
    assert b.sequence == a.sequence + 1
    FileData("/z", sequence=7)  # an explicit number does not advance the counter
    c = FileData.now("/w")
    assert c.sequence == b.sequence + 1
    assert FileData("/v", sequence=7).sequence == 7
    assert abs(c.timestamp - __import__("time").time()) < 5


@pytest.mark.parametrize("kwargs,exc,needle", [
    ({"change_type": None}, TypeError, "argument 'change_type'"),
    ({"tags": "abc"}, TypeError, "argument 'tags'"),
    ({"tags": ["a", 1]}, TypeError, "argument 'tags'"),
    ({"is_directory": 1}, TypeError, "argument 'is_directory'"),
    ({"size": -1}, OverflowError, None),
    ({"sequence": -2}, OverflowError, None),
    ({"metadata": {"a": 1}}, TypeError, "argument 'metadata'"),
    ({"metadata": [("a", "b")]}, TypeError, "argument 'metadata'"),
    ({"timestamp": "now"}, TypeError, "argument 'timestamp'"),
    ({"old_path": 3}, TypeError, "argument 'old_path'"),
])
def test_constructor_refuses_bad_arguments(kwargs, exc, needle):
    with pytest.raises(exc, match=needle):
        FileData("/p", **kwargs)


def test_constructor_accepts_none_and_keeps_copies():
    fd = FileData("/p", old_path=None, size=None, tags=("t",), metadata={"k": "v"}, timestamp=3)
    assert fd.timestamp == 3.0 and fd.tags == ["t"]
    tags = fd.tags
    tags.append("more")
    meta = fd.metadata
    meta["x"] = "y"
    assert fd.tags == ["t"] and fd.metadata == {"k": "v"}
    assert fd.tags is not fd.tags
    with pytest.raises(AttributeError):
        fd.path = "/q"
    with pytest.raises(TypeError):
        FileData()


def test_dict_and_json_forms_round_trip():
    fd = FileData("/a \"b\"\n", old_path="/old", change_type=3, is_directory=True, size=12,
                  timestamp=1.5, sequence=99, tags=["x", "y"], metadata={"k": "v"})
    d = fd.to_dict()
    assert list(d) == ["path", "old_path", "change_type", "change_type_name", "is_directory", "size",
                       "timestamp", "sequence", "tags", "metadata"]
    assert d["change_type_name"] == "RENAMED" and d["path"] == "/a \"b\"\n"
    assert fd.to_json() == json.dumps(d)
    for copy in (FileData.from_dict(d), FileData.from_json(fd.to_json())):
        assert copy.to_dict() == d


def test_from_dict_defaults_and_failures():
    before = FileData("/n").sequence
    fd = FileData.from_dict({})
    assert (fd.path, fd.change_type, fd.sequence) == ("", 1, before + 1)
    ok = FileData.from_dict({"old_path": None, "size": None, "change_type_name": "DELETED"})
    assert ok.old_path is None and ok.size is None and ok.change_type == 1
    with pytest.raises(TypeError, match="^argument 'dict': 'list' object cannot be converted to 'PyDict'$"):
        FileData.from_dict([])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        FileData.from_dict({"path": 5})
    with pytest.raises(TypeError):
        FileData.from_dict({"timestamp": None})
    with pytest.raises(TypeError):
        FileData.from_dict({"change_type": None})
    with pytest.raises(TypeError):
        FileData.from_dict({"tags": "abc"})
    with pytest.raises(OverflowError):
        FileData.from_dict({"sequence": -1})
    with pytest.raises(json.JSONDecodeError):
        FileData.from_json("{not json")
    with pytest.raises(TypeError):
        FileData.from_json(b"{}")


@pytest.mark.parametrize("path,shown", [
    ("/plain", '"/plain"'),
    ('/q"uote', '"/q\\"uote"'),
    ("/a\\b\tc\rd\ne", '"/a\\\\b\\tc\\rd\\ne"'),
    ("/nul\x00bell\x07", '"/nul\\u{0}bell\\u{7}"'),
    ("/中文 é", '"/中文 é"'),
])
def test_text_form_escapes_path(path, shown):
    fd = FileData(path, change_type=0, size=12, sequence=1)
    assert str(fd) == repr(fd) == f"FileData(path={shown}, change_type=CREATED, is_directory=false, size=Some(12), seq=1)"
    assert fd.path == path


def test_text_form_of_unknown_kind_and_missing_size():
    fd = FileData("/p", change_type=9, is_directory=True, sequence=4)
    assert str(fd) == 'FileData(path="/p", change_type=UNKNOWN, is_directory=true, size=None, seq=4)'
