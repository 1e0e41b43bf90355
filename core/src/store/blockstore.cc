/*
 * Default Blockstore behaviour built on a subclass's get, put_trusted and delete_block. put
 * verifies a block against its Cid before storing it. The batch methods make one call per item and
 * stop at the first failure, leaving earlier items done. walk starts a BlockWalk that shares
 * ownership of this store.
 */
#include "vesk/store/blockstore.h"

#include "vesk/store/walk.h"

namespace vesk {

Status Blockstore::put(const Cid& cid, const Bytes& bytes) {
  // When compute_claimed yields no Cid the check is skipped and the block is stored as given; a
  // Cid that differs fails without storing anything.
  if (auto computed = compute_claimed(cid, bytes.view())) {
    if (!(*computed == cid)) return fail(Error::cid_mismatch(cid, *computed));
  }
  return put_trusted(cid, bytes);
}

Status Blockstore::put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) {
  for (const auto& [cid, bytes] : blocks) VESK_CHECK(put_trusted(cid, bytes));
  return {};
}

Status Blockstore::read_blocks(
    std::span<const Cid> cids,
    const std::function<Status(size_t, std::optional<ByteView>)>& visit) const {
  for (size_t i = 0; i < cids.size(); ++i) {
    VESK_TRY(got, get(cids[i]));
    VESK_CHECK(visit(i, got ? std::optional<ByteView>(got->view()) : std::nullopt));
  }
  return {};
}

// A store that cannot enumerate its blocks keeps this default, which fails with an io error naming
// the store through describe().
Status Blockstore::list_blocks(const std::function<Status(const Cid&, uint64_t)>&) const {
  return fail(Error::io(describe() + " cannot list its blocks"));
}

Status Blockstore::delete_blocks(std::span<const Cid> cids) {
  for (const Cid& cid : cids) VESK_CHECK(delete_block(cid));
  return {};
}

Result<Bytes> Blockstore::get_required(const Cid& cid) const {
  VESK_TRY(got, get(cid));
  if (!got) return fail(Error::not_found(cid));
  return std::move(*got);
}

// shared_from_this requires this store to be owned by a std::shared_ptr; the walk holds that
// shared reference, so the store outlives the walk.
BlockWalk Blockstore::walk(const Cid& root) const {
  return BlockWalk(shared_from_this(), root);
}

}  // namespace vesk
