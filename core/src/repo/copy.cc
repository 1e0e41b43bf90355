/*
 * Copies every block reachable from the source's operation heads into `dest`, then sets the same
 * heads there. A depth-first walk with a seen set reads each block once and follows links only out
 * of DAG-CBOR blocks. Blocks are buffered and written kCopyBatch at a time with put_many_trusted.
 * After each write, on_batch gets the running totals and can stop the copy by returning false.
 * Heads are set only after the last batch is written.
 */
#include "vesk/repo/copy.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/store/walk.h"

namespace vesk {

Result<CopyProgress> copy_repository(const Blockstore& source, const OpHeadsStore& source_heads,
                                     Blockstore& dest, OpHeadsStore& dest_heads,
                                     const std::function<bool(const CopyProgress&)>& on_batch) {
  VESK_TRY(heads, source_heads.heads());
  CopyProgress progress;
  std::vector<std::pair<Cid, Bytes>> batch;
  batch.reserve(kCopyBatch);
  auto flush = [&]() -> Status {
    if (batch.empty()) return {};
    VESK_CHECK(dest.put_many_trusted(batch));
    batch.clear();
    if (on_batch && !on_batch(progress)) return fail(Error::io("copy: stopped"));
    return {};
  };

  std::unordered_set<Cid, CidHash> seen;
  // The heads are pushed reversed so that the first head is popped first.
  std::vector<Cid> stack(heads.rbegin(), heads.rend());
  while (!stack.empty()) {
    const Cid cid = stack.back();
    stack.pop_back();
    // A block linked from several places can be pushed more than once before it is visited; the
    // seen check skips the repeats.
    if (!seen.insert(cid).second) continue;
    VESK_TRY(bytes, source.get_required(cid));
    if (cid.codec == kCodecDagCbor) {
      VESK_TRY(links, extract_links(bytes.view()));
      // Links are pushed in reverse so they are popped in value order.
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (!seen.contains(*it)) stack.push_back(*it);
      }
    }
    ++progress.blocks;
    progress.bytes += bytes.size();
    batch.emplace_back(cid, std::move(bytes));
    if (batch.size() >= kCopyBatch) VESK_CHECK(flush());
  }
  VESK_CHECK(flush());
  for (const Cid& head : heads) {
    VESK_CHECK(dest_heads.update(head, {}));
    ++progress.heads;
  }
  // This final report includes the head count; its return value is ignored because nothing is left
  // to stop.
  if (on_batch) on_batch(progress);
  return progress;
}

}  // namespace vesk
