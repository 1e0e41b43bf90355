/*
 * Fetches a block from a Blockstore by Cid and decodes it as one object type. Each public loader
 * passes its own decoder to the shared template. Store and decode errors pass through unchanged.
 */
#include "vesk/objects/load.h"

namespace vesk {
namespace {

template <class T>
Result<T> load(const Blockstore& store, const Cid& cid, Result<T> (*decode)(ByteView)) {
  VESK_TRY(bytes, store.get(cid));
  // A successful get with no bytes means the block is absent, which is reported as not-found
  // naming the Cid rather than as a store failure.
  if (!bytes) return fail(Error::not_found(cid));
  return decode(bytes->view());
}

}  // namespace

Result<Commit> load_commit(const Blockstore& store, const Cid& cid) {
  return load(store, cid, decode_commit);
}
Result<Operation> load_operation(const Blockstore& store, const Cid& cid) {
  return load(store, cid, decode_operation);
}
Result<View> load_view(const Blockstore& store, const Cid& cid) {
  return load(store, cid, decode_view);
}
Result<Node> load_node(const Blockstore& store, const Cid& cid) {
  return load(store, cid, decode_node);
}
Result<Edge> load_edge(const Blockstore& store, const Cid& cid) {
  return load(store, cid, decode_edge);
}

}  // namespace vesk
