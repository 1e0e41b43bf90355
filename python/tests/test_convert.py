"""Value conversion and argument binding, reached through the test module _vesk_testing
(convert_props, convert_content, convert_vector, convert_numbers)."""

import fractions
import inspect
import math
import struct

import pytest

import _vesk_testing


UNSUPPORTED = "unsupported prop value type (use str, int, float, bool, or None)"


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 0.5


class BrokenIndex:
    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        return 3.0


class FloatStr(str):
    def __float__(self):
        return 7.0


def converted(value):
    [(key, kind, back)] = _vesk_testing.convert_props({"k": value})
    assert key == "k"
    return kind, back


@pytest.mark.parametrize("value, kind, back", [
    (None, "null", None),
    (True, "boolean", True),
    (False, "boolean", False),
    (1, "integer", 1),
    (-2**63, "integer", -2**63),
    (2**63 - 1, "integer", 2**63 - 1),
    (2**63, "float", 9.223372036854775808e18),
    (2**70, "float", 1.180591620717411303424e21),
    (Indexable(5), "integer", 5),
    (Indexable(2**80), "float", float(2**80)),   # __index__ too large: float()
    (1.0, "float", 1.0),
    (FloatOnly(), "float", 0.5),
    (fractions.Fraction(1, 4), "float", 0.25),
    (BrokenIndex(), "float", 3.0),                # earlier failures are discarded
    (FloatStr("x"), "float", 7.0),                # float() is tried before str
    ("text", "string", "text"),
    ("", "string", ""),
])
def test_prop_value_order(value, kind, back):
    got_kind, got = converted(value)
    assert (got_kind, got) == (kind, back)
    assert type(got) is type(back)


def test_non_finite_floats_pass():
    assert converted(float("inf")) == ("float", float("inf"))
    kind, nan = converted(float("nan"))
    assert kind == "float" and math.isnan(nan)


@pytest.mark.parametrize("value", [[1], {"a": 1}, b"raw", bytearray(b"x"), object(), 1j])
def test_unsupported_prop_value(value):
    with pytest.raises(ValueError) as info:
        _vesk_testing.convert_props({"a": 1, "k": value})
    assert str(info.value) == UNSUPPORTED


def test_props_are_ordered_by_key_bytes():
    keys = [k for k, _, _ in _vesk_testing.convert_props({"b": 1, "a": 2, "\u00e9": 3, "Z": 4, "": 5})]
    assert keys == ["", "Z", "a", "b", "\u00e9"]


def test_non_str_key_is_a_type_error_naming_the_key():
    with pytest.raises(TypeError, match=r"argument 'props': key 1 must be str, not int"):
        _vesk_testing.convert_props({"a": 1, 1: "x"})


def test_props_must_be_a_dict():
    with pytest.raises(TypeError, match=r"argument 'props': expected dict, got list"):
        _vesk_testing.convert_props([("a", 1)])


def test_dict_changing_size_while_read_is_an_error():
    props = {}

    class Grows:
        def __float__(self):
            props["added"] = 1
            return 1.0

    props["a"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        _vesk_testing.convert_props(props)


def test_unencodable_text_raises():
    with pytest.raises(UnicodeEncodeError):
        _vesk_testing.convert_props({"k": "\ud800"})


def test_content():
    assert _vesk_testing.convert_content(b"\x00\xffabc") == b"\x00\xffabc"
    assert _vesk_testing.convert_content(b"") == b""

    class MyBytes(bytes):
        pass

    assert _vesk_testing.convert_content(MyBytes(b"sub")) == b"sub"


@pytest.mark.parametrize("value, name", [
    (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"), ("x", "str")])
def test_content_rejects_other_types(value, name):
    with pytest.raises(TypeError, match=rf"argument 'content': expected bytes, got {name}"):
        _vesk_testing.convert_content(value)


def test_vector():
    assert _vesk_testing.convert_vector((1, 2.5)) == [1.0, 2.5]
    assert _vesk_testing.convert_vector([]) == []
    # Rounded to 32-bit floats.
    assert _vesk_testing.convert_vector([0.1]) == [struct.unpack("f", struct.pack("f", 0.1))[0]]
    assert _vesk_testing.convert_vector([1e39, Indexable(3)]) == [float("inf"), 3.0]


@pytest.mark.parametrize("value", ["1.0", {1.0: 1}, {1.0}, 1.0, iter([1.0])])
def test_vector_must_be_a_sequence_other_than_str(value):
    with pytest.raises(TypeError, match=r"argument 'vector': expected a sequence of floats"):
        _vesk_testing.convert_vector(value)


def test_vector_element_failure_names_argument_and_index():
    with pytest.raises(TypeError, match=r"argument 'vector': element 1: .*str") as info:
        _vesk_testing.convert_vector([1.0, "2"])
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(OverflowError, match=r"argument 'vector': element 0: "):
        _vesk_testing.convert_vector([10**400])


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def test_vector_element_errors_other_than_type_and_value_pass_unchanged():
    # A ValueError subclass is named as a plain ValueError (its own constructor may
    # not take a message); an unrelated exception goes through untouched.
    with pytest.raises(ValueError, match=r"argument 'vector': element 0: bad") as info:
        _vesk_testing.convert_vector([Raising(UnicodeError("bad"))])
    assert type(info.value) is ValueError
    with pytest.raises(LookupError) as info:
        _vesk_testing.convert_vector([Raising(LookupError("lost"))])
    assert str(info.value) == "lost"


def test_arguments_bind_by_position_or_keyword():
    assert _vesk_testing.convert_content(content=b"k") == b"k"
    assert str(inspect.signature(_vesk_testing.convert_content)) == "(content)"


@pytest.mark.parametrize("call, message", [
    (lambda: _vesk_testing.convert_content(None),
     r"convert_content\(\) missing required argument 'content' \(pos 1\)"),
    (lambda: _vesk_testing.convert_content(),
     r"convert_content\(\) missing required argument 'content' \(pos 1\)"),
    (lambda: _vesk_testing.convert_content(b"a", b"b"),
     r"convert_content\(\) takes at most 1 positional argument \(2 given\)"),
    (lambda: _vesk_testing.convert_content(data=b"a"),
     r"convert_content\(\) got an unexpected keyword argument 'data'"),
    (lambda: _vesk_testing.convert_content(b"a", content=b"b"),
     r"convert_content\(\) got multiple values for argument 'content'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (None, None, None)),
    ({"token_budget": None, "limit": None, "vector_weight": None}, (None, None, None)),
    ({"token_budget": 0, "limit": 2**64 - 1, "vector_weight": 2}, (0, 2**64 - 1, 2.0)),
    ({"token_budget": 2**32 - 1, "limit": Indexable(7)}, (2**32 - 1, 7, None)),
    ({"vector_weight": 0.1}, (None, None, struct.unpack("f", struct.pack("f", 0.1))[0])),
])
def test_numeric_arguments(kwargs, expected):
    assert _vesk_testing.convert_numbers(**kwargs) == expected


@pytest.mark.parametrize("kwargs, cls, message", [
    ({"token_budget": 2**32}, OverflowError, r"argument 'token_budget': "),
    ({"token_budget": -1}, OverflowError, r"argument 'token_budget': .*negative"),
    ({"limit": 2**64}, OverflowError, r"argument 'limit': "),
    ({"token_budget": "5"}, TypeError, r"argument 'token_budget': expected int, got str"),
    ({"limit": 1.0}, TypeError, r"argument 'limit': expected int, got float"),
    ({"vector_weight": "x"}, TypeError, r"argument 'vector_weight': .*str"),
])
def test_numeric_argument_errors(kwargs, cls, message):
    with pytest.raises(cls, match=message):
        _vesk_testing.convert_numbers(**kwargs)


def test_str_argument_type_error():
    with pytest.raises(TypeError, match=r"argument 'case': expected str, got int"):
        _vesk_testing.raise_test_error(5)
