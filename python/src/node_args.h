// The node a write makes from the arguments (ntype, summary=None, props=None,
// content=None) of Repo.commit_node and Transaction.add_node.
//
// Thread rules: requires the interpreter lock; may run Python code (the conversion
// methods of prop values), so call it before taking any repository lock.
#pragma once

#include <Python.h>

#include <string>

#include "errors.h"
#include "objects/node.h"

namespace vesk::py {

// Converts the arguments (borrowed; nullptr = not given; `ntype` REQUIRED non-null) in
// order ntype, summary, props, content, and builds a node with a fresh version-7 id:
// type `ntype` when the benchmark switch is on, else "Node"; summary as given (an empty
// text is an empty, present summary); props and content as given; no sparse embedding,
// no context sentence, no extra fields. Conversion failures raise (see convert.h).
[[nodiscard]] PyResult<Node> new_node_from_args(PyObject* ntype, PyObject* summary,
                                                PyObject* props, PyObject* content);

// The type label new nodes get: `requested` when the benchmark switch is on, else "Node".
std::string effective_ntype(std::string requested);

}  // namespace vesk::py
