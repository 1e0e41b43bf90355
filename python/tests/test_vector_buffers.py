"""Float vectors given as buffers (numpy arrays, array.array): a one-dimensional,
C-contiguous buffer of 32-bit or 64-bit floats is read in one go, anything else element
by element; either way the result is the one the element-by-element path gives for the
same values."""

import array

import pytest

import _vesk_testing


np = pytest.importorskip("numpy")

VALUES = [0.1, -2.5, float("inf"), -0.0, 3.0, float("nan"), 1e-46, 7.25]


def same_floats(a, b):
    """Equal element by element, NaN equal to NaN and -0.0 told apart from 0.0."""
    return len(a) == len(b) and all(array.array("f", [x]).tobytes() ==
                                    array.array("f", [y]).tobytes() for x, y in zip(a, b))


def element_path(values):
    # A list never takes the buffer path.
    return _vesk_testing.convert_vector([float(v) for v in values])


@pytest.mark.parametrize("make", [
    lambda: np.array(VALUES, dtype=np.float32),
    lambda: np.array(VALUES, dtype=np.float64),
    lambda: np.array(VALUES, dtype=">f8"),             # other byte order
    lambda: np.array(VALUES * 2, dtype=np.float64)[::2],  # strided view
    lambda: np.array(VALUES, dtype=np.float32)[2:],    # contiguous slice at an offset
    lambda: array.array("f", VALUES),
    lambda: array.array("d", VALUES),
    lambda: memoryview(array.array("d", VALUES)),
    lambda: np.array([1, -2, 2**40], dtype=np.int64),  # integers: element path
    lambda: np.array([], dtype=np.float32),
    lambda: np.array([], dtype=np.float64),
], ids=["float32", "float64", "float64 big-endian", "strided", "offset slice",
        "array f", "array d", "memoryview", "int64", "empty float32", "empty float64"])
def test_buffer_gives_what_the_element_path_gives(make):
    vector = make()
    assert same_floats(_vesk_testing.convert_vector(vector), element_path(list(vector)))


class NoIteration(array.array):
    """An array whose elements cannot be read one by one."""

    def __iter__(self):
        raise AssertionError("read element by element")


@pytest.mark.parametrize("code", ["f", "d"])
def test_float_buffers_are_read_in_one_go(code):
    assert _vesk_testing.convert_vector(NoIteration(code, [1.5, -2.0])) == [1.5, -2.0]


def test_other_buffers_are_read_element_by_element():
    with pytest.raises(AssertionError, match="element by element"):
        _vesk_testing.convert_vector(NoIteration("i", [1, 2]))


def test_rounding_to_32_bits_matches():
    wide = np.array([0.1, 1 / 3, 16777217.0, 1e39, -1e39], dtype=np.float64)
    converted = _vesk_testing.convert_vector(wide)
    assert same_floats(converted, element_path(wide.tolist()))
    assert converted[:3] == np.float32(wide[:3]).tolist()
    assert converted[3:] == [float("inf"), float("-inf")]


def test_large_vector():
    big = np.arange(10**6, dtype=np.float32) / 7
    assert _vesk_testing.convert_vector(big) == big.tolist()


@pytest.mark.parametrize("make", [
    lambda: np.zeros((2, 3), dtype=np.float32),
    lambda: np.zeros((2, 3), dtype=np.float64),
], ids=["2-D float32", "2-D float64"])
def test_two_dimensional_arrays_take_the_element_path(make):
    # Their elements are rows, which float() refuses, as it does for the same rows in a
    # list.
    with pytest.raises(TypeError, match=r"argument 'vector': element 0: ") as from_array:
        _vesk_testing.convert_vector(make())
    with pytest.raises(TypeError) as from_list:
        _vesk_testing.convert_vector(list(make()))
    assert str(from_array.value) == str(from_list.value)


def test_a_column_converts_as_its_list_does():
    column = np.array([[1.5], [2.5]], dtype=np.float64)
    assert _vesk_testing.convert_vector(column) == _vesk_testing.convert_vector(list(column)) == [1.5, 2.5]


def test_arrays_through_the_public_methods(repo):
    with repo.transaction("a", "m") as tx:
        a = tx.add_node("Memory", summary="from float64")
        tx.add_embedding_f32("m", np.array([1.0, 0.0, 0.0]))
        b = tx.add_node("Memory", summary="from float32")
        tx.add_embedding_f32("m", np.array([0.0, 1.0, 0.0], dtype=np.float32))
    query = np.array([0.1, 0.9, 0.0], dtype=np.float32)
    result = repo.retrieve(vector=query, model="m")
    assert [i.node_id for i in result] == [b, a]
    as_list = repo.retrieve(vector=query.tolist(), model="m")
    assert [(i.node_id, i.score) for i in result] == [(i.node_id, i.score) for i in as_list]
