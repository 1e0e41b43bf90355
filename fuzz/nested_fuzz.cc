// The records nested inside objects (tombstone, ref target, signature, dense and sparse
// embedding), each read from the whole input as one value: any input gives a record or
// an error, and an accepted record writes canonical bytes that read back to an equal
// record and write again to the same bytes. Every reader sees every input; a map meant
// for one is refused by the others after a few bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/ref_target.h"
#include "vesk/objects/signature.h"
#include "vesk/objects/tombstone.h"

using namespace vesk;

namespace {

template <class T>
void probe(ByteView in, Result<T> (*decode)(CborReader&, int),
           void (*encode)(CborWriter&, const T&)) {
  CborReader r(in);
  auto obj = decode(r, 0);
  if (!obj) {
    fuzz::refused(obj.error());
    return;
  }
  if (!r.at_end()) return;
  fuzz::generic_value(in);
  std::string out;
  CborWriter w(out);
  encode(w, *obj);
  FUZZ_CHECK(w.status().has_value(), "a decoded record does not encode");
  fuzz::check_canonical(as_bytes(out));
  CborReader r2(as_bytes(out));
  auto again = decode(r2, 0);
  FUZZ_CHECK(again.has_value(), "a written record does not read back: " +
                                    fuzz::error_text(again));
  FUZZ_CHECK(r2.at_end(), "a written record reads back with bytes left over");
  FUZZ_CHECK(*again == *obj, "reading a written record gives another record");
  std::string out2;
  CborWriter w2(out2);
  encode(w2, *again);
  FUZZ_CHECK(out2 == out, "writing is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  probe<Tombstone>(in, decode_tombstone, encode_tombstone);
  CborReader tr(in);
  if (auto t = decode_tombstone(tr, 0); t && tr.at_end())
    fuzz::check_extra(in, t->extra, {"_kind", "node_id", "reason", "tombstoned_at"});
  probe<RefTarget>(in, decode_ref_target, encode_ref_target);
  probe<Signature>(in, decode_signature, encode_signature);
  probe<SparseEmbedding>(in, decode_sparse_embedding, encode_sparse_embedding);
  probe<Embedding>(in, decode_embedding, encode_embedding);

  // The vector reader on whatever embedding the input holds.
  CborReader r(in);
  if (auto e = decode_embedding(r, 0)) {
    auto floats = decode_vector_f32(*e);
    FUZZ_CHECK(floats.has_value() == check_embedding_size(*e).has_value(),
               "vector reader and size check disagree");
    if (floats) FUZZ_CHECK(floats->size() == e->dim, "vector reader gives the wrong count");
  }
  return 0;
}
