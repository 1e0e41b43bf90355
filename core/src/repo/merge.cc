#include "repo/merge.h"

namespace vesk {

Result<Cid> merge_op_heads(Blockstore&, OpHeadsStore&, std::span<const Cid> heads) {
  return fail(Error::io("cannot open a repository with " + std::to_string(heads.size()) +
                        " operation heads yet"));
}

}  // namespace vesk
