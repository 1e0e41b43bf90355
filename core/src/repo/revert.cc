/*
 * Restores the content seen at an earlier operation as a new commit on top of the current first
 * head, so history only grows. The node, edge and schema maps and the derived trees of the
 * target's head commit are copied. A target without a head commit gets empty maps instead. The
 * view keeps the current refs but takes the target's tombstones. The new operation is a child of
 * the current one, and the repository is reloaded at it.
 */
#include "vesk/repo/revert.h"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "index/build.h"
#include "prolly/build.h"
#include "repo/store_encoded.h"
#include "util/clock.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/staging_blockstore.h"

namespace vesk {

Result<ReadonlyRepo> revert_to(const ReadonlyRepo& current, const Cid& target,
                               const CommitOptions& options) {
  VESK_TRY(then, ReadonlyRepo::load_at(current.blockstore(), current.op_heads(), target));
  // On a store whose every write is durable, the new blocks go in one batch.
  std::shared_ptr<StagingBlockstore> staging;
  std::shared_ptr<Blockstore> writes = current.blockstore();
  if (writes->batches_writes()) {
    staging = std::make_shared<StagingBlockstore>(writes);
    writes = staging;
  }
  Blockstore& store = *writes;

  const uint64_t time = options.time ? *options.time : now_micros();
  Commit commit;
  commit.change_id = options.change_id ? *options.change_id : StableId::generate();
  if (!current.view().heads.empty()) commit.parents.push_back(current.view().heads.front());
  if (const Commit* old = then.head_commit().get()) {
    commit.nodes = old->nodes;
    commit.edges = old->edges;
    commit.schema = old->schema;
    commit.indexes = old->indexes;
    commit.embeddings = old->embeddings;
  } else {
    VESK_TRY(empty, prolly::empty_tree(store));
    commit.nodes = commit.edges = empty;
    // The schema is taken from the current head when the target had no commit, and is empty only
    // when neither has one.
    commit.schema = current.head_commit() ? current.head_commit()->schema : empty;
  }
  // An index set is built in full only when the copied commit lacked one or the maps are empty.
  if (!commit.indexes) {
    VESK_TRY(indexes, build_index_set(store, commit.nodes, commit.edges));
    commit.indexes = indexes;
  }
  commit.author = options.author;
  commit.message = options.message;
  commit.time = time;
  VESK_TRY(commit_cid, store_encoded(store, encode_commit(commit)));

  View view = current.view();
  // A repository with no refs and no heads gets refs/heads/main pointing at this commit.
  const bool first_commit = view.refs.empty() && view.heads.empty();
  view.heads = {commit_cid};
  if (first_commit) view.refs.emplace("refs/heads/main", RefTarget::normal(commit_cid));
  // Tombstones are replaced whole, not merged, so any added after the target disappear.
  view.tombstones = then.view().tombstones;
  VESK_TRY(view_cid, store_encoded(store, encode_view(view)));

  Operation op;
  op.parents = {current.op_id()};
  op.view = view_cid;
  op.author = options.author;
  op.time = time;
  op.description = "revert to " + target.to_text() + ": " + options.message;
  VESK_TRY(op_cid, store_encoded(store, encode_operation(op)));

  if (options.linearize) {
    VESK_TRY(heads, current.op_heads()->heads());
    // The staged blocks are flushed before the refusal, so they remain stored but unreferenced and
    // the heads are untouched.
    if (heads.size() != 1 || heads[0] != current.op_id()) {
      if (staging) VESK_CHECK(staging->flush());
      return fail(Error::repo(RepoCode::kStale));
    }
  }
  // The blocks and the head move together (one write where the stores share a
  // database), as a commit publishes.
  const Cid old_head = current.op_id();
  const std::span<const Cid> old_heads(&old_head, 1);
  if (staging) {
    VESK_CHECK(staging->flush_with_head(*current.op_heads(), op_cid, old_heads));
  } else {
    VESK_CHECK(current.op_heads()->update(op_cid, old_heads));
  }
  return ReadonlyRepo::load_at(current.blockstore(), current.op_heads(), op_cid);
}

}  // namespace vesk
