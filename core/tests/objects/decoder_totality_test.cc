// Every object decoder is total: random inputs and mutations of valid encodings give an
// object or an error, never a crash (this test earns its keep under the sanitizers). Any
// input that decodes must re-encode to a form that decodes to the same object.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "object_fixtures.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/ref_target.h"
#include "vesk/objects/signature.h"
#include "vesk/objects/view.h"

namespace vesk {
namespace {

using testing::cid;
using testing::sid;

// Decodes, and for a success checks that encoding is stable from there on.
using Probe = std::function<void(ByteView)>;

template <class T>
Probe top_level(Result<T> (*decode)(ByteView), Result<Encoded> (*encode)(const T&)) {
  return [=](ByteView in) {
    auto obj = decode(in);
    if (!obj) return;
    auto enc = encode(*obj);
    if (!enc) return;  // e.g. a NaN-free value can still carry a non-encodable extra
    auto again = decode(enc->bytes.view());
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(encode(*again)->bytes, enc->bytes);
  };
}

template <class T>
Probe nested(Result<T> (*decode)(CborReader&, int), void (*encode)(CborWriter&, const T&)) {
  return [=](ByteView in) {
    CborReader r(in);
    auto obj = decode(r, 0);
    if (!obj || !r.expect_end()) return;
    std::string out;
    CborWriter w(out);
    encode(w, *obj);
    if (!w.status()) return;
    CborReader r2(as_bytes(out));
    auto again = decode(r2, 0);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(*again == *obj);
  };
}

std::vector<std::string> seeds() {
  Node n;
  n.id = sid(1);
  n.ntype = "Memory";
  n.summary = "s";
  n.props = {{"k", Value::list({Value::integer(-5), Value::floating(2.5), Value::link(cid(9))})}};
  n.sparse_embed = SparseEmbedding{{1, 2}, {0.5f, 1.0f}, "v"};
  n.extra["note"] = Value::map({{"a", Value::bytes("b")}});
  Commit c;
  c.change_id = sid(2);
  c.parents = {cid(1)};
  c.signature = Signature{"a", "k", "s"};
  c.indexes = cid(3);
  Operation op;
  op.parents = {cid(4)};
  op.predecessors = std::map<std::string, std::vector<ChangeId>>{{"x", {sid(5)}}};
  op.host = "h";
  View v;
  v.heads = {cid(6)};
  v.refs["r"] = RefTarget::conflicted({cid(7)}, {cid(8)});
  v.remote_refs["o"]["r"] = RefTarget::normal(cid(9));
  v.tombstones[sid(3)] = Tombstone{sid(3), "r", 1, {}};
  Edge e{sid(1), "t", sid(2), sid(3), {{"w", Value::floating(1.5)}}, {}};
  std::string emb;
  CborWriter ew(emb);
  encode_embedding(ew, Embedding{"m", Dtype::kF16, 1, "ab"});
  return {std::string(encode_node(n)->bytes.str()), std::string(encode_commit(c)->bytes.str()),
          std::string(encode_operation(op)->bytes.str()),
          std::string(encode_view(v)->bytes.str()), std::string(encode_edge(e)->bytes.str()),
          emb};
}

TEST(DecoderTotality, RandomAndMutatedInputs) {
  const std::vector<Probe> probes = {
      top_level(decode_node, encode_node),
      top_level(decode_edge, encode_edge),
      top_level(decode_commit, encode_commit),
      top_level(decode_operation, encode_operation),
      top_level(decode_view, encode_view),
      nested(decode_tombstone, encode_tombstone),
      nested(decode_ref_target, encode_ref_target),
      nested(decode_signature, encode_signature),
      nested(decode_embedding, encode_embedding),
      nested(decode_sparse_embedding, encode_sparse_embedding),
  };
  std::mt19937 rng(20240607);
  auto byte = [&] { return char(rng() & 0xff); };
  const std::vector<std::string> valid = seeds();

  auto run = [&](const std::string& input) {
    for (const Probe& p : probes) p(as_bytes(input));
  };
  for (const std::string& s : valid) run(s);
  // Random byte strings, biased towards map heads so some get past the first byte.
  for (int i = 0; i < 1500; ++i) {
    std::string s(rng() % 48, '\0');
    for (char& ch : s) ch = byte();
    if (!s.empty() && (i & 1)) s[0] = char(0xa0 | (rng() % 8));
    run(s);
  }
  // Mutations of valid encodings: flipped bytes, truncations, insertions, deletions.
  for (int i = 0; i < 3000; ++i) {
    std::string s = valid[rng() % valid.size()];
    switch (rng() % 4) {
      case 0:
        for (int k = 0, n = 1 + rng() % 3; k < n; ++k) s[rng() % s.size()] = byte();
        break;
      case 1: s.resize(rng() % s.size()); break;
      case 2: s.insert(s.begin() + rng() % (s.size() + 1), byte()); break;
      case 3: s.erase(rng() % s.size(), 1 + rng() % 4); break;
    }
    run(s);
  }
}

TEST(DecoderTotality, DeepNestingFailsCleanly) {
  // An extra key holding 300 nested arrays exceeds the nesting limit.
  std::string deep(300, char(0x81));
  deep += char(0x00);
  std::string node(encode_node(Node{})->bytes.str());
  node[0] = char(node[0] + 1);
  node += "\x61z" + deep;
  auto dec = decode_node(as_bytes(node));
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().text(), "codec: decode: nesting exceeds 256 levels");
}

}  // namespace
}  // namespace vesk
