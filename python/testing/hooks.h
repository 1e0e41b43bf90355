// The functions of `_vesk_testing`, an extension module the build makes for the test
// suite only (never installed): they reach the value conversions, the error mapping and
// a Repo's handle in ways the public API does not. The module is linked from the same
// binding sources as `_vesk` and works on the objects `pyvesk._vesk` made (it imports
// it); exceptions it raises are pyvesk's own classes.
//
//   convert_props(props)     -> [(key, kind name, value back in Python form), ...] in
//                                the converted map's (key) order
//   convert_content(content) -> the converted bytes, as a new bytes object
//   convert_vector(vector)   -> the converted 32-bit floats, as a list of floats
//   convert_numbers(token_budget=None, limit=None, vector_weight=None)
//                             -> (unsigned 32-bit, unsigned size, 32-bit float), each
//                                None when not given
//   raise_test_error(case)   -> raises what the module raises for a sample failure:
//                                a core error of one kind ("id", "codec", "store",
//                                "object", "stale", "vector_dim", "no_selectors",
//                                "sign") or an escaping C++ exception ("bad_alloc",
//                                "std_exception")
//
// and, reaching a Repo's handle directly:
//
//   commit_foreign_node(repo) -> commits through the core, as another client might,
//                                a node of type "Document" with a summary, content
//                                b"payload", props {"blob": b"\x00\x01", "big": 2.0**70,
//                                "huge": 2**64 - 1, "n": 1}, a sparse embedding
//                                ([1, 5], [0.5, 0.25], "vocab-1"), context sentence
//                                "From the unit tests." and the unknown field
//                                "x_future" = "kept"; returns the node's id
//   node_fields(repo, id)    -> the node `id` at the head as a dict of all its fields
//                                (ntype, summary, props, content, sparse_embed as
//                                (indices, values, vocab_id), context_sentence, extra;
//                                values without a Python form shown as their kind
//                                name), or None when absent
//   fail_while_locked(repo)  -> fails fatally (a C++ exception) while holding the
//                                repo's lock, which poisons it; raises VeskError
//   tombstone_only(repo, id) -> commits a tombstone for the node `id` and leaves
//                                the node in the node map (what another client's
//                                delete can look like); returns None
//   second_writer(repo)      -> a new Repo on the same stores, at the same operation,
//                                with the same options and a cell of its own: its
//                                writes and the first Repo's fork the history as two
//                                processes' writes do, and `refresh()` merges them
//   repo_fsck(repo)          -> the consistency check of the repo's own stores
//                                (memory or file, while open) as a dict:
//                                {"problems": [(cid text, message), ...], "heads",
//                                "blocks_checked", "blocks_missing",
//                                "blocks_unverified": int, "kinds": {"_kind": blocks}};
//                                runs without the interpreter lock
//   store_orphans(repo, n)   -> stores n blocks that nothing links to (what a refused
//                                commit leaves), each a DAG-CBOR map linking the head
//                                operation, and returns their Cids as text
//   block_op(repo, cid, op)  -> op "has": whether the block is stored; "drop": removes
//                                it (damages the repository); "links": the Cids its
//                                links name, as text
#pragma once

#include <Python.h>

namespace vesk::py {

// Add the conversion and error functions, and the Repo functions, to `module`.
// Return 0, or -1 with an exception set.
[[nodiscard]] int add_convert_hooks(PyObject* module);
[[nodiscard]] int add_repo_hooks(PyObject* module);

}  // namespace vesk::py
