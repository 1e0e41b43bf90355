/*
 * Tests the typed block loaders against an in-memory blockstore. A stored view and a stored node
 * read back equal to what was encoded. A Cid with no block gives a not-found store error whose
 * text names that Cid. A block of one kind read through another kind's loader fails with a decode
 * error.
 */
#include "vesk/objects/load.h"

#include <gtest/gtest.h>

#include <memory>

#include "object_fixtures.h"
#include "vesk/store/memory_blockstore.h"

namespace vesk {
namespace {

using testing::cid;
using testing::sid;

TEST(LoadObjects, FoundMissingAndUndecodable) {
  auto store = std::make_shared<MemoryBlockstore>();
  View view;
  view.heads = {cid(1)};
  auto view_enc = encode_view(view);
  ASSERT_TRUE(store->put(view_enc->cid, view_enc->bytes).has_value());
  Node node;
  node.id = sid(2);
  node.ntype = "Memory";
  auto node_enc = encode_node(node);
  ASSERT_TRUE(store->put(node_enc->cid, node_enc->bytes).has_value());

  auto loaded = load_view(*store, view_enc->cid);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, view);
  auto loaded_node = load_node(*store, node_enc->cid);
  ASSERT_TRUE(loaded_node.has_value());
  EXPECT_EQ(*loaded_node, node);

  // cid(0xee) is never put, so the store holds no block for it.
  Cid absent = cid(0xee);
  auto missing = load_commit(*store, absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(StoreCode::kNotFound));
  EXPECT_EQ(missing.error().text(), "store: not found: " + absent.to_text());

  // A view block read as an operation, and a node block read as an edge.
  auto wrong = load_operation(*store, view_enc->cid);
  ASSERT_FALSE(wrong.has_value());
  // The text reports the kind found in the block, so a wrong loader can be told apart from a
  // corrupt block.
  EXPECT_EQ(wrong.error().text(), "codec: decode: expected _kind='operation', got 'view'");
  auto wrong_edge = load_edge(*store, node_enc->cid);
  ASSERT_FALSE(wrong_edge.has_value());
  EXPECT_TRUE(wrong_edge.error().is(CodecCode::kDecode));
}

}  // namespace
}  // namespace vesk
