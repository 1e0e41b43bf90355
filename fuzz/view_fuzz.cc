// View decoding: any input gives a view or an error; an accepted view round-trips, and
// its tombstones are keyed by their own node ids.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "objects/view.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto view = decode_view(in);
  if (!view) return fuzz::refused(view.error());
  for (const auto& [id, t] : view->tombstones)
    FUZZ_CHECK(id == t.node_id, "a tombstone is filed under another node id");
  fuzz::check_extra(in, view->extra,
                    {"_kind", "heads", "refs", "remote_refs", "wc_commit", "tombstones"});
  fuzz::check_round_trip(*view, decode_view, encode_view);
  return 0;
}
