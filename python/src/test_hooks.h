// Private functions of `_vesk` that exist only so the test suite can reach the value
// conversions and the error mapping from Python before any class uses them. They are
// named with a leading underscore and are not part of the package's API:
//
//   _convert_props(props)     -> [(key, kind name, value back in Python form), ...] in
//                                the converted map's (key) order
//   _convert_content(content) -> the converted bytes, as a new bytes object
//   _convert_vector(vector)   -> the converted 32-bit floats, as a list of floats
//   _convert_numbers(token_budget=None, limit=None, vector_weight=None)
//                             -> (unsigned 32-bit, unsigned size, 32-bit float), each
//                                None when not given
//   _raise_test_error(case)   -> raises what the module raises for a sample failure:
//                                a core error of one kind ("id", "codec", "store",
//                                "object", "stale", "vector_dim", "no_selectors",
//                                "sign") or an escaping C++ exception ("bad_alloc",
//                                "std_exception")
#pragma once

#include <Python.h>

namespace vesk::py {

// Adds the functions above to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_test_hooks(PyObject* module);

}  // namespace vesk::py
