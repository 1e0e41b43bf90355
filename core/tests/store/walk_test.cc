/*
 * Checks BlockWalk over a MemoryBlockstore by storing encoded Values as blocks, walking from a
 * root and comparing the Cids visited in order with the error text the walk ended on, if any. The
 * walk yields the root first, then each child depth-first in link order, visits a shared block
 * only once, treats blocks of other codecs as leaves, and stops at the first error. The put and
 * links helpers build the block graphs, and walk drains a BlockWalk into a comparable pair.
 */
#include "vesk/store/walk.h"

#include <gtest/gtest.h>

#include "vesk/codec/cbor_writer.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  // put goes through the verifying put, so the Cid from Cid::of_block must match the encoded
  // bytes. A refusal fails the test but still returns the Cid.
  Cid put(const Value& v) {
    std::string bytes = *encode_value(v);
    Cid cid = Cid::of_block(as_bytes(bytes));
    EXPECT_TRUE(store_->put(cid, Bytes(bytes)).has_value());
    return cid;
  }
  // The leading tag text makes parents that hold the same links encode to different bytes. Without
  // it, c1 and c2 below would share one Cid and collapse into one block.
  static Value links(std::initializer_list<Cid> cids, std::string tag = "") {
    Value::List l{Value::text(tag)};
    for (const Cid& c : cids) l.push_back(Value::link(c));
    return Value::list(std::move(l));
  }
  // Walks from `root`: the visited Cids, and the error text if the walk ended in one.
  std::pair<std::vector<Cid>, std::string> walk(const Cid& root) {
    std::vector<Cid> seen;
    BlockWalk w = store_->walk(root);
    // next() returns an empty optional once the walk is over. Each value it does return is either
    // an error or a (Cid, bytes) pair.
    while (auto step = w.next()) {
      if (!*step) {
        EXPECT_FALSE(w.next().has_value());  // an error ends the walk
        return {seen, step->error().text()};
      }
      seen.push_back((*step)->first);
    }
    return {seen, ""};
  }
  std::shared_ptr<MemoryBlockstore> store_ = std::make_shared<MemoryBlockstore>();
};

TEST_F(WalkTest, LeafRootYieldsOnePair) {
  Cid root = put(Value::text("alone"));
  auto [seen, err] = walk(root);
  EXPECT_EQ(seen, std::vector<Cid>{root});
  EXPECT_EQ(err, "");
}

// Pre-order, depth-first: g is reached under c1 and skipped under c2, giving root, c1, g, c2
// rather than root, c1, g, c2, g.
TEST_F(WalkTest, SharedGrandchildIsVisitedOnceBelowTheFirstChild) {
  Cid g = put(Value::text("grandchild"));
  Cid c1 = put(links({g}, "c1"));
  Cid c2 = put(links({g}, "c2"));
  Cid root = put(links({c1, c2}, "root"));
  auto [seen, err] = walk(root);
  EXPECT_EQ(seen, (std::vector<Cid>{root, c1, g, c2}));
  EXPECT_EQ(err, "");
}

// The map is built with "b" first, yet "a" (leading to y and then raw) is visited before "b"
// (leading to x). The raw block's bytes are never decoded, so its non-CBOR content causes no
// error.
TEST_F(WalkTest, MapChildrenFollowKeyOrderAndOtherCodecsAreOpaque) {
  std::string raw_bytes = "\xff\xff not cbor";
  Cid raw = Cid::make(kCodecRaw, kHashSha256, sha256(as_bytes(raw_bytes)));
  ASSERT_TRUE(store_->put(raw, Bytes(raw_bytes)).has_value());
  Cid x = put(Value::text("x"));
  Cid y = put(links({raw}, "y"));
  Cid root = put(Value::map({{"b", Value::link(x)}, {"a", Value::link(y)}}));
  auto [seen, err] = walk(root);
  EXPECT_EQ(seen, (std::vector<Cid>{root, y, raw, x}));
  EXPECT_EQ(err, "");
}

// present is yielded before the walk reaches absent. The walk then ends with not_found for absent,
// not with a generic error.
TEST_F(WalkTest, MissingChildEndsTheWalkWithNotFound) {
  Cid absent = Cid::of_block(as_bytes("never stored"));
  Cid present = put(Value::text("p"));
  Cid root = put(links({present, absent}));
  auto [seen, err] = walk(root);
  EXPECT_EQ(seen, (std::vector<Cid>{root, present}));
  EXPECT_EQ(err, "store: not found: " + absent.to_text());
}

// nest(n) wraps the link in n lists. At 63 levels extract_links still finds the leaf, while at 64
// the root's own decode fails, so nothing is visited.
TEST_F(WalkTest, LinkDepthCap) {
  Cid leaf = put(Value::text("leaf"));
  auto nest = [&](int levels) {
    Value v = Value::link(leaf);
    for (int i = 0; i < levels; ++i) v = Value::list({v});
    return v;
  };
  auto ok = extract_links(as_bytes(*encode_value(nest(63))));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::vector<Cid>{leaf});
  Cid deep = put(nest(64));
  auto [seen, err] = walk(deep);
  EXPECT_EQ(seen, std::vector<Cid>{});
  // The cap error is wrapped in an io error that names the block whose links could not be decoded.
  EXPECT_NE(err.find("io: decode links for " + deep.to_text() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("walk_ipld: nesting exceeds depth cap of 64"), std::string::npos) << err;
}

TEST_F(WalkTest, UndecodableBlockIsAnIoError) {
  std::string junk = "\x82\x01";  // truncated array
  Cid cid = Cid::of_block(as_bytes(junk));
  ASSERT_TRUE(store_->put(cid, Bytes(junk)).has_value());
  auto [seen, err] = walk(cid);
  EXPECT_TRUE(seen.empty());
  // rfind with position 0 returns 0 only when err starts with this prefix.
  EXPECT_EQ(err.rfind("store: io: decode links for " + cid.to_text() + ": ", 0), 0u) << err;
}

}  // namespace
}  // namespace vesk
