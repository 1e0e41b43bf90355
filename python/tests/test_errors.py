"""Core errors and escaping C++ exceptions as Python exceptions (through the test module's
raise_test_error)."""

import pytest

import _vesk_testing

from pyvesk import VeskError


@pytest.mark.parametrize("case, cls, message", [
    ("id", ValueError, "id: cid: input too short"),
    ("codec", ValueError, "codec: decode: missing field `id`"),
    ("object", ValueError, "object: embedding size mismatch: expected 16 bytes, got 12"),
    ("vector_dim", ValueError, "repo: vector dim mismatch: index dim is 4, query dim is 3"),
    ("no_selectors", ValueError, "repo: retrieve: no filters or rankers configured."),
    ("stale", VeskError, "repo: stale: observed state is no longer current"),
    ("store", VeskError, "store: not found: bafyrei"),
    ("sign", VeskError, "sign: signature verification failed"),
    ("std_exception", VeskError, "internal error: sample failure"),
    ("bad_alloc", MemoryError, ""),
])
def test_error_class_and_text(case, cls, message):
    with pytest.raises(Exception) as info:
        _vesk_testing.raise_test_error(case)
    assert type(info.value) is cls
    assert str(info.value).startswith(message)


def test_value_errors_are_not_vesk_errors():
    with pytest.raises(ValueError) as info:
        _vesk_testing.raise_test_error("codec")
    assert not isinstance(info.value, VeskError)
