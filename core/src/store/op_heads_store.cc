/*
 * Writes the blocks first and moves the heads only after that succeeds, so a head is never
 * published before the blocks it names; a failed block write leaves the heads unchanged.
 */
#include "vesk/store/op_heads_store.h"

#include "vesk/store/blockstore.h"

namespace vesk {

Status OpHeadsStore::update_with_blocks(Blockstore& blockstore,
                                        std::span<const std::pair<Cid, Bytes>> blocks,
                                        const Cid& new_head, std::span<const Cid> old_heads) {
  VESK_CHECK(blockstore.put_many_trusted(blocks));
  return update(new_head, old_heads);
}

}  // namespace vesk
