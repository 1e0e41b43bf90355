/*
 * Finds the links in DAG-CBOR blocks and walks the block graph from a root. extract_links decodes
 * a block as exactly one value and collects its links depth-first. BlockWalk::next pops a Cid from
 * an explicit stack, fetches its block and, for DAG-CBOR blocks, pushes links not seen before. It
 * returns the pair, then stops after the first error.
 */
#include "vesk/store/walk.h"

#include "vesk/codec/cbor_reader.h"
#include "vesk/codec/value.h"
#include "vesk/store/blockstore.h"

namespace vesk {
namespace {

Status collect(const Value& v, int depth, std::vector<Cid>& out) {
  // The depth check runs before the kind switch, so even a scalar at the cap fails: a root counts
  // as depth 0, and anything kLinkDepthCap levels down is refused.
  if (depth >= kLinkDepthCap)
    return fail(Error::decode("walk_ipld: nesting exceeds depth cap of " +
                              std::to_string(kLinkDepthCap)));
  switch (v.kind()) {
    case Value::Kind::kList:
      for (const auto& e : v.as_list()) VESK_CHECK(collect(e, depth + 1, out));
      break;
    case Value::Kind::kMap:
      // Map keys are text and are not searched; only the values can hold links.
      for (const auto& [k, e] : v.as_map()) VESK_CHECK(collect(e, depth + 1, out));
      break;
    case Value::Kind::kLink:
      out.push_back(v.as_link());
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

Result<std::vector<Cid>> extract_links(ByteView block) {
  CborReader r(block);
  VESK_TRY(value, r.read_value());
  VESK_CHECK(r.expect_end());
  std::vector<Cid> links;
  VESK_CHECK(collect(value, 0, links));
  return links;
}

BlockWalk::BlockWalk(std::shared_ptr<const Blockstore> store, const Cid& root)
    : store_(std::move(store)) {
  stack_.push_back(root);
  // Marking a Cid as visited when it is pushed, rather than when it is popped, keeps a block
  // linked from several places from being fetched twice.
  visited_.insert(root);
}

std::optional<Result<std::pair<Cid, Bytes>>> BlockWalk::next() {
  using Item = Result<std::pair<Cid, Bytes>>;
  if (done_ || stack_.empty()) return std::nullopt;
  Cid cid = stack_.back();
  stack_.pop_back();
  auto got = store_->get(cid);
  // Any failure sets done_, so every later call returns nullopt instead of continuing past the
  // error.
  if (!got) {
    done_ = true;
    return Item(fail(std::move(got).error()));
  }
  if (!*got) {
    done_ = true;
    return Item(fail(Error::not_found(cid)));
  }
  Bytes bytes = std::move(**got);
  // Blocks in other codecs are returned as leaves; their links, if any, are not followed.
  if (cid.codec == kCodecDagCbor) {
    auto links = extract_links(bytes.view());
    if (!links) {
      done_ = true;
      return Item(fail(Error::io("decode links for " + cid.to_text() + ": " +
                                 links.error().message())));
    }
    // Pushing in reverse makes the first link the next one popped, so children are visited in the
    // order they appear in the block.
    for (auto it = links->rbegin(); it != links->rend(); ++it) {
      if (visited_.insert(*it).second) stack_.push_back(*it);
    }
  }
  return Item(std::pair<Cid, Bytes>(cid, std::move(bytes)));
}

}  // namespace vesk
