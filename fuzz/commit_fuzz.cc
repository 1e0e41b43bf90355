// Commit decoding: any input gives a commit or an error; an accepted commit round-trips.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "objects/commit.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto commit = decode_commit(in);
  if (!commit) return fuzz::refused(commit.error());
  fuzz::check_extra(in, commit->extra,
                    {"_kind", "change_id", "parents", "nodes", "edges", "schema", "delta",
                     "indexes", "embeddings", "author", "agent_id", "task_id", "time",
                     "message", "signature"});
  fuzz::check_round_trip(*commit, decode_commit, encode_commit);
  return 0;
}
