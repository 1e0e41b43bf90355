// ValueHolders: for the nodes of one label, which nodes hold which property value: the
// set of (property name, value key, node key) triples. A property tree keeps only one
// node per value (the largest node key); when that node goes or changes its value, the
// next holder takes over the entry, and this set is how it is found without reading
// every node of the label.
//
// A set is persistent: `with_changes` returns a new set and leaves the old one intact,
// and the two share all untouched structure, so deriving the set of a label's next
// version costs O(changes * log size). Sets are immutable once made; any number of
// threads may read one.
//
// The holders of a label tree are a pure function of the tree's root Cid (the root
// names every node Cid, and a node Cid names its label and properties), so sets are
// cached process-wide under that root: `holders_cache()`.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk {

class ValueHolders {
 public:
  // One (property name, value key, node key) triple.
  struct Holder {
    std::string name;
    prolly::ProllyKey value_key;
    prolly::ProllyKey node;
  };

  // The empty set.
  ValueHolders() = default;

  // Reads every node of the label tree under `label_root` (loading each node) and
  // collects its properties. Fails with the tree's loading errors, with the not-found
  // or decode error of a node, or with the encode error of a value without a value key.
  [[nodiscard]] static Result<ValueHolders> scan(const Blockstore& store, const Cid& label_root);

  // This set without `removed`, then with `added` (absent removals and present
  // additions change nothing).
  ValueHolders with_changes(const std::vector<Holder>& removed,
                            const std::vector<Holder>& added) const;

  // The largest node key holding `value_key` for property `name`, or nothing.
  std::optional<prolly::ProllyKey> largest_holder(const std::string& name,
                                                  const prolly::ProllyKey& value_key) const;

  size_t size() const { return size_; }

  struct TreeNode;
  using Tree = std::shared_ptr<const TreeNode>;

 private:
  std::map<std::string, Tree> by_name_;  // per property name: a treap of (value key, node)
  size_t size_ = 0;
};

// A process-wide cache: label tree root -> its holders, least recently used first out
// once the cached sets together count more than a bound (shared structure is counted
// once per set, so the bound is conservative). Thread-safe.
class ValueHoldersCache {
 public:
  explicit ValueHoldersCache(size_t max_holders) : max_holders_(max_holders) {}

  std::shared_ptr<const ValueHolders> get(const Cid& label_root);
  void put(const Cid& label_root, std::shared_ptr<const ValueHolders> holders);
  void clear();

 private:
  using Entry = std::pair<Cid, std::shared_ptr<const ValueHolders>>;

  std::mutex mu_;
  size_t max_holders_;
  size_t total_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Cid, std::list<Entry>::iterator, CidHash> index_;
};

// The cache the index derivation uses, bounded at about two million holders.
ValueHoldersCache& holders_cache();

}  // namespace vesk
