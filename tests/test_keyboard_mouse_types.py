"""Key and mouse records, their kinds, modifiers and the key-name table."""
import json
import pickle

import pytest

from tidewire import (KeyboardDispatcher, KeyData, KeyEventType, KeyModifier, MouseData,
                      MouseEventType)


@pytest.fixture(scope="module")
def parse_key():
    # The dispatcher's parse_key is the key-name lookup itself; an idle
    # dispatcher starts nothing.
    return KeyboardDispatcher().parse_key


# Kinds and modifiers --------------------------------------------------------------------

@pytest.mark.parametrize("cls, members", [
    (KeyEventType, ["KEY_DOWN", "KEY_UP", "KEY_HOLD"]),
    (MouseEventType, ["MOVE", "LEFT_DOWN", "LEFT_UP", "RIGHT_DOWN", "RIGHT_UP", "MIDDLE_DOWN",
                      "MIDDLE_UP", "SCROLL", "DRAG"]),
])
def test_event_kinds_are_instances_numbered_in_order(cls, members):
    for value, name in enumerate(members):
        member = getattr(cls, name)
        assert type(member) is cls
        assert int(member) == value and str(member) == name
        assert repr(member) == f"{cls.__name__}.{name}({value})"
    unknown = cls(len(members))
    assert str(unknown) == "UNKNOWN" and repr(unknown) == f"{cls.__name__}.UNKNOWN({len(members)})"


def test_modifier_names_only_for_exact_table_values():
    table = {"NONE": 0, "SHIFT": 1, "CTRL": 2, "ALT": 4, "WIN": 8, "CAPSLOCK": 16, "LSHIFT": 32,
             "RSHIFT": 64, "LCTRL": 128, "RCTRL": 256}
    for name, value in table.items():
        assert int(getattr(KeyModifier, name)) == value and str(KeyModifier(value)) == name
    assert str(KeyModifier(3)) == "UNKNOWN" and repr(KeyModifier(3)) == "KeyModifier.UNKNOWN(3)"
    assert repr(KeyModifier(-5)) == "KeyModifier.UNKNOWN(-5)"


@pytest.mark.parametrize("make, bad, error", [
    (KeyEventType, 256, OverflowError),
    (KeyEventType, -1, OverflowError),
    (MouseEventType, "1", TypeError),
    (KeyModifier, 2**31, OverflowError),
    (KeyModifier, 1.0, TypeError),
])
def test_kind_constructors_check_their_range(make, bad, error):
    with pytest.raises(error):
        make(bad)


@pytest.mark.parametrize("left, right, equal", [
    (KeyEventType.KEY_UP, 1, True),
    (KeyEventType.KEY_UP, KeyEventType(1), True),
    (KeyEventType.KEY_UP, True, True),
    (KeyEventType.KEY_UP, 300, False),
    (KeyEventType.KEY_UP, 1.0, False),
    (KeyEventType.KEY_UP, MouseEventType.LEFT_DOWN, False),  # same value, other class
    (MouseEventType.SCROLL, 7, True),
    (KeyModifier.SHIFT, KeyModifier(1), True),
    (KeyModifier.SHIFT, -1, False),
    (KeyModifier.SHIFT, "SHIFT", False),
])
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_no_ordering_and_no_hash():
    with pytest.raises(TypeError):
        KeyEventType.KEY_DOWN < KeyEventType.KEY_UP
    for member in (KeyEventType.KEY_DOWN, MouseEventType.MOVE, KeyModifier.SHIFT):
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            {member}


def test_modifier_or_and_give_plain_ints():
    combined = KeyModifier.SHIFT | KeyModifier.CTRL
    assert combined == 3 and type(combined) is int
    assert KeyModifier.SHIFT | 2 == 3
    assert (KeyModifier(7) & KeyModifier.CTRL) == 2 and type(KeyModifier(7) & 4) is int
    with pytest.raises(TypeError, match=r"^KeyModifier.__or__ requires KeyModifier or int$"):
        KeyModifier.SHIFT | "x"
    with pytest.raises(TypeError, match=r"^KeyModifier.__and__ requires KeyModifier or int$"):
        KeyModifier.SHIFT & 2**40
    with pytest.raises(TypeError):  # no reflected form
        1 | KeyModifier.SHIFT


# The key-name table -------------------------------------------------------------------

TABLE = (
    [("Backspace", 8), ("Tab", 9), ("Clear", 12), ("Enter", 13), ("Shift", 16), ("Ctrl", 17),
     ("Alt", 18), ("Pause", 19), ("CapsLock", 20), ("Kana", 21), ("Escape", 27), ("Space", 32),
     ("PageUp", 33), ("PageDown", 34), ("End", 35), ("Home", 36), ("Left", 37), ("Up", 38),
     ("Right", 39), ("Down", 40), ("Select", 41), ("Insert", 45), ("Delete", 46)]
    + [(str(d), 48 + d) for d in range(10)]
    + [(chr(65 + i), 65 + i) for i in range(26)]
    + [(f"Num{d}", 96 + d) for d in range(10)]
    + [("NumMultiply", 106), ("NumAdd", 107), ("NumSeparator", 108), ("NumSubtract", 109),
       ("NumDecimal", 110), ("NumDivide", 111)]
    + [(f"F{n}", 111 + n) for n in range(1, 25)]
    + [("NumLock", 144), ("ScrollLock", 145), ("LShift", 160), ("RShift", 161), ("LCtrl", 162),
       ("RCtrl", 163), ("LAlt", 164), ("RAlt", 165), ("BrowserBack", 166),
       ("BrowserForward", 167), ("BrowserRefresh", 168), ("BrowserStop", 169),
       ("BrowserSearch", 170), ("BrowserFavorites", 171), ("BrowserHome", 172),
       ("VolumeMute", 173), ("VolumeDown", 174), ("VolumeUp", 175), ("MediaPrevTrack", 176),
       ("MediaNextTrack", 177), ("MediaStop", 178), ("MediaPlayPause", 179),
       ("OemSemicolon", 186), ("OemPlus", 187), ("OemComma", 188), ("OemMinus", 189),
       ("OemPeriod", 190), ("OemQuestion", 191), ("OemTilde", 192), ("OemLeftBracket", 219),
       ("OemBackslash", 220), ("OemRightBracket", 221), ("OemQuote", 222)]
)


def test_table_names_and_codes_both_ways(parse_key):
    assert len(TABLE) == 132
    table_codes = {code for _, code in TABLE}
    for name, code in TABLE:
        assert parse_key(name) == code
        assert parse_key(name.lower()) == code and parse_key(name.upper()) == code
        assert KeyData(code).key_name == name
    # Every code outside the table gets a VK_0x name that maps back.
    for code in [c for c in range(300) if c not in table_codes] + [4660, 2**32 - 1]:
        name = KeyData(code).key_name
        assert name == f"VK_0x{code:02X}" and parse_key(name) == code


@pytest.mark.parametrize("name, code", [
    ("space", 32), ("eNtEr", 13),
    ("\u017fpace", 32),          # long s upper-cases to S
    ("\u0131nsert", 45),          # dotless i upper-cases to I
    ("browser\ufb06op", 169),     # the st ligature upper-cases to ST
    ("VK_0x41", 65), ("VK_0x+1B", 27), ("vk_0xff", 255), ("VK_0xffffffff", 2**32 - 1),
    ("VK_0x00000041", 65),
    ("VK_0x", None), ("VK_0x+", None), ("VK_0x-1", None), ("VK_0x1G", None),
    ("VK_0x100000000", None), ("VK_0X41", None), ("Vk_0x41", None), ("vK_0x41", None),
    ("VK_0x 41", None), ("", None), ("NoSuchKey", None), ("Space ", None),
    ("\u00e9", None),
])
def test_name_lookup(parse_key, name, code):
    assert parse_key(name) == code


# KeyData --------------------------------------------------------------------------------

def test_key_data_defaults():
    kd = KeyData(65)
    assert (kd.key_name, kd.is_press, kd.modifiers, kd.window_title) == ("A", True, 0, None)
    assert kd.event_type == KeyEventType.KEY_DOWN and type(kd.event_type) is KeyEventType
    assert kd.event_type is not kd.event_type  # a new instance per read
    assert KeyData(65, key_name="").key_name == "A"
    assert KeyData(7).key_name == "VK_0x07"
    assert KeyData(65, key_name="Custom").key_name == "Custom"
    assert KeyData(65, is_press=False).event_type == KeyEventType.KEY_UP
    held = KeyData(65, is_press=False, event_type=KeyEventType.KEY_HOLD)
    assert held.event_type == KeyEventType.KEY_HOLD and held.is_press is False


def test_records_are_read_only():
    kd, md = KeyData(65), MouseData(1, 2, 0)
    with pytest.raises(AttributeError):
        kd.key_code = 66
    with pytest.raises(AttributeError):
        md.x = 3


def test_key_and_mouse_records_share_one_counter():
    numbers = [KeyData(65).sequence, MouseData(0, 0, 0).sequence, KeyData.now(66, True).sequence,
               MouseData.now(1, 1, 7).sequence, KeyData.from_dict({}).sequence,
               MouseData.from_dict({}).sequence]
    assert numbers == list(range(numbers[0], numbers[0] + 6))


@pytest.mark.parametrize("kwargs, error", [
    ({"key_code": -1}, OverflowError),
    ({"key_code": 2**32}, OverflowError),
    ({"key_code": 65, "event_type": 1}, TypeError),
    ({"key_code": 65, "is_press": 1}, TypeError),
    ({"key_code": 65, "modifiers": None}, TypeError),
    ({"key_code": 65, "sequence": -1}, OverflowError),
    ({"key_code": 65, "window_title": 5}, TypeError),
    ({"key_code": 65, "key_name": b"A"}, TypeError),
])
def test_key_data_bad_arguments_take_no_number(kwargs, error):
    before = KeyData(1).sequence
    with pytest.raises(error):
        KeyData(**kwargs)
    assert KeyData(1).sequence == before + 1


def test_key_data_error_names_the_argument():
    with pytest.raises(TypeError, match="event_type"):
        KeyData(65, event_type=1)


def test_now_stamps_milliseconds():
    import time
    before = time.time_ns() // 1_000_000
    kd = KeyData.now(13, False, None, "Editor")
    after = time.time_ns() // 1_000_000
    assert before <= kd.timestamp <= after
    assert (kd.key_name, kd.is_press, kd.modifiers, kd.window_title) == ("Enter", False, 0, "Editor")
    assert kd.event_type == KeyEventType.KEY_UP
    md = MouseData.now(3, 4, 7, delta=-120)
    assert before <= md.timestamp and (md.button, md.delta) == ("left", -120)


def test_key_dict_round_trip_and_order():
    kd = KeyData(65, "A\"b", False, KeyEventType.KEY_HOLD, 5, 123, 9, "Title")
    d = kd.to_dict()
    assert list(d) == ["key_code", "key_name", "is_press", "event_type", "event_type_name",
                       "modifiers", "timestamp", "sequence", "window_title"]
    assert d == {"key_code": 65, "key_name": "A\"b", "is_press": False, "event_type": 2,
                 "event_type_name": "KEY_HOLD", "modifiers": 5, "timestamp": 123, "sequence": 9,
                 "window_title": "Title"}
    back = KeyData.from_dict(d)
    assert back.to_dict() == d


def test_key_from_dict_defaults():
    kd = KeyData.from_dict({})
    assert (kd.key_code, kd.key_name, kd.is_press, kd.modifiers, kd.window_title) == (0, "", False, 0, None)
    assert kd.event_type == KeyEventType.KEY_UP
    assert KeyData.from_dict({"is_press": True}).event_type == KeyEventType.KEY_DOWN
    assert KeyData.from_dict({"window_title": None, "extra": 1}).window_title is None


@pytest.mark.parametrize("data, error", [
    ({"key_code": None}, TypeError),
    ({"key_name": None}, TypeError),
    ({"is_press": 1}, TypeError),
    ({"event_type": KeyEventType.KEY_UP}, TypeError),
    ({"event_type": 256}, OverflowError),
    ({"timestamp": "0"}, TypeError),
])
def test_key_from_dict_wrong_types(data, error):
    with pytest.raises(error):
        KeyData.from_dict(data)


def test_from_dict_wants_a_dict():
    with pytest.raises(TypeError):
        KeyData.from_dict([("key_code", 1)])


def test_mouse_dict_round_trip_and_defaults():
    md = MouseData(-5, 7, 7, "middle", -120, 55, 3)
    d = md.to_dict()
    assert list(d) == ["x", "y", "event_type", "button", "delta", "timestamp", "sequence"]
    assert MouseData.from_dict(d).to_dict() == d
    only_x = MouseData.from_dict({"x": 4})
    assert (only_x.x, only_x.y, only_x.event_type, only_x.button, only_x.delta) == (4, 0, 0, "left", 0)
    assert type(md.event_type) is int
    assert MouseData(0, 0, int(MouseEventType.SCROLL)).event_type == 7


@pytest.mark.parametrize("cls, record", [
    (KeyData, KeyData(65, timestamp=1, sequence=2, window_title=None)),
    (MouseData, MouseData(1, 2, 3, "right", 0, 4, 5)),
])
def test_json_form(cls, record):
    text = record.to_json()
    assert text == json.dumps(record.to_dict())
    assert cls.from_json(text).to_dict() == record.to_dict()
    with pytest.raises(TypeError):
        cls.from_json("[1, 2]")
    with pytest.raises(json.JSONDecodeError):
        cls.from_json("{")


def test_json_null_window_title():
    assert '"window_title": null' in KeyData(65).to_json()
    assert '"is_press": true' in KeyData(65).to_json()


@pytest.mark.parametrize("cls, record", [
    (KeyData, KeyData(65, window_title="w")),
    (MouseData, MouseData(1, 2, 3)),
])
def test_pickle_form_and_untrusted_warning(capfd, cls, record):
    data = record.to_pickle()
    assert type(data) is bytes and pickle.loads(data) == record.to_dict()
    assert cls.from_pickle(data).to_dict() == record.to_dict()
    out, err = capfd.readouterr()
    assert err == f"[WARN] {cls.__name__}.from_pickle: loading untrusted pickle data\n"
    assert out == ""
    assert cls.from_pickle(data, trusted=True).to_dict() == record.to_dict()
    assert capfd.readouterr() == ("", "")


def test_pickle_argument_checks(capfd):
    with pytest.raises(TypeError):
        KeyData.from_pickle(bytearray(KeyData(65).to_pickle()))
    with pytest.raises(TypeError):
        KeyData.from_pickle(KeyData(65).to_pickle(), trusted=1)
    with pytest.raises(TypeError):
        KeyData.from_pickle(pickle.dumps([1]), trusted=True)
    assert capfd.readouterr().err == ""  # nothing was loaded untrusted


def test_pickle_docstrings():
    for cls in (KeyData, MouseData):
        assert cls.to_pickle.__doc__ == "使用 Python pickle 模块序列化为字节"
        assert cls.from_pickle.__doc__ == "从 pickle 字节反序列化"
        assert cls.to_dict.__doc__ is None and cls.from_json.__doc__ is None


@pytest.mark.parametrize("name, shown", [
    ("A", '"A"'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("t\tr\rn\n", r'"t\tr\rn\n"'),
    ("nul\x00bell\x07del\x7fc1\x85", r'"nul\u{0}bell\u{7}del\u{7f}c1\u{85}"'),
    ("é中", '"é中"'),
])
def test_text_form_quotes_names(name, shown):
    kd = KeyData(65, key_name=name, timestamp=0, sequence=1)
    expected = (f"KeyData(key_code=65, key_name={shown}, is_press=true, event_type=0, "
                f"modifiers=0, timestamp=0, seq=1)")
    assert str(kd) == repr(kd) == expected
    md = MouseData(-1, 2, 7, name, -120, 0, 3)
    assert str(md) == repr(md) == (f"MouseData(x=-1, y=2, event_type=7, button={shown}, "
                                   f"delta=-120, timestamp=0, seq=3)")
