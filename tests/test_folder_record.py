"""FolderChangeType and FolderData: kinds, numbering, dict / JSON / text forms."""
import json

import pytest

from tidewire import FileData, FolderChangeType, FolderData

KINDS = ["CREATED", "DELETED", "RENAMED", "MOVED_IN", "MOVED_OUT", "ATTRIB", "CONTENT"]


def test_kind_constants_are_plain_ints_in_folder_numbering():
    assert [getattr(FolderChangeType, name) for name in KINDS] == list(range(7))
    assert type(FolderChangeType.CONTENT) is int


@pytest.mark.parametrize("value, text, rep", [
    (0, "CREATED", "FolderChangeType.CREATED(0)"),
    (6, "CONTENT", "FolderChangeType.CONTENT(6)"),
    (7, "UNKNOWN", "FolderChangeType.UNKNOWN(7)"),
    (2**32 - 1, "UNKNOWN", "FolderChangeType.UNKNOWN(4294967295)"),
])
def test_kind_object_conversions(value, text, rep):
    kind = FolderChangeType(value)
    assert int(kind) == value
    assert str(kind) == text
    assert repr(kind) == rep


def test_kind_object_comparisons():
    deleted = FolderChangeType(1)
    assert deleted == 1 and deleted == FolderChangeType.DELETED
    assert deleted == FolderChangeType(1)
    assert deleted != 2 and deleted != FolderChangeType(2)
    assert (deleted == "DELETED") is False  # never raises
    with pytest.raises(TypeError):
        deleted < 2
    with pytest.raises(TypeError):
        hash(deleted)
    assert not hasattr(deleted, "value") and not hasattr(deleted, "name")


@pytest.mark.parametrize("bad, error", [(-1, OverflowError), (2**32, OverflowError),
                                        ("1", TypeError), (None, TypeError)])
def test_kind_constructor_refuses_non_kinds(bad, error):
    with pytest.raises(error):
        FolderChangeType(bad)


def test_record_defaults_and_own_sequence():
    first = FolderData("/a")
    FileData("/f")  # file records count on their own
    second = FolderData("/b")
    assert second.sequence == first.sequence + 1
    assert first.change_type == FolderChangeType.CONTENT
    assert (first.old_path, first.file_count, first.child_folder_count) == (None, None, None)
    assert first.tags == [] and first.metadata == {}


def test_explicit_sequence_does_not_advance_counter():
    before = FolderData("/a").sequence
    assert FolderData("/a", sequence=7).sequence == 7
    assert FolderData("/a").sequence == before + 1


def test_fields_are_read_only_and_containers_are_copies():
    record = FolderData("/a", tags=["x"], metadata={"k": "v"}, file_count=3,
                        child_folder_count=0)
    with pytest.raises(AttributeError):
        record.path = "/b"
    tags = record.tags
    tags.append("y")
    assert record.tags == ["x"] and record.tags is not record.tags
    record.metadata["k2"] = "v2"
    assert record.metadata == {"k": "v"}
    assert (record.file_count, record.child_folder_count) == (3, 0)


@pytest.mark.parametrize("kwargs, error", [
    ({"change_type": None}, TypeError),
    ({"file_count": -1}, OverflowError),
    ({"child_folder_count": "3"}, TypeError),
    ({"tags": "solo"}, TypeError),
    ({"metadata": {"k": 1}}, TypeError),
    ({"timestamp": "now"}, TypeError),
])
def test_constructor_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        FolderData("/a", **kwargs)


def test_none_counts_and_old_path_are_accepted():
    record = FolderData("/a", old_path=None, file_count=None, child_folder_count=None)
    assert record.old_path is None and record.file_count is None


def test_now_stamps_time_and_sequence():
    record = FolderData.now("/a", change_type=0, file_count=2, tags=["t"])
    assert record.change_type == 0 and record.file_count == 2 and record.tags == ["t"]
    assert record.timestamp > 1.6e9
    assert FolderData.now("/b").change_type == 6


def test_dict_form_has_fixed_keys_and_round_trips():
    record = FolderData("/p", old_path="/o", change_type=2, file_count=4,
                        child_folder_count=1, timestamp=12.5, sequence=99, tags=["a"],
                        metadata={"k": "v"})
    d = record.to_dict()
    assert list(d) == ["path", "old_path", "change_type", "change_type_name", "file_count",
                       "child_folder_count", "timestamp", "sequence", "tags", "metadata"]
    assert d["change_type_name"] == "RENAMED"
    for copy in (FolderData.from_dict(d), FolderData.from_json(record.to_json())):
        assert copy.to_dict() == d
    assert json.loads(record.to_json()) == d
    assert record.to_json().startswith('{"path": "/p", "old_path": "/o", "change_type": 2')


def test_from_dict_defaults():
    before = FolderData("/x").sequence
    record = FolderData.from_dict({})
    assert (record.path, record.change_type, record.file_count) == ("", 6, None)
    assert record.sequence == before + 1
    assert FolderData.from_dict({"change_type": 9}).to_dict()["change_type_name"] == "UNKNOWN"


def test_from_dict_reads_a_file_record_dict():
    file_dict = FileData("/f", old_path="/g", change_type=3, is_directory=True, size=5,
                         tags=["t"], metadata={"a": "b"}).to_dict()
    folder = FolderData.from_dict(file_dict)
    for key in ("path", "old_path", "change_type", "timestamp", "sequence", "tags", "metadata"):
        assert folder.to_dict()[key] == file_dict[key]
    assert folder.file_count is None and folder.child_folder_count is None


@pytest.mark.parametrize("data, error", [
    ({"timestamp": None}, TypeError),
    ({"path": 5}, TypeError),
    ({"change_type": None}, TypeError),
    ({"file_count": -2}, OverflowError),
    ({"tags": "solo"}, TypeError),
    ({"metadata": []}, TypeError),
])
def test_from_dict_refuses_bad_values(data, error):
    with pytest.raises(error):
        FolderData.from_dict(data)


def test_from_dict_accepts_none_for_optional_values():
    record = FolderData.from_dict({"old_path": None, "file_count": None,
                                   "child_folder_count": None})
    assert record.old_path is None and record.file_count is None


def test_from_dict_needs_a_dict_and_from_json_a_str():
    with pytest.raises(TypeError):
        FolderData.from_dict([("path", "/a")])
    with pytest.raises(TypeError):
        FolderData.from_json(b"{}")
    with pytest.raises(json.JSONDecodeError):
        FolderData.from_json("{not json")


def test_text_form_escapes_path_and_hides_counts():
    record = FolderData('/a "b"\n\tc\\', change_type=0, file_count=5, sequence=3)
    expected = 'FolderData(path="/a \\"b\\"\\n\\tc\\\\", change_type=CREATED, seq=3)'
    assert str(record) == repr(record) == expected
    assert record.path == '/a "b"\n\tc\\'
    assert str(FolderData("/x", change_type=8, sequence=1)) == \
        'FolderData(path="/x", change_type=UNKNOWN, seq=1)'
