/*
 * Lists the conflicts that merge commits recorded, for the merge operations in an operation log.
 * recorded_conflicts walks the log from `from` and skips operations with fewer than two parents,
 * operations with no head commit, and operations in the ancestry of `since`. For each remaining
 * merge commit that carries the kMergeConflictsKey field, a RecordReader checks the record's
 * layout and loads every link the record names into a full value. The reader appends one
 * RecordedConflict per entry to a shared output. Any layout or load failure fails the whole
 * listing.
 */
#include "vesk/repo/conflicts.h"

#include <algorithm>
#include <set>

#include "index/keys.h"
#include "index/reads.h"
#include "prolly/lookup.h"
#include "repo/commit_merge.h"
#include "repo/lca.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/load.h"
#include "vesk/repo/history.h"

namespace vesk {
namespace {

// Reads one merge commit's record; every value it holds is checked for its layout.
class RecordReader {
 public:
  // Holds only references, so the store, ids and commit must outlive the reader;
  // recorded_conflicts keeps them alive for the length of each read.
  RecordReader(const Blockstore& store, const Cid& op_id, const Cid& commit_cid,
               const Commit& commit)
      : store_(store), op_id_(op_id), commit_cid_(commit_cid), commit_(commit) {}

  // Reads the lists "node", "edge" and "embedding" in that fixed order, so each commit's output is
  // grouped by kind and not by the record's key order. A missing list is skipped, but a list field
  // of any other kind fails. Entries go onto `out`, which may already hold earlier commits'
  // conflicts.
  Status read(const Value& record, std::vector<RecordedConflict>& out) {
    if (record.kind() != Value::Kind::kMap) return fail(bad("not a map"));
    static constexpr std::pair<const char*, ConflictKind> kLists[] = {
        {"node", ConflictKind::kNode},
        {"edge", ConflictKind::kEdge},
        {"embedding", ConflictKind::kEmbedding}};
    for (const auto& [name, kind] : kLists) {
      auto it = record.as_map().find(name);
      if (it == record.as_map().end()) continue;
      if (it->second.kind() != Value::Kind::kList) return fail(bad(std::string(name) + " is not a list"));
      for (const Value& entry : it->second.as_list()) {
        VESK_TRY(conflict, read_entry(kind, entry));
        out.push_back(std::move(conflict));
      }
    }
    return {};
  }

 private:
  // Each decode error names the merge commit and the record key, so the message points at the
  // block at fault.
  Error bad(const std::string& what) const {
    return Error::decode("merge commit " + commit_cid_.to_text() + ": " + kMergeConflictsKey +
                         ": " + what);
  }

  const Value* field(const Value::Map& entry, const char* name) const {
    auto it = entry.find(name);
    return it == entry.end() ? nullptr : &it->second;
  }

  // A link or null.
  Result<std::optional<Cid>> optional_link(const Value& v) const {
    // A null gives an empty optional, which means that side held no value; it is not an error.
    if (v.is_null()) return std::optional<Cid>();
    if (v.kind() != Value::Kind::kLink) return fail(bad("a value is neither a link nor null"));
    return std::optional<Cid>(v.as_link());
  }

  Result<std::vector<std::optional<Cid>>> links(const Value* list) const {
    // An absent field (a null pointer) fails the same way as a non-list, so callers can pass
    // field() straight in. An empty list gives an empty vector.
    if (!list || list->kind() != Value::Kind::kList) return fail(bad("a list of values is missing"));
    std::vector<std::optional<Cid>> out;
    for (const Value& v : list->as_list()) {
      VESK_TRY(link, optional_link(v));
      out.push_back(link);
    }
    return out;
  }

  // Node and edge entries take their id from the 16-byte "key". Embedding entries must have a text
  // "model" and may carry a 16-byte "node"; without one, c.id stays empty.
  Result<RecordedConflict> read_entry(ConflictKind kind, const Value& entry) {
    if (entry.kind() != Value::Kind::kMap) return fail(bad("an entry is not a map"));
    const Value::Map& m = entry.as_map();
    const Value* key = field(m, "key");
    if (!key || key->kind() != Value::Kind::kBytes || key->as_bytes().size() != 16)
      return fail(bad("an entry has no 16-byte key"));
    RecordedConflict c{op_id_, kind, std::nullopt, {}, {}, {}};
    if (kind != ConflictKind::kEmbedding) {
      c.id = node_id_of(*prolly::ProllyKey::from_bytes(as_bytes(key->as_bytes())));
    } else {
      const Value* model = field(m, "model");
      if (!model || model->kind() != Value::Kind::kText)
        return fail(bad("an embedding entry has no model"));
      c.model = model->as_text();
      const Value* node = field(m, "node");
      if (node) {
        if (node->kind() != Value::Kind::kBytes || node->as_bytes().size() != 16)
          return fail(bad("an embedding entry's node is not a 16-byte id"));
        c.id = node_id_of(*prolly::ProllyKey::from_bytes(as_bytes(node->as_bytes())));
      }
    }
    // A merge against an ancestor records every side and the kept value; a merge without
    // one only the distinct values, of which it kept the greatest.
    std::vector<std::optional<Cid>> sides;
    std::optional<Cid> chosen;
    if (const Value* recorded = field(m, "sides")) {
      VESK_TRY(s, links(recorded));
      sides = std::move(s);
      const Value* kept = field(m, "chosen");
      if (!kept) return fail(bad("an entry with sides has no chosen value"));
      VESK_TRY(k, optional_link(*kept));
      chosen = k;
    } else {
      // Without "sides", "candidates" is required.
      VESK_TRY(s, links(field(m, "candidates")));
      sides = std::move(s);
      // std::optional orders empty before any link, so the greatest candidate is a link whenever
      // one exists. For example, {null, A, B} keeps whichever of A and B is greater by Cid's
      // ordering. An empty candidate list leaves chosen empty.
      if (!sides.empty()) chosen = *std::max_element(sides.begin(), sides.end());
    }
    // The kept value is loaded as fully as each candidate. An empty link gives an empty
    // ConflictValue, meaning no value on that side.
    VESK_TRY(kept_value, value_of(kind, c.model, chosen));
    c.chosen = std::move(kept_value);
    for (const auto& side : sides) {
      VESK_TRY(v, value_of(kind, c.model, side));
      c.candidates.push_back(std::move(v));
    }
    return c;
  }

  // For an embedding, the link names a bucket, and the value is that model's vector inside it. A
  // bucket without the model gives an empty value, as a missing link does. A node value also
  // carries the model names that this merge commit's sidecar lists for that node version.
  Result<ConflictValue> value_of(ConflictKind kind, const std::string& model,
                                 const std::optional<Cid>& cid) const {
    if (!cid) return ConflictValue();
    switch (kind) {
      case ConflictKind::kNode: {
        VESK_TRY(node, load_node(store_, *cid));
        VESK_TRY(models, embedding_models(store_, commit_.embeddings, *cid));
        return ConflictValue(NodeRecord{std::move(node), std::move(models)});
      }
      case ConflictKind::kEdge: {
        VESK_TRY(edge, load_edge(store_, *cid));
        return ConflictValue(std::move(edge));
      }
      case ConflictKind::kEmbedding: {
        VESK_TRY(embedding, embedding_in_bucket(store_, *cid, model));
        if (!embedding) return ConflictValue();
        VESK_TRY(floats, decode_vector_f32(*embedding));
        return ConflictValue(std::move(floats));
      }
    }
    // Reached only for a kind value outside the three enumerators.
    return ConflictValue();
  }

  const Blockstore& store_;
  const Cid& op_id_;
  const Cid& commit_cid_;
  const Commit& commit_;
};

}  // namespace

Result<std::vector<RecordedConflict>> recorded_conflicts(const Blockstore& store, const Cid& from,
                                                         const std::optional<Cid>& since) {
  std::set<Cid> excluded;
  if (since) {
    // Operations in `since`'s ancestry, as operation_ancestors reports it, are left out of the
    // listing.
    VESK_TRY(ancestors, operation_ancestors(store, *since));
    excluded = std::move(ancestors);
  }
  VESK_TRY(log, operation_log(store, from));
  std::vector<RecordedConflict> out;
  for (const LogEntry& entry : log) {
    // Only merge operations can record conflicts, and one without a head commit has no record to
    // read.
    if (entry.operation.parents.size() < 2 || !entry.head_commit) continue;
    if (excluded.contains(entry.op_id)) continue;
    VESK_TRY(commit, load_commit(store, *entry.head_commit));
    if (commit.parents.size() < 2) continue;  // the heads shared their commit
    auto record = commit.extra.find(kMergeConflictsKey);
    if (record == commit.extra.end()) continue;
    // The reader borrows entry.op_id, the head commit id and commit by reference; all of them live
    // until read returns.
    RecordReader reader(store, entry.op_id, *entry.head_commit, commit);
    VESK_CHECK(reader.read(record->second, out));
  }
  return out;
}

}  // namespace vesk
