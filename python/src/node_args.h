// The node a write makes from the arguments (ntype, summary=None, props=None,
// content=None) of Repo.commit_node and Transaction.add_node.
//
// Thread rules: requires the interpreter lock; may run Python code (the conversion
// methods of prop values), so call it before taking any repository lock.
#pragma once

#include <Python.h>

#include <string>

#include "errors.h"
#include "handle_options.h"
#include "vesk/objects/node.h"

namespace vesk::py {

// Converts the arguments (borrowed; nullptr = not given; `ntype` REQUIRED non-null) in
// order ntype, summary, props, content, and builds a node with a fresh version-7 id:
// type node_type_for(options, ntype) (`ntype` on a typed handle or with the benchmark
// switch on, else "Node"); summary as given (an empty
// text is an empty, present summary); props and content as given; no sparse embedding,
// no context sentence, no extra fields. Conversion failures raise (see convert.h).
[[nodiscard]] PyResult<Node> new_node_from_args(const HandleOptions& options, PyObject* ntype, PyObject* summary,
                                                PyObject* props, PyObject* content);

}  // namespace vesk::py
