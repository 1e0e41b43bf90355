// The in-place reader of embedding buckets held to the general decoder: it answers only
// for buckets the general decoder accepts, with the same entry, and defers the rest.
#include "vesk/index/embedding_bucket_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/cbor_writer.h"
#include "vesk/index/buckets.h"

namespace vesk {
namespace {

using Outcome = BucketEmbedding::Outcome;

const std::string kVector("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);  // 1.0f, 2.0f

// Builds an embedding map with all four fields. The defaults give element type f32, dimension 2
// and the eight bytes of kVector, and each field can be replaced by a value of any type, so a case
// can break one field at a time.
Value embedding(std::string model, std::string dtype = "f32", Value dim = Value::integer(2),
                Value vector = Value::bytes(kVector)) {
  return Value::map({{"model", Value::text(std::move(model))},
                     {"dtype", Value::text(std::move(dtype))},
                     {"dim", std::move(dim)},
                     {"vector", std::move(vector)}});
}

Value entry(std::string model, Value e) {
  return Value::map({{"model", Value::text(std::move(model))}, {"embedding", std::move(e)}});
}

// On an encoding failure it records a test failure and returns an empty string, which both
// decoders reject, as the "nothing" case shows.
std::string encoded(const Value& v) {
  auto bytes = encode_value(v);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// _kind and entries overwrite any same-named keys in extra. Because encode_value sorts the map,
// the bytes are canonical whatever keys extra adds.
std::string bucket(Value::List entries, Value::Map extra = {}) {
  extra.insert_or_assign("_kind", Value::text("embedding_bucket"));
  extra.insert_or_assign("entries", Value::list(std::move(entries)));
  return encoded(Value::map(std::move(extra)));
}

// A map written in the given key order (the general decoder takes any order).
// A bucket of one entry whose model and embedding are given as encoded bytes, for
// encodings the value writer never makes.
std::string raw_one_entry_bucket(const std::string& model, const std::string& embedding) {
  std::string out;
  CborWriter w(out);
  // A two-pair map head written by hand, so the pairs below appear in exactly this order with no
  // sorting.
  w.head(5, 2);
  w.text("_kind");
  w.text("embedding_bucket");
  w.text("entries");
  w.array(1);
  w.head(5, 2);
  w.text("model");
  // The model is appended as raw bytes, so the caller must pass a complete encoded item; the
  // embedding below is spliced in the same way.
  out += model;
  w.text("embedding");
  out += embedding;
  return out;
}

std::string in_order(const std::vector<std::pair<std::string, Value>>& fields) {
  std::string out;
  CborWriter w(out);
  // The head counts the given fields, duplicates included, so a key can appear twice as the "kind
  // twice" case needs.
  w.head(5, fields.size());
  for (const auto& [key, value] : fields) {
    w.text(key);
    w.value(value);
  }
  return out;
}

// What the general decoder answers: nothing when it fails, else the entry (or nothing).
std::optional<std::optional<Embedding>> general(const std::string& bytes, std::string_view model) {
  // The outer optional is empty when the general decoder rejects the bytes. The inner one is empty
  // when it accepts them but has no entry for the model. The first entry whose model matches is
  // returned, as the case with two entries for one model needs.
  auto b = decode_embedding_bucket(as_bytes(bytes));
  if (!b) return std::nullopt;
  for (const auto& e : b->entries)
    if (e.model == model) return std::optional<Embedding>(e.embedding);
  return std::optional<Embedding>();
}

// The view decoder's outcome, after checking that any answer it gives is the general
// decoder's.
Outcome checked(const std::string& bytes, std::string_view model) {
  // A kGeneral outcome is not compared with the general decoder, because deferring is always
  // allowed. kFound must match the general decoder's entry field by field, and kAbsent must match
  // a bucket it accepts that lacks the model.
  const BucketEmbedding view = embedding_view_in_bucket(as_bytes(bytes), model);
  const auto want = general(bytes, model);
  if (view.outcome == Outcome::kFound) {
    EXPECT_TRUE(want && *want) << "answered for a bucket the general decoder "
                               << (want ? "finds nothing in" : "rejects");
    if (want && *want) {
      const Embedding& e = **want;
      EXPECT_EQ(view.embedding.model, e.model);
      EXPECT_EQ(view.embedding.dtype, e.dtype);
      EXPECT_EQ(view.embedding.dim, e.dim);
      EXPECT_EQ(as_chars(view.embedding.vector), e.vector);
    }
  }
  if (view.outcome == Outcome::kAbsent)
    EXPECT_TRUE(want && !*want) << "said absent for a bucket the general decoder "
                                << (want ? "finds the entry in" : "rejects");
  return view.outcome;
}

TEST(EmbeddingBucketView, AnswersAsTheGeneralDecoderOrDefers) {
  const std::string two = bucket({entry("a", embedding("x")), entry("m", embedding("y"))});
  // The model as two bytes that are not UTF-8.
  const std::string invalid_utf8_model =
      raw_one_entry_bucket(std::string("\x62\xff\xfe", 3), encoded(embedding("m")));
  const std::string long_dim_head = [] {
    // dim 2 written with a one-byte argument: not the shortest form.
    std::string e = encoded(embedding("m"));
    std::string shortest = encoded(Value::integer(2));
    // The search finds the encoded key "dim", four bytes, followed by the shortest encoding of 2,
    // so at + 4 is the first byte of that value, and that single byte is what gets replaced.
    size_t at = e.find(std::string("\x63" "dim", 4) + shortest);
    EXPECT_NE(at, std::string::npos);
    e.replace(at + 4, 1, std::string("\x18\x02", 2));
    return raw_one_entry_bucket(std::string("\x61m", 2), e);
  }();
  struct Case {
    const char* what;
    std::string bytes;
    std::string model;
    Outcome outcome;
    bool general_accepts;
  };
  // Each case states the view's required outcome and whether the general decoder accepts the
  // bytes. kGeneral with general_accepts true marks valid bytes the view still defers on, such as
  // extra keys. A dimension of 3 over eight f32 bytes is still found, so the view does not check
  // vector length against dim.
  const std::vector<Case> cases = {
      {"the only entry", bucket({entry("m", embedding("m"))}), "m", Outcome::kFound, true},
      {"the second of two", two, "m", Outcome::kFound, true},
      {"no entry for the model", two, "z", Outcome::kAbsent, true},
      {"an empty list", bucket({}), "m", Outcome::kAbsent, true},
      {"no list at all", encoded(Value::map({{"_kind", Value::text("embedding_bucket")}})), "m",
       Outcome::kAbsent, true},
      {"the first of two with one model",
       bucket({entry("m", embedding("first")), entry("m", embedding("second"))}), "m",
       Outcome::kFound, true},
      {"keys out of canonical order",
       in_order({{"entries", Value::list({entry("m", embedding("m"))})},
                 {"_kind", Value::text("embedding_bucket")}}),
       "m", Outcome::kFound, true},
      {"another element type", bucket({entry("m", embedding("m", "i8", Value::integer(8)))}), "m",
       Outcome::kFound, true},
      {"a size that does not match", bucket({entry("m", embedding("m", "f32", Value::integer(3)))}),
       "m", Outcome::kFound, true},
      {"an extra bucket key", bucket({entry("m", embedding("m"))}, {{"note", Value::integer(1)}}),
       "m", Outcome::kGeneral, true},
      {"an extra entry key",
       bucket({Value::map({{"model", Value::text("m")},
                           {"embedding", embedding("m")},
                           {"note", Value::integer(1)}})}),
       "m", Outcome::kGeneral, true},
      {"an extra embedding key",
       bucket({entry("m", Value::map({{"model", Value::text("m")},
                                      {"dtype", Value::text("f32")},
                                      {"dim", Value::integer(2)},
                                      {"vector", Value::bytes(kVector)},
                                      {"norm", Value::integer(1)}}))}),
       "m", Outcome::kGeneral, true},
      {"another kind",
       encoded(Value::map({{"_kind", Value::text("adjacency_bucket")},
                           {"entries", Value::list({})}})),
       "m", Outcome::kGeneral, false},
      {"no kind", encoded(Value::map({{"entries", Value::list({entry("m", embedding("m"))})}})),
       "m", Outcome::kGeneral, false},
      {"the kind twice",
       in_order({{"_kind", Value::text("embedding_bucket")},
                 {"_kind", Value::text("embedding_bucket")}}),
       "m", Outcome::kGeneral, false},
      {"an unknown element type", bucket({entry("m", embedding("m", "f99"))}), "m",
       Outcome::kGeneral, false},
      {"a dimension beyond 32 bits",
       bucket({entry("m", embedding("m", "f32", Value::integer(int64_t(1) << 32)))}), "m",
       Outcome::kGeneral, false},
      {"a negative dimension", bucket({entry("m", embedding("m", "f32", Value::integer(-2)))}),
       "m", Outcome::kGeneral, false},
      {"the vector as text",
       bucket({entry("m", embedding("m", "f32", Value::integer(2), Value::text("abcdefgh")))}),
       "m", Outcome::kGeneral, false},
      {"an entry without its embedding",
       bucket({Value::map({{"model", Value::text("m")}})}), "m", Outcome::kGeneral, false},
      {"an embedding without its dimension",
       bucket({entry("m", Value::map({{"model", Value::text("m")},
                                      {"dtype", Value::text("f32")},
                                      {"vector", Value::bytes(kVector)}}))}),
       "m", Outcome::kGeneral, false},
      {"entries that are not a list",
       encoded(Value::map({{"_kind", Value::text("embedding_bucket")},
                           {"entries", Value::integer(1)}})),
       "m", Outcome::kGeneral, false},
      {"a byte after the bucket", two + std::string(1, '\0'), "m", Outcome::kGeneral, false},
      {"a model that is not UTF-8", invalid_utf8_model, "m", Outcome::kGeneral, false},
      {"a length not in its shortest form", long_dim_head, "m", Outcome::kGeneral, false},
      {"not a map", encoded(Value::integer(1)), "m", Outcome::kGeneral, false},
      {"nothing", "", "m", Outcome::kGeneral, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // checked asserts that any answer from the view agrees with the general decoder. The second
    // line pins which cases the general decoder itself accepts, so a change to either decoder
    // shows up here.
    EXPECT_EQ(checked(c.bytes, c.model), c.outcome);
    EXPECT_EQ(general(c.bytes, c.model).has_value(), c.general_accepts);
  }
}

TEST(EmbeddingBucketView, CutOrChangedBytesNeverGiveAnotherAnswer) {
  // Three entries place the target model "m" between others. "a" uses f16 with dimension 4, which
  // fits the same eight vector bytes.
  const std::string good = bucket({entry("a", embedding("a", "f16", Value::integer(4))),
                                   entry("m", embedding("m")), entry("z", embedding("z"))});
  ASSERT_EQ(checked(good, "m"), Outcome::kFound);
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // Every strict prefix, including the empty one, must be deferred, never answered as found or
    // absent.
    EXPECT_EQ(checked(good.substr(0, n), "m"), Outcome::kGeneral);
  }
  for (size_t at = 0; at < good.size(); ++at) {
    // Flipping the low bit, bit 5, the top bit or all eight bits of each byte can give bytes that
    // either decoder accepts or rejects. No outcome is asserted, only that any found or absent
    // answer from the view matches the general decoder.
    for (uint8_t flip : {0x01, 0x20, 0x80, 0xff}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      std::string changed = good;
      changed[at] = char(uint8_t(changed[at]) ^ flip);
      checked(changed, "m");
      // Asking for "a" as well checks answers for the first entry, not only for the middle one.
      checked(changed, "a");
    }
  }
}

}  // namespace
}  // namespace vesk
