// Time arguments: a point in time given either as microseconds since the Unix epoch (an
// int, as `log()` reports times) or as a timezone-aware `datetime.datetime`.
//
// Thread rules: requires the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>

#include "errors.h"

namespace vesk::py {

// The microseconds since the Unix epoch of `obj`: an int (as usize_arg takes it) or an
// aware datetime (exact to the microsecond). A naive datetime raises ValueError naming
// the argument (its zone is unknown); a time before the epoch raises OverflowError;
// anything else raises TypeError naming the argument. REQUIRES: obj is non-null.
[[nodiscard]] PyResult<size_t> time_arg(PyObject* obj, const char* name);

}  // namespace vesk::py
