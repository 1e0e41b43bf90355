/*
 * Deletes every block that is not reachable from the operation heads. reachable walks from the
 * heads through read_blocks, kReadBatch blocks per call, and fails on any missing or undecodable
 * block. Only after that walk succeeds does collect_garbage list the store and collect the
 * unreachable blocks. It then removes them in batches of kDeleteBatch. A damaged repository
 * therefore fails before anything is removed.
 */
#include "vesk/repo/gc.h"

#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/store/walk.h"

namespace vesk {
namespace {

// Blocks read per read_blocks call while walking.
constexpr size_t kReadBatch = 1024;
// Blocks removed per delete_blocks call.
constexpr size_t kDeleteBatch = 10000;

// The message can say nothing was removed because every call that returns this error runs before
// any deletion.
Error damaged(const std::string& what) {
  return Error::io("gc: " + what + "; the repository is damaged, nothing was removed: run fsck");
}

// Every block reachable from `roots`.
Result<std::unordered_set<Cid, CidHash>> reachable(const Blockstore& store,
                                                   const std::vector<Cid>& roots) {
  std::unordered_set<Cid, CidHash> seen;
  // (block, the block that linked it); roots have no referrer.
  std::vector<std::pair<Cid, std::optional<Cid>>> pending;
  for (const Cid& root : roots)
    if (seen.insert(root).second) pending.emplace_back(root, std::nullopt);
  std::vector<Cid> batch;
  std::vector<std::optional<Cid>> referrers;
  while (!pending.empty()) {
    batch.clear();
    referrers.clear();
    // Takes blocks from the back, so the walk goes depth-first one batch at a time. referrers is
    // kept in step with batch so that the callback's index i finds both.
    while (!pending.empty() && batch.size() < kReadBatch) {
      batch.push_back(pending.back().first);
      referrers.push_back(pending.back().second);
      pending.pop_back();
    }
    VESK_CHECK(store.read_blocks(batch, [&](size_t i, std::optional<ByteView> bytes) -> Status {
      if (!bytes) {
        return fail(damaged("missing block " + batch[i].to_text() +
                            (referrers[i] ? " (linked from " + referrers[i]->to_text() + ")"
                                          : std::string(" (an operation head)"))));
      }
      // Only DAG-CBOR blocks are decoded for links; other codecs are kept as leaves.
      if (batch[i].codec != kCodecDagCbor) return {};
      auto links = extract_links(*bytes);
      if (!links) {
        return fail(damaged("undecodable block " + batch[i].to_text() + ": " +
                            links.error().text()));
      }
      for (const Cid& link : *links)
        if (seen.insert(link).second) pending.emplace_back(link, batch[i]);
      return {};
    }));
  }
  return seen;
}

}  // namespace

Result<GcReport> collect_garbage(Blockstore& store, const OpHeadsStore& heads) {
  VESK_TRY(roots, heads.heads());
  // With no heads every block would be unreachable, so gc refuses instead of emptying the store.
  if (roots.empty()) return fail(Error::repo(RepoCode::kNotInitialized));
  VESK_TRY(keep, reachable(store, roots));

  GcReport report;
  report.blocks_kept = keep.size();
  std::vector<Cid> doomed;
  // The whole list is gathered before any block is deleted, so nothing is removed while
  // list_blocks is still running.
  VESK_CHECK(store.list_blocks([&](const Cid& cid, uint64_t size) -> Status {
    if (keep.contains(cid)) return {};
    doomed.push_back(cid);
    report.bytes_removed += size;
    return {};
  }));
  // For example, 25,000 doomed blocks give three calls: 10,000, then 10,000, then 5,000.
  for (size_t start = 0; start < doomed.size(); start += kDeleteBatch) {
    const size_t n = std::min(kDeleteBatch, doomed.size() - start);
    VESK_CHECK(store.delete_blocks(std::span<const Cid>(doomed.data() + start, n)));
  }
  report.blocks_removed = doomed.size();
  return report;
}

}  // namespace vesk
