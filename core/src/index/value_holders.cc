// Each property name's holders are a persistent treap ordered by (value key, node key):
// nodes are immutable, an insert or erase copies only the path it walks. Priorities
// are a hash of the key, so a set's shape depends only on its contents, and the
// expected depth stays logarithmic whatever the key distribution (node keys are
// time-ordered UUIDs).

#include "index/value_holders.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "index/keys.h"
#include "prolly/cursor.h"
#include "vesk/objects/load.h"

namespace vesk {

using prolly::ProllyKey;

struct ValueHolders::TreeNode {
  ProllyKey value_key;
  ProllyKey node;
  uint64_t priority;  // heap order of the treap, a hash of both keys (priority_of)
  Tree left, right;
};

namespace {

using Tree = ValueHolders::Tree;
using TreeNode = ValueHolders::TreeNode;

struct Key {
  const ProllyKey& value_key;
  const ProllyKey& node;
};

bool less(const Key& a, const Key& b) {
  if (a.value_key != b.value_key) return a.value_key < b.value_key;
  return a.node < b.node;
}
bool equal(const Key& a, const Key& b) { return a.value_key == b.value_key && a.node == b.node; }
Key key_of(const TreeNode& n) { return {n.value_key, n.node}; }

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t priority_of(const ProllyKey& value_key, const ProllyKey& node) {
  uint64_t h = 0;
  for (const ProllyKey* k : {&value_key, &node}) {
    uint64_t a, b;
    std::memcpy(&a, k->bytes.data(), 8);
    std::memcpy(&b, k->bytes.data() + 8, 8);
    h = mix(h ^ a);
    h = mix(h ^ b);
  }
  return h;
}

Tree make(const ProllyKey& value_key, const ProllyKey& node, Tree left, Tree right) {
  return std::make_shared<const TreeNode>(TreeNode{
      value_key, node, priority_of(value_key, node), std::move(left), std::move(right)});
}
Tree with_children(const TreeNode& n, Tree left, Tree right) {
  return std::make_shared<const TreeNode>(
      TreeNode{n.value_key, n.node, n.priority, std::move(left), std::move(right)});
}

// Recursion depth is the treap's depth, logarithmic in expectation.
Tree insert(const Tree& t, const Key& k, bool& added) {
  if (!t) {
    added = true;
    return make(k.value_key, k.node, nullptr, nullptr);
  }
  if (equal(k, key_of(*t))) {
    added = false;
    return t;
  }
  const uint64_t p = t->priority;
  if (less(k, key_of(*t))) {
    Tree l = insert(t->left, k, added);
    if (!added) return t;
    if (l->priority > p) return with_children(*l, l->left, with_children(*t, l->right, t->right));
    return with_children(*t, std::move(l), t->right);
  }
  Tree r = insert(t->right, k, added);
  if (!added) return t;
  if (r->priority > p) return with_children(*r, with_children(*t, t->left, r->left), r->right);
  return with_children(*t, t->left, std::move(r));
}

Tree merge(const Tree& a, const Tree& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority > b->priority) return with_children(*a, a->left, merge(a->right, b));
  return with_children(*b, merge(a, b->left), b->right);
}

Tree erase(const Tree& t, const Key& k, bool& removed) {
  if (!t) {
    removed = false;
    return t;
  }
  if (equal(k, key_of(*t))) {
    removed = true;
    return merge(t->left, t->right);
  }
  if (less(k, key_of(*t))) {
    Tree l = erase(t->left, k, removed);
    return removed ? with_children(*t, std::move(l), t->right) : t;
  }
  Tree r = erase(t->right, k, removed);
  return removed ? with_children(*t, t->left, std::move(r)) : t;
}

// The treap of keys already in ascending order, in linear time: the right spine of the
// tree built so far is kept on a stack.
Tree build_sorted(const std::vector<std::pair<ProllyKey, ProllyKey>>& keys) {
  struct Building {
    std::shared_ptr<TreeNode> node;
    uint64_t priority;
  };
  std::vector<Building> spine;
  for (const auto& [value_key, node_key] : keys) {
    const uint64_t p = priority_of(value_key, node_key);
    auto n = std::make_shared<TreeNode>(TreeNode{value_key, node_key, p, nullptr, nullptr});
    std::shared_ptr<TreeNode> last;
    while (!spine.empty() && spine.back().priority < p) {
      last = std::move(spine.back().node);
      spine.pop_back();
    }
    n->left = std::move(last);
    if (!spine.empty()) spine.back().node->right = n;
    spine.push_back({std::move(n), p});
  }
  return spine.empty() ? nullptr : Tree(std::move(spine.front().node));
}

}  // namespace

Result<ValueHolders> ValueHolders::scan(const Blockstore& store, const Cid& label_root) {
  std::map<std::string, std::vector<std::pair<ProllyKey, ProllyKey>>> keys;
  VESK_TRY(cursor, prolly::Cursor::open(store, label_root));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    VESK_TRY(node, load_node(store, item->second));
    for (const auto& [name, value] : node.props) {
      VESK_TRY(vk, value_key(value));
      keys[name].emplace_back(vk, item->first);
    }
  }
  ValueHolders out;
  for (auto& [name, list] : keys) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.size_ += list.size();
    out.by_name_.emplace(name, build_sorted(list));
  }
  return out;
}

ValueHolders ValueHolders::with_changes(const std::vector<Holder>& removed,
                                        const std::vector<Holder>& added) const {
  ValueHolders out = *this;
  for (const Holder& h : removed) {
    auto it = out.by_name_.find(h.name);
    if (it == out.by_name_.end()) continue;
    bool done = false;
    it->second = erase(it->second, Key{h.value_key, h.node}, done);
    if (!done) continue;
    --out.size_;
    if (!it->second) out.by_name_.erase(it);
  }
  for (const Holder& h : added) {
    bool done = false;
    Tree& tree = out.by_name_[h.name];
    tree = insert(tree, Key{h.value_key, h.node}, done);
    if (done) ++out.size_;
  }
  return out;
}

std::optional<ProllyKey> ValueHolders::largest_holder(const std::string& name,
                                                      const ProllyKey& value_key) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  // The largest key whose value key is `value_key`: walk down, going right while the
  // value key is not above it.
  std::optional<ProllyKey> best;
  const TreeNode* t = it->second.get();
  while (t) {
    if (t->value_key < value_key) {
      t = t->right.get();
    } else if (value_key < t->value_key) {
      t = t->left.get();
    } else {
      best = t->node;
      t = t->right.get();
    }
  }
  return best;
}

std::shared_ptr<const ValueHolders> ValueHoldersCache::get(const Cid& label_root) {
  std::lock_guard lock(mu_);
  auto it = index_.find(label_root);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void ValueHoldersCache::put(const Cid& label_root, std::shared_ptr<const ValueHolders> holders) {
  std::vector<std::shared_ptr<const ValueHolders>> evicted;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(label_root); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;  // equal roots hold equal sets
  }
  total_ += holders->size();
  lru_.emplace_front(label_root, std::move(holders));
  index_.emplace(label_root, lru_.begin());
  // The newest set always stays, however large.
  while (total_ > max_holders_ && lru_.size() > 1) {
    total_ -= lru_.back().second->size();
    index_.erase(lru_.back().first);
    evicted.push_back(std::move(lru_.back().second));
    lru_.pop_back();
  }
}

void ValueHoldersCache::clear() {
  std::list<Entry> old;
  {
    std::lock_guard lock(mu_);
    old.swap(lru_);
    index_.clear();
    total_ = 0;
  }
}

ValueHoldersCache& holders_cache() {
  // Never destroyed: callers may run during exit.
  static auto* cache = new ValueHoldersCache(size_t(1) << 21);
  return *cache;
}

}  // namespace vesk
