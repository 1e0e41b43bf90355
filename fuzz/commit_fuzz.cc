// Commit decoding: any input gives a commit or an error; an accepted commit round-trips
// and keeps every field it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vesk/objects/commit.h"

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
  fuzz::check_same_as_generic(in, encode_commit(*commit)->bytes.view(), [](Value::Map& m) {
    fuzz::drop_nulls(m, {"delta", "indexes", "embeddings", "agent_id", "task_id", "signature"});
    fuzz::keep_fields(m, "signature", {"algo", "public_key", "sig"});
  });
  return 0;
}
