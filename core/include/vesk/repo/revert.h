// Revert: a new operation whose commit brings back the graph as it was at an earlier
// operation. Nothing is rewritten: the new commit's parent is the current head commit and
// the new operation's parent the current operation, so the undone history stays readable
// and a diff across the revert shows exactly what it undid.
#pragma once

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"

namespace vesk {

// Commits on `current` a commit whose node map, edge map, schema, index set and embedding
// tree are those of the head commit at operation `target` (the same roots, so nothing is
// rebuilt), and whose view keeps `current`'s refs and takes `target`'s tombstones. When
// `target` has no head commit the maps are empty. The operation's description is
// "revert to " + target's text + ": " + the message. `options` is honoured as by
// Transaction::commit (time, author, message, change id, linearize). Returns the handle
// at the new operation, sharing `current`'s derived-data cache. Fails with the loading
// errors of `target` (a missing operation: the store's not-found error), the store's
// write errors, or the stale error of a linearized commit; nothing is visible until the
// op heads move at the very end.
[[nodiscard]] Result<ReadonlyRepo> revert_to(const ReadonlyRepo& current, const Cid& target,
                                             const CommitOptions& options);

}  // namespace vesk
