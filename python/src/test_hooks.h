// Private functions of `_vesk` that exist only for the test suite: they reach the value
// conversions, the error mapping and a Repo's handle in ways the public API does not.
// They are named with a leading underscore and are not part of the package's API:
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
//
// and, reaching a Repo's handle directly:
//
//   _commit_foreign_node(repo) -> commits through the core, as another client might,
//                                a node of type "Document" with a summary, content
//                                b"payload", props {"blob": b"\x00\x01", "big": 2.0**70,
//                                "huge": 2**64 - 1, "n": 1}, a sparse embedding
//                                ([1, 5], [0.5, 0.25], "vocab-1"), context sentence
//                                "From the unit tests." and the unknown field
//                                "x_future" = "kept"; returns the node's id
//   _node_fields(repo, id)    -> the node `id` at the head as a dict of all its fields
//                                (ntype, summary, props, content, sparse_embed as
//                                (indices, values, vocab_id), context_sentence, extra;
//                                values without a Python form shown as their kind
//                                name), or None when absent
//   _fail_while_locked(repo)  -> fails fatally (a C++ exception) while holding the
//                                repo's lock, which poisons it; raises VeskError
//   _repo_fsck(repo)          -> the consistency check of the repo's own stores
//                                (memory or file, while open), as the dict `_fsck`
//                                returns (fsck_function.h); runs without the
//                                interpreter lock
#pragma once

#include <Python.h>

namespace vesk::py {

// Adds the functions above to `module`. Returns 0, or -1 with an exception set.
[[nodiscard]] int add_test_hooks(PyObject* module);
// Adds the Repo hooks above. REQUIRES: the module's classes exist.
[[nodiscard]] int add_repo_test_hooks(PyObject* module);

}  // namespace vesk::py
