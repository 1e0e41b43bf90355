// The messages `Repo.search` gives in this library's own terms, for the mistakes a new
// user makes first: a text query on a handle with no text lane, and a list (meant as
// "any of") in `where`.
//
// Thread rules: requires the interpreter lock.
#pragma once

#include <Python.h>

#include <string>

#include "errors.h"
#include "vesk/codec/error.h"

namespace vesk::py {

// Raises `error` as search's failure: the retriever's "no selectors" as a ValueError
// that says how to give a handle its text lanes; anything else as raise_error does.
void raise_search_error(const Error& error);

// Refuses a `where` value that is a list, tuple, set or dict with a ValueError naming
// `key` and saying that `where` holds equalities (Memory filters have `$in`).
[[nodiscard]] PyResult<void> check_where_value(const std::string& key, PyObject* value);

}  // namespace vesk::py
