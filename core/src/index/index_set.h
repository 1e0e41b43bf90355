// IndexSet: the secondary indexes of one commit, a top-level object ("_kind"
// "index_set"). It names prolly trees: per label, node key -> node Cid; per label and
// property name, value key -> node Cid (one node per distinct value); and the roots of
// the outgoing and incoming adjacency trees (node key -> bucket Cid), unset when the
// commit has no edges. Unknown keys are kept in `extra`.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct IndexSet {
  std::map<std::string, Cid> nodes_by_label;
  std::map<std::string, std::map<std::string, Cid>> nodes_by_prop;
  Value::Map extra;
  std::optional<Cid> outgoing;
  std::optional<Cid> incoming;

  friend bool operator==(const IndexSet&, const IndexSet&) = default;
};

// Empty maps and unset links are left out, so an empty index set is {"_kind"}.
[[nodiscard]] Result<Encoded> encode_index_set(const IndexSet& set);
// Strict; absent (or null) maps read as empty, absent links as unset.
[[nodiscard]] Result<IndexSet> decode_index_set(ByteView bytes);
// `get` + decode; a missing block is the not-found error naming `cid`.
[[nodiscard]] Result<IndexSet> load_index_set(const Blockstore& store, const Cid& cid);

}  // namespace vesk
