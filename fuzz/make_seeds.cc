// Writes the seed corpora of the fuzz targets: OUT/<target>/<name>, one input per file.
// Seeds are objects of every kind built and encoded through the code (with every
// optional field set, and minimal), the blocks of a small in-memory repository after a
// few commits, and a few hand-made inputs at the edges of the format. The committed
// corpora under fuzz/corpus/ are this program's output:
//
//   fuzz_seeds fuzz/corpus
//
// Existing files of the same name are overwritten; nothing else is removed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/index_set.h"
#include "prolly/chunk.h"
#include "retrieve/dense_ann_codec.h"
#include "retrieve/vector_records.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/ref_target.h"
#include "vesk/objects/signature.h"
#include "vesk/objects/tombstone.h"
#include "vesk/objects/view.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/retrieve/ann_index.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Output root, set by main from its argument before any writer runs; every seed lands under it.
fs::path g_out;
// Counts encodings that failed in bytes_of; main still writes every other seed and only turns a
// nonzero count into exit status 1.
int g_failures = 0;

// Creates the target directory on demand and truncates a same-named file, so rerunning overwrites
// earlier seeds but leaves other files in place.
void write_seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// On an encode error it prints the reason, counts it and returns an empty string, so an empty seed
// is still written under that name and generation goes on.
template <class R>
std::string bytes_of(const R& encoded, const char* what) {
  if (!encoded) {
    std::fprintf(stderr, "fuzz_seeds: cannot encode %s: %s\n", what,
                 encoded.error().text().c_str());
    ++g_failures;
    return {};
  }
  return std::string(encoded->bytes.str());
}

// Every byte of the id is `fill`, so different fills give distinct, easily recognised ids in the
// seeds.
StableId sid(uint8_t fill) {
  StableId id;
  id.bytes.fill(fill);
  return id;
}

// A dag-cbor/sha-256 Cid whose 32-byte digest is `fill` repeated; it is the hash of no block, so
// links made from it point at nothing in a store.
Cid cid(uint8_t fill) {
  std::string digest(32, char(fill));
  return Cid::make(kCodecDagCbor, kHashSha256, as_bytes(digest));
}

// Reads pairs of hex digits; a trailing odd digit is dropped because the loop needs i + 1 < size.
// For example "9f01ff" gives the three bytes 0x9f, 0x01, 0xff.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A value with one of each kind, integers and lengths at the head-size boundaries.
Value every_kind() {
  // The text mixes a two-byte and a four-byte UTF-8 sequence, the byte string is 24 long to cross
  // the length boundary too, and "_kind" holds a link rather than text.
  return Value::map({
      {"a", Value::null()},
      {"b", Value::boolean(true)},
      {"c", Value::list({Value::integer(23), Value::integer(24), Value::integer(255),
                         Value::integer(256), Value::integer(65536),
                         Value::integer(kMaxCborInt), Value::integer(kMinCborInt),
                         Value::integer(-1)})},
      {"d", Value::floating(1.5)},
      {"e", Value::floating(-0.0)},
      {"ff", Value::text("caf\xc3\xa9 \xf0\x9f\x98\x80")},
      {"gg", Value::bytes(std::string(24, '\x07'))},
      {"_kind", Value::link(cid(1))},
      {"nested", Value::list({Value::map({{"x", Value::list({})}}), Value::map({})})},
  });
}

// The vector is dim times the dtype's width bytes, all 0x3c; the model name carries the dtype, so
// embeddings of different dtypes never share a model.
Embedding embedding(Dtype dtype, uint32_t dim) {
  Embedding e;
  e.model = "m-" + std::string(dtype_name(dtype));
  e.dtype = dtype;
  e.dim = dim;
  e.vector.assign(dim * dtype_width(dtype), '\x3c');
  return e;
}

// Where a type has optional fields, it gets a seed with all of them set and a minimal one, and
// every record carries an `extra` entry so check_extra sees unknown keys.
void write_objects() {
  Node full;
  full.id = sid(1);
  full.ntype = "Memory";
  full.summary = "a summary";
  full.props = {{"k", Value::integer(7)}, {"v", every_kind()}};
  full.content = std::string("\x00\x01\x02", 3);
  // The second index is the largest uint32 value.
  full.sparse_embed = SparseEmbedding{{1, 4294967295u}, {0.5f, -2.0f}, "vocab"};
  full.context_sentence = "in context";
  full.extra = {{"note", Value::text("kept")}};
  write_seed("node", "full", bytes_of(encode_node(full), "node"));
  Node minimal;
  minimal.id = sid(2);
  minimal.ntype = "Person";
  write_seed("node", "minimal", bytes_of(encode_node(minimal), "node"));

  // The edge links the full and the minimal node above and has both props and an extra entry.
  Edge edge{sid(3), "knows", sid(1), sid(2), {{"w", Value::floating(0.25)}},
            {{"note", Value::boolean(false)}}};
  write_seed("edge", "full", bytes_of(encode_edge(edge), "edge"));

  Commit commit;
  commit.change_id = sid(4);
  commit.parents = {cid(1), cid(2)};
  commit.nodes = cid(3);
  commit.edges = cid(4);
  commit.schema = cid(5);
  commit.delta = cid(6);
  commit.indexes = cid(7);
  commit.embeddings = cid(8);
  commit.author = "agent";
  commit.agent_id = "a1";
  commit.task_id = "t1";
  commit.time = 1700000000000000;
  commit.message = "remember";
  commit.signature = Signature{"ed25519", std::string(32, '\x01'), std::string(64, '\x02')};
  commit.extra = {{"note", Value::integer(-3)}};
  write_seed("commit", "full", bytes_of(encode_commit(commit), "commit"));
  // Only change_id is set; every optional field stays unset, as in the "minimal" node.
  Commit bare;
  bare.change_id = sid(5);
  write_seed("commit", "minimal", bytes_of(encode_commit(bare), "commit"));

  Operation op;
  op.parents = {cid(9)};
  op.view = cid(10);
  op.predecessors = std::map<std::string, std::vector<ChangeId>>{{"c", {sid(6), sid(7)}}};
  op.author = "agent";
  op.agent_id = "a1";
  op.task_id = "t1";
  op.host = "host";
  op.time = 42;
  op.description = "commit";
  op.signature = Signature{"ed25519", "k", "s"};
  op.extra = {{"note", Value::list({})}};
  write_seed("operation", "full", bytes_of(encode_operation(op), "operation"));
  // No parents: the shape of a repository's first operation.
  Operation root;
  root.view = cid(11);
  root.description = "init";
  write_seed("operation", "root", bytes_of(encode_operation(root), "operation"));

  Tombstone ts{sid(8), "deleted", 99, {{"note", Value::text("x")}}};
  View view;
  view.heads = {cid(12), cid(13)};
  view.refs["refs/heads/main"] = RefTarget::normal(cid(12));
  view.refs["refs/heads/topic"] = RefTarget::conflicted({cid(13), cid(14)}, {cid(12)});
  view.remote_refs["origin"]["refs/heads/main"] = RefTarget::normal(cid(15));
  view.wc_commit = cid(13);
  // Tombstones are keyed by node id, so the encoder cannot write the duplicate that the hand-made
  // view seed below holds.
  view.tombstones[ts.node_id] = ts;
  view.tombstones[sid(9)] = Tombstone{sid(9), "gone", 100, {}};
  view.extra = {{"note", Value::map({{"k", Value::null()}})}};
  write_seed("view", "full", bytes_of(encode_view(view), "view"));
  write_seed("view", "empty", bytes_of(encode_view(View{}), "view"));

  // Nested records, each alone.
  auto nested = [](const std::string& name, auto encode, const auto& record) {
    // Nested records have no top-level encoder returning bytes and a Cid, so each is written alone
    // with a CborWriter into a plain string.
    std::string out;
    CborWriter w(out);
    encode(w, record);
    write_seed("nested", name, out);
  };
  nested("tombstone", encode_tombstone, ts);
  nested("ref_normal", encode_ref_target, RefTarget::normal(cid(1)));
  nested("ref_conflicted", encode_ref_target, RefTarget::conflicted({cid(1)}, {cid(2), cid(3)}));
  nested("signature", encode_signature, Signature{"ed25519", "pk", "sig"});
  nested("sparse", encode_sparse_embedding, *full.sparse_embed);
  // One embedding of dimension 3 for each of the four dtypes.
  for (Dtype d : {Dtype::kF16, Dtype::kF32, Dtype::kF64, Dtype::kI8})
    nested("embedding_" + std::string(dtype_name(d)), encode_embedding, embedding(d, 3));

  using prolly::ProllyChunk;
  using prolly::ProllyEntry;
  using prolly::ProllyKey;
  auto key = [](uint8_t fill) {
    ProllyKey k;
    k.bytes.fill(fill);
    return k;
  };
  // A default ProllyChunk is written as the empty leaf.
  write_seed("chunk", "empty_leaf", bytes_of(prolly::encode_chunk(ProllyChunk{}), "chunk"));
  write_seed("chunk", "leaf",
             bytes_of(prolly::encode_chunk(ProllyChunk::make_leaf(
                          {ProllyEntry{key(1), cid(1)}, ProllyEntry{key(2), cid(2)}})),
                      "chunk"));
  // One boundary and two children: the boundaries + 1 == children shape chunk_fuzz requires of
  // internal chunks.
  write_seed("chunk", "internal",
             bytes_of(prolly::encode_chunk(
                          ProllyChunk::make_internal({key(5)}, {cid(3), cid(4)})),
                      "chunk"));
  // No boundary and one child, the smallest internal chunk, plus an unknown key that must survive
  // the round trip.
  ProllyChunk with_extra = ProllyChunk::make_internal({}, {cid(5)});
  with_extra.extra = {{"note", Value::text("kept")}};
  write_seed("chunk", "internal_one_child_extra",
             bytes_of(prolly::encode_chunk(with_extra), "chunk"));

  IndexSet set;
  set.nodes_by_label = {{"Memory", cid(1)}, {"Person", cid(2)}};
  set.nodes_by_prop = {{"Memory", {{"k", cid(3)}}}};
  set.outgoing = cid(4);
  set.incoming = cid(5);
  set.extra = {{"note", Value::integer(1)}};
  write_seed("index_set", "full", bytes_of(encode_index_set(set), "index set"));
  // The empty index set checks the layout's rule of leaving empty maps and unset links out.
  write_seed("index_set", "empty", bytes_of(encode_index_set(IndexSet{}), "index set"));

  // Labels are given out of order ("knows" before "know") and the extra entry is null, so the
  // encoder's sorting and null handling are both exercised.
  write_seed("buckets", "adjacency",
             bytes_of(encode_adjacency_bucket(
                          {{{"knows", cid(2)}, {"know", cid(1)}}, {{"note", Value::null()}}}),
                      "bucket"));
  write_seed("buckets", "incoming",
             bytes_of(encode_incoming_adjacency_bucket({{{"knows", key(1), cid(1)}}, {}}),
                      "bucket"));
  // Entries by model "m2" before "m1", again out of the encoder's order.
  write_seed("buckets", "embedding",
             bytes_of(encode_embedding_bucket({{{"m2", embedding(Dtype::kF32, 2)},
                                                {"m1", embedding(Dtype::kI8, 4)}},
                                               {}}),
                      "bucket"));

  // Generic values and link lists.
  auto value = encode_value(every_kind());
  // If the generic value fails to encode, an empty seed is written and g_failures is not raised.
  write_seed("cbor_value", "every_kind", value ? *value : "");
  write_seed("extract_links", "every_kind", value ? *value : "");
  write_seed("cbor_value", "node", bytes_of(encode_node(full), "node"));
  write_seed("extract_links", "view", bytes_of(encode_view(view), "view"));
  write_seed("extract_links", "commit", bytes_of(encode_commit(commit), "commit"));
  // A link inside 63 lists (the deepest accepted) and 256 nested lists (the deepest
  // the reader takes).
  std::string deep63(63, '\x81');
  {
    // Each 0x81 byte opens a one-element array, so the link written after the 63 of them sits at
    // depth 63, one below the cap extract_links_fuzz checks.
    CborWriter w(deep63);
    w.link(cid(1));
  }
  write_seed("extract_links", "link_at_depth_63", deep63);
  // 255 one-element arrays around an empty one make 256 levels of lists.
  write_seed("cbor_value", "lists_256_deep", std::string(255, '\x81') + '\x80');
  write_seed("cbor_value", "null", "\xf6");
  write_seed("cbor_value", "empty", "");

  // Identifiers.
  Cid v1 = cid(0xab);
  // Built field by field, not through Cid::make, to get a version-0 dag-pb Cid; cid_fuzz checks
  // that the text form of such a Cid is reproduced exactly.
  Cid v0;
  v0.version = 0;
  v0.codec = kCodecDagPb;
  v0.digest_len = 32;
  v0.digest.fill(0xcd);
  Cid raw_blake3 = Cid::make(kCodecRaw, kHashBlake3, as_bytes(std::string(32, '\x11')));
  // Codes this large need multi-byte varints and the digest is only three bytes, which the seed
  // name "long_varints" refers to.
  Cid short_digest = Cid::make(0x300001, 0x1012, as_bytes(std::string(3, '\x22')));
  for (const auto& [name, c] : std::vector<std::pair<std::string, Cid>>{
           {"v1", v1}, {"v0", v0}, {"raw_blake3", raw_blake3}, {"long_varints", short_digest}}) {
    write_seed("cid", name + "_binary", c.to_binary());
    write_seed("cid", name + "_text", c.to_text());
  }

  StableId id = sid(0);
  id.bytes = {0x01, 0x8f, 0x3a, 0x5b, 0x7c, 0x9d, 0x7e, 0xf0,
              0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // One id in five spellings: the text form, hyphens stripped, braced, with a urn prefix and
  // upper-cased.
  std::string text = id.to_text();
  std::string plain;
  for (char c : text)
    if (c != '-') plain.push_back(c);
  std::string upper = text;
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  write_seed("stable_id", "hyphenated", text);
  write_seed("stable_id", "plain", plain);
  write_seed("stable_id", "braced", "{" + text + "}");
  write_seed("stable_id", "urn", "urn:uuid:" + text);
  write_seed("stable_id", "upper", upper);

  // Hand-made inputs the encoders never write.
  // A node whose summary is null and whose map repeats nothing: {"id", "_kind", "ntype",
  // "props", "summary": null}.
  {
    // Map heads (major type 5) are written by hand; the keys are already in DAG-CBOR order, so
    // only the null summary, which no encoder writes, is unusual.
    std::string out;
    CborWriter w(out);
    w.head(5, 5);
    w.text("id");
    w.bytes(sid(1).view());
    w.text("_kind");
    w.text("node");
    w.text("ntype");
    w.text("T");
    w.text("props");
    w.head(5, 0);
    w.text("summary");
    w.null();
    write_seed("node", "null_summary", out);
  }
  // A view whose tombstone list names one node twice.
  {
    std::string out;
    CborWriter w(out);
    // Four pairs in DAG-CBOR key order; tombstones is an array holding two tombstones for sid(1),
    // which the map-keyed View cannot produce.
    w.head(5, 4);
    w.text("refs");
    w.head(5, 0);
    w.text("_kind");
    w.text("view");
    w.text("heads");
    w.array(0);
    w.text("tombstones");
    w.array(2);
    encode_tombstone(w, Tombstone{sid(1), "first", 1, {}});
    encode_tombstone(w, Tombstone{sid(1), "second", 2, {}});
    write_seed("view", "duplicate_tombstone", out);
  }
  // An adjacency bucket whose entries are out of order.
  {
    std::string out;
    CborWriter w(out);
    // Two entries labelled "zz" then "a", the reverse of the order the encoder sorts into;
    // buckets_fuzz compares round trips after sorting.
    w.head(5, 2);
    w.text("_kind");
    w.text("adjacency_bucket");
    w.text("edges");
    w.array(2);
    for (const char* label : {"zz", "a"}) {
      w.head(5, 2);
      w.text("edge");
      w.link(cid(1));
      w.text("label");
      w.text(label);
    }
    write_seed("buckets", "unsorted_adjacency", out);
  }
  // A non-minimal integer head and an indefinite-length array.
  write_seed("cbor_value", "non_minimal", hex_bytes("1817"));
  // Both inputs use forms strict DAG-CBOR refuses, seeding the reader's refusal paths.
  write_seed("cbor_value", "indefinite", hex_bytes("9f01ff"));
}

// The blocks of a small repository: two commits with nodes, an edge, embeddings, a ref
// and a tombstone. Every reachable block is filed under the target of its "_kind".
Status write_repository() {
  auto blocks = std::make_shared<MemoryBlockstore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  // Memory stores only: the repository lives in this process and its blocks are walked below.
  VESK_TRY(repo, ReadonlyRepo::init(blocks, heads));

  Transaction tx(repo);
  Node a;
  a.id = sid(0x10);
  a.ntype = "Memory";
  a.summary = "first";
  a.props = {{"topic", Value::text("fuzz")}, {"n", Value::integer(1)}};
  // b copies a first, so it keeps a's summary "first" and only id, type and props change.
  Node b = a;
  b.id = sid(0x11);
  b.ntype = "Person";
  b.props = {{"name", Value::text("ada")}};
  // The node's Cid is kept because add_embedding attaches the embedding to it.
  VESK_TRY(a_cid, tx.add_node(a));
  VESK_CHECK(tx.add_node(b));
  VESK_CHECK(tx.add_edge(Edge{sid(0x12), "knows", a.id, b.id, {}, {}}));
  tx.add_embedding(a_cid, "m", embedding(Dtype::kF32, 4));
  CommitOptions o;
  o.time = 1;
  o.author = "seed";
  o.message = "one";
  o.change_id = sid(0x13);
  // Committing consumes the transaction and yields the next repository, on which tx2 builds.
  VESK_TRY(repo2, std::move(tx).commit(o));

  Transaction tx2(repo2);
  Node c = a;
  c.id = sid(0x14);
  c.props = {{"topic", Value::text("seeds")}};
  VESK_CHECK(tx2.add_node(c));
  // Removing b and adding its tombstone in one commit puts both a smaller node set and a tombstone
  // in the second view.
  tx2.remove_node(b.id);
  tx2.add_tombstone(Tombstone{b.id, "forgotten", 2, {}});
  o.time = 2;
  o.message = "two";
  o.change_id = sid(0x15);
  VESK_TRY(repo3, std::move(tx2).commit(o));

  // "tree" blocks go to the chunk target, and three bucket kinds share one target because
  // buckets_fuzz tries every bucket decoder on each input.
  static const std::map<std::string, std::string> kTargetOfKind = {
      {"node", "node"},
      {"edge", "edge"},
      {"commit", "commit"},
      {"operation", "operation"},
      {"view", "view"},
      {"tree", "chunk"},
      {"index_set", "index_set"},
      {"adjacency_bucket", "buckets"},
      {"incoming_adjacency_bucket", "buckets"},
      {"embedding_bucket", "buckets"},
  };
  std::map<std::string, int> counts;
  // The walk starts at the latest operation, so only blocks reachable from it are visited.
  BlockWalk walk = blocks->walk(repo3.op_id());
  while (auto step = walk.next()) {
    // A walk error aborts and becomes write_repository's error; main then exits with 1.
    if (!*step) return fail(std::move(*step).error());
    const auto& [c_id, bytes] = **step;
    CborReader r(bytes.view());
    auto v = r.read_value();
    // Blocks that are not a map with a text "_kind" listed in the table are skipped without
    // notice.
    if (!v || v->kind() != Value::Kind::kMap) continue;
    auto kind = v->as_map().find("_kind");
    if (kind == v->as_map().end() || kind->second.kind() != Value::Kind::kText) continue;
    auto target = kTargetOfKind.find(kind->second.as_text());
    if (target == kTargetOfKind.end()) continue;
    // Counts are per target, so the three bucket kinds share one limit of four; names keep the
    // kind, for example repo_embedding_bucket_2.
    int n = ++counts[target->second];
    if (n > 4) continue;  // a few of each kind are enough
    write_seed(target->second, "repo_" + kind->second.as_text() + "_" + std::to_string(n),
               bytes.str());
  }
  return {};
}

// The records of a persisted dense index (segments with and without node versions, an
// origin run, a manifest), each behind the header dense_records_fuzz reads: the kind, the
// size the reader expects and a segment's rows.
void write_dense_records() {
  // The five header bytes dense_records_fuzz reads: kind, then `expect` and `rows` as
  // little-endian 16-bit values; higher bits of either are dropped.
  auto input = [](uint8_t kind, uint32_t expect, size_t rows, const std::string& value) {
    std::string in;
    in.push_back(char(kind));
    in.push_back(char(expect & 0xff));
    in.push_back(char(expect >> 8));
    in.push_back(char(rows & 0xff));
    in.push_back(char(rows >> 8));
    return in + value;
  };
  // Below 64, so the fuzz target's `expect % 64` gives back the same dimension.
  constexpr uint32_t kDim = 3;
  VectorIndex index;
  index.model = "m";
  index.segment_bits = 2;
  Manifest m;
  m.dim = kDim;
  // Uses kSegmentBits, the value manifest_record_key is given below.
  m.segment_bits = kSegmentBits;
  for (uint8_t n = 1; n <= 24; ++n) {
    StableId id;
    id.bytes.fill(n);
    const std::vector<float> row = {float(n), -1.0f, 0.5f};
    std::string version;
    // Rows from 20 on have no version: their segment is written without versions.
    if (n < 20) Cid::of_block(as_bytes(std::string(1, char(n)))).append_binary(version);
    index.append_row(id, row, 0, as_bytes(version));
  }
  size_t first = 0;
  int i = 0;
  for (const auto& seg : index.segments()) {
    // A segment's ids are the slice of index.ids after the rows of the segments before it; `first`
    // advances by each segment's rows.
    std::span<const StableId> ids(index.ids.data() + first, seg->rows);
    first += seg->rows;
    const std::string value = encode_segment_record(*seg, ids, kDim);
    // The manifest stores each record key without its first five characters, together with the
    // segment's row count.
    m.segments.push_back({segment_record_key(as_bytes(value)).substr(5), uint32_t(seg->rows)});
    write_seed("dense_records", "segment_" + std::to_string(i++),
               input(0, kDim, seg->rows, value));
  }
  std::vector<NodeEmbeddingKey> entries;
  for (uint8_t n = 1; n <= 5; ++n) {
    NodeEmbeddingKey e;
    e.embedding.bytes.fill(uint8_t(n * 7));
    e.node.bytes.fill(n);
    entries.push_back(e);
  }
  const std::string run = encode_origin_record(entries);
  // For an origin run the header's `expect` is the entry count, here 5, and rows is 0.
  write_seed("dense_records", "origin", input(1, uint32_t(entries.size()), 0, run));
  m.has_origin = true;
  m.origin.push_back({origin_record_key(as_bytes(run)).substr(5), uint32_t(entries.size())});
  StableId source;
  source.bytes.fill(1);
  m.dim_source = source;
  // Must equal manifest_key() in dense_records_fuzz, since the reader is given that key.
  const std::string key =
      manifest_record_key(Cid::of_block(as_bytes("fuzz")), std::nullopt, "m", kSegmentBits);
  write_seed("dense_records", "manifest", input(2, 0, 0, encode_manifest(m, key)));
  Manifest bare;
  // A default Manifest: no segments and no origin.
  write_seed("dense_records", "manifest_bare", input(2, 0, 0, encode_manifest(bare, key)));
}

// A stored approximate index: a graph of 20 rows (two removed) and its state, each behind
// the byte dense_ann_fuzz reads first.
void write_dense_ann() {
  // Row values are (r*7 + d*3) mod 11 minus 5, so they range over -5 to 5; for r = 1, d = 2: 13
  // mod 11 = 2, giving -3.
  constexpr uint32_t kDim = 4;
  std::vector<float> rows;
  for (int r = 0; r < 20; ++r)
    for (uint32_t d = 0; d < kDim; ++d) rows.push_back(float((r * 7 + int(d) * 3) % 11) - 5.0f);
  auto graph = AnnIndex::build(kDim, AnnParams{.m = 4, .ef_construction = 16, .ef_search = 8}, rows);
  // Unlike encode failures, a failed build stops the program at once with status 1.
  if (!graph) {
    std::fprintf(stderr, "fuzz_seeds: cannot build a graph: %s\n", graph.error().text().c_str());
    std::exit(1);
  }
  // Rows 3 and 11 are removed so the state below, which skips them and lists them as free slots,
  // matches the graph.
  graph->remove(3);
  graph->remove(11);
  const Bytes g = graph->encode();
  // The leading byte is odd (1), so dense_ann_fuzz reads the rest as a graph; the state seed below
  // starts with 0.
  write_seed("dense_ann", "graph", std::string(1, '\1') + std::string(g.str()));
  DenseAnnState s;
  s.key = {Cid::of_block(as_bytes("fuzz")), Cid::of_block(as_bytes("sidecar")), "m"};
  s.dim = kDim;
  for (uint32_t r = 0; r < 20; ++r) {
    if (r == 3 || r == 11) continue;
    StableId id;
    id.bytes.fill(uint8_t(r + 1));
    // r times a 64-bit constant wraps modulo 2^64, which is defined for unsigned arithmetic.
    s.rows.push_back({id, r, uint64_t(r) * 0x9E3779B97F4A7C15ull});
  }
  s.free_slots = {3, 11};
  // The state's graph digest is copied from the last 32 bytes of the encoded graph.
  std::memcpy(s.graph_digest.data(), g.data() + g.size() - 32, 32);
  write_seed("dense_ann", "state", std::string(1, '\0') + std::string(encode_dense_ann_state(s).str()));
}

}  // namespace
}  // namespace vesk

// Seeds are written in order; a repository failure exits with 1 after the object and dense seeds
// are already on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  vesk::g_out = argv[1];
  vesk::write_objects();
  vesk::write_dense_records();
  vesk::write_dense_ann();
  auto s = vesk::write_repository();
  if (!s) {
    std::fprintf(stderr, "fuzz_seeds: repository seeds: %s\n", s.error().text().c_str());
    return 1;
  }
  // Status 1 also when any encoding failed, though every other seed was still written.
  return vesk::g_failures == 0 ? 0 : 1;
}
