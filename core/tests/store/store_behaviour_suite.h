// The behaviour every Blockstore / OpHeadsStore pair must share. Each backend's tests
// include this once and instantiate StoreBehaviour with its StoreKinds:
//   INSTANTIATE_TEST_SUITE_P(Stores, StoreBehaviour, ::testing::Values(StoreKind{...}),
//                            store_kind_name);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/codec/hash.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk {
namespace {

// A fresh, empty pair of stores, and whatever must outlive them (a directory, ...).
struct OpenedStores {
  std::shared_ptr<Blockstore> blocks;
  std::shared_ptr<OpHeadsStore> heads;
  // Type-erased owner of whatever the stores depend on, such as a directory. It is released last
  // in TearDown, after both stores.
  std::shared_ptr<void> keep_alive;
};

// One backend as a test parameter: its name, a factory for fresh stores, and the exact texts its
// two stores must return from describe().
struct StoreKind {
  std::string name;
  // Opens fresh stores. Setting `*skip` to a reason skips the test (a backend whose
  // server is not configured).
  std::function<Result<OpenedStores>(std::string* skip)> open;
  std::string blockstore_text;
  std::string op_heads_text;
};

// Lets gtest print a parameter in failure output as just its name.
inline void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Used as the name generator in INSTANTIATE_TEST_SUITE_P, so each name must be unique and valid as
// a gtest name suffix.
inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& kind) {
  return kind.param.name;
}

class StoreBehaviour : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    std::string skip;
    auto opened = GetParam().open(&skip);
    // The skip reason is checked before the result, so an unconfigured backend is skipped even
    // when open also failed. GTEST_SKIP leaves SetUp and the test body does not run.
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(opened) << opened.error().text();
    blocks_ = opened->blocks;
    heads_ = opened->heads;
    keep_alive_ = opened->keep_alive;
  }
  void TearDown() override {
    // The stores are released before keep_alive_, so they close while the resource they rely on
    // still exists.
    blocks_.reset();
    heads_.reset();
    keep_alive_.reset();
  }

  std::shared_ptr<Blockstore> blocks_;
  std::shared_ptr<OpHeadsStore> heads_;
  std::shared_ptr<void> keep_alive_;
};

inline Bytes bytes_of(std::string s) { return Bytes(std::move(s)); }

// Builds a dag-cbor Cid with a BLAKE3 digest, so the verifying put is exercised on a second hash
// function.
inline Cid blake3_cid(std::string_view s) { return Cid::make(kCodecDagCbor, kHashBlake3, blake3_256(as_bytes(s))); }

// Builds a two-byte prefix followed by the SHA-256 digest and parses that binary. The mismatch
// case below shows the store's recomputed Cid for it is a dag-pb SHA-256 Cid, so the put is
// refused even over the hashed bytes.
inline Cid version0_cid(std::string_view s) {
  std::string bin = "\x12\x20";
  auto digest = sha256(as_bytes(s));
  bin.append(digest.begin(), digest.end());
  return *Cid::from_binary(as_bytes(bin));
}

// The exact message put must return on a refusal: the claimed Cid first, then the one computed
// from the bytes.
inline std::string mismatch(const Cid& claimed, const Cid& computed) {
  return "cid mismatch: claimed " + claimed.to_text() + ", computed " + computed.to_text();
}

TEST_P(StoreBehaviour, PutVerifiesBytesItCanHash) {
  const std::string digest64(64, '\x07');
  // A 64-byte digest under hash code 0x13, which the store cannot compute, so the bytes are
  // accepted without a check.
  const Cid unknown_hash = Cid::make(kCodecRaw, 0x13, as_bytes(digest64));
  struct Case {
    const char* name;
    Cid cid;
    std::string bytes;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {"sha256 match", Cid::of_block(as_bytes("a")), "a", ""},
      {"sha256 mismatch", Cid::of_block(as_bytes("m")), "b",
       mismatch(Cid::of_block(as_bytes("m")), Cid::of_block(as_bytes("b")))},
      {"blake3 match", blake3_cid("c"), "c", ""},
      {"blake3 mismatch", blake3_cid("n"), "d", mismatch(blake3_cid("n"), blake3_cid("d"))},
      {"unknown hash code stored unverified", unknown_hash, "anything", ""},
      {"version 0 never matches", version0_cid("e"), "e",
       mismatch(version0_cid("e"),
                Cid::make(kCodecDagPb, kHashSha256, sha256(as_bytes("e"))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = blocks_->put(c.cid, bytes_of(c.bytes));
    // has is asked whatever put returned and must not itself fail. After a refusal it must report
    // false, so a rejected put leaves nothing behind.
    auto has = blocks_->has(c.cid);
    ASSERT_TRUE(has);
    if (c.error.empty()) {
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_TRUE(*has);
      auto got = blocks_->get(c.cid);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->str(), c.bytes);
    } else {
      ASSERT_FALSE(put);
      // Refusals must carry kCidMismatch and the exact text built by mismatch().
      EXPECT_TRUE(put.error().is(StoreCode::kCidMismatch));
      EXPECT_EQ(put.error().message(), c.error);
      EXPECT_FALSE(*has);
    }
  }
}

TEST_P(StoreBehaviour, PutTrustedStoresAsGivenAndReplaces) {
  const Cid cid = Cid::of_block(as_bytes("a"));
  // put_trusted does no check: "not a" is stored under the Cid of "a". The second call must
  // overwrite it, and an empty value must read back as a present, empty block rather than as
  // absent.
  ASSERT_TRUE(blocks_->put_trusted(cid, bytes_of("not a")));
  auto got = blocks_->get(cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->str(), "not a");

  ASSERT_TRUE(blocks_->put_trusted(cid, bytes_of("")));
  got = blocks_->get(cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->str(), "");
}

TEST_P(StoreBehaviour, PutManyStoresEveryPairOnce) {
  const Cid present = Cid::of_block(as_bytes("present"));
  ASSERT_TRUE(blocks_->put_trusted(present, bytes_of("present")));
  std::vector<std::pair<Cid, Bytes>> batch;
  for (int i = 0; i < 600; ++i) {  // more than one statement's worth in batching stores
    std::string s = "block " + std::to_string(i);
    batch.emplace_back(Cid::of_block(as_bytes(s)), bytes_of(s));
  }
  // A pair already in the store must not make the batch fail.
  batch.emplace_back(present, bytes_of("present"));
  batch.push_back(batch.front());  // the same pair twice in one batch
  ASSERT_TRUE(blocks_->put_many_trusted(batch));
  // An empty batch must succeed.
  ASSERT_TRUE(blocks_->put_many_trusted({}));
  // Every pair, the duplicates included, must read back with its own bytes.
  for (const auto& [cid, bytes] : batch) {
    auto got = blocks_->get(cid);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->str(), bytes.str());
  }
}

TEST_P(StoreBehaviour, ReadBlocksHandsOutEveryBlockInOrderAndStopsAtAFailure) {
  const Cid a = Cid::of_block(as_bytes("block a"));
  const Cid b = Cid::of_block(as_bytes("block b"));
  const Cid absent = Cid::of_block(as_bytes("never stored"));
  ASSERT_TRUE(blocks_->put_trusted(a, bytes_of("block a")));
  ASSERT_TRUE(blocks_->put_trusted(b, bytes_of("block b")));
  // Includes an absent Cid and b twice. The visitor must be called once per position, in order,
  // with nullopt for absent: b, nothing, a, b.
  const std::vector<Cid> cids = {b, absent, a, b};
  std::vector<std::optional<std::string>> seen;
  auto collect = [&](size_t i, std::optional<ByteView> bytes) -> Status {
    // Checks that indices arrive as 0, 1, 2, ... with none skipped or repeated.
    EXPECT_EQ(i, seen.size());
    // The bytes are copied into a string so that seen holds no views after read_blocks returns.
    seen.push_back(bytes ? std::optional<std::string>(as_chars(*bytes)) : std::nullopt);
    return {};
  };
  ASSERT_TRUE(blocks_->read_blocks(cids, collect));
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"block b", std::nullopt, "block a",
                                                           "block b"}));
  seen.clear();
  ASSERT_TRUE(blocks_->read_blocks({}, collect));
  EXPECT_TRUE(seen.empty());
  // The first failure of the visitor ends the read and is its result.
  size_t calls = 0;
  auto status = blocks_->read_blocks(cids, [&](size_t i, std::optional<ByteView>) -> Status {
    ++calls;
    // Fails at index 1. The read must stop after calls for index 0 and 1 (calls == 2) and return
    // that error unchanged.
    if (i == 1) return fail(Error::io("stop here"));
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), Error::io("stop here").text());
  EXPECT_EQ(calls, 2u);
}

TEST_P(StoreBehaviour, DeleteRemovesAndToleratesAbsence) {
  const Cid cid = Cid::of_block(as_bytes("a"));
  // Deleting a block that was never stored succeeds, and get then succeeds with an empty optional.
  EXPECT_TRUE(blocks_->delete_block(cid));
  auto got = blocks_->get(cid);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  ASSERT_TRUE(blocks_->put(cid, bytes_of("a")));
  ASSERT_TRUE(blocks_->delete_block(cid));
  EXPECT_FALSE(*blocks_->has(cid));
  EXPECT_FALSE(*blocks_->get(cid));
  // Deleting the same Cid a second time must also succeed.
  EXPECT_TRUE(blocks_->delete_block(cid));
}

TEST_P(StoreBehaviour, ListsEveryBlockAndDeletesInBatches) {
  std::map<Cid, uint64_t> stored;
  for (const char* text : {"one", "block two", "the third block"}) {
    const Cid cid = Cid::of_block(as_bytes(text));
    ASSERT_TRUE(blocks_->put_trusted(cid, bytes_of(text)));
    // Expected sizes are byte lengths: 3, 9 and 15.
    stored[cid] = std::string_view(text).size();
  }
  auto listed = [&] {
    std::map<Cid, uint64_t> out;
    EXPECT_TRUE(blocks_->list_blocks([&](const Cid& cid, uint64_t size) -> Status {
      // emplace returns false in second when the Cid is already in out, that is, when it was
      // listed twice.
      EXPECT_TRUE(out.emplace(cid, size).second) << "listed twice";
      return {};
    }));
    return out;
  };
  EXPECT_EQ(listed(), stored);
  // keep is the smallest of the three Cids in map order. doomed holds the other two plus a Cid
  // never stored, so delete_blocks must tolerate absent members.
  const Cid keep = stored.begin()->first;
  std::vector<Cid> doomed = {std::next(stored.begin())->first, stored.rbegin()->first,
                             Cid::of_block(as_bytes("never stored"))};
  ASSERT_TRUE(blocks_->delete_blocks(doomed));
  EXPECT_EQ(listed(), (std::map<Cid, uint64_t>{{keep, stored[keep]}}));
  EXPECT_FALSE(*blocks_->get(doomed[0]));
  // A failure of the visitor ends the listing and is its result.
  auto status = blocks_->list_blocks(
      [](const Cid&, uint64_t) -> Status { return fail(Error::io("stop here")); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), Error::io("stop here").text());
}

TEST_P(StoreBehaviour, UpdateWithBlocksStoresTheBlocksAndMovesTheHead) {
  const Cid a = Cid::of_block(as_bytes("op a"));
  const Cid b = Cid::of_block(as_bytes("op b"));
  // a becomes the head first so that the update below has a head to replace.
  ASSERT_TRUE(heads_->update(a, {}));
  const std::vector<std::pair<Cid, Bytes>> blocks = {
      {Cid::of_block(as_bytes("x")), bytes_of("x")}, {b, bytes_of("op b")}};
  // Stores both blocks and replaces head a with b in one call. The block "x" is not a head but
  // must still be stored.
  ASSERT_TRUE(heads_->update_with_blocks(*blocks_, blocks, b, std::vector<Cid>{a}));
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{b});
  for (const auto& [cid, bytes] : blocks) EXPECT_EQ((*blocks_->get(cid))->str(), bytes.str());
  // Maintenance locks: none where one process writes, one that can be taken and
  // released where several do; a commit after its release goes through.
  auto lock = heads_->maintenance_lock();
  ASSERT_TRUE(lock.has_value());
  // The lock is released before the next commit, which must then succeed.
  lock->reset();
  const Cid c = Cid::of_block(as_bytes("op c"));
  // An empty block list still moves the head from b to c.
  ASSERT_TRUE(heads_->update_with_blocks(*blocks_, {}, c, std::vector<Cid>{b}));
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{c});
}

TEST_P(StoreBehaviour, HeadsFollowUpdates) {
  const Cid a = Cid::of_block(as_bytes("op a"));
  const Cid b = Cid::of_block(as_bytes("op b"));
  const Cid c = Cid::of_block(as_bytes("op c"));
  // A fresh store has no heads, and reading them succeeds.
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{});

  ASSERT_TRUE(heads_->update(a, {}));
  ASSERT_TRUE(heads_->update(a, {}));  // adding a present head changes nothing
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{a});

  const Cid just_a[] = {a};
  // update(new, old) adds new and removes each listed old head: {a} becomes {b}.
  ASSERT_TRUE(heads_->update(b, just_a));
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{b});

  // A second writer that also started at `a`: its removal finds nothing to remove.
  ASSERT_TRUE(heads_->update(c, just_a));
  // a is already gone, so removing it does nothing and c is added beside b. heads() must return
  // them sorted, not in insertion order.
  std::vector<Cid> expected = {b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*heads_->heads(), expected);
}

TEST_P(StoreBehaviour, HeadsAreInCidOrderNotKeyByteOrder) {
  // Codec 0x100 encodes as 80 02 and codec 0x81 as 81 01: bytewise the first is
  // smaller, in Cid order (numeric codec) the second is.
  const auto digest = sha256(as_bytes("x"));
  const Cid big_codec = Cid::make(0x100, kHashSha256, digest);
  const Cid small_codec = Cid::make(0x81, kHashSha256, digest);
  // Guards the premise: if the binary forms did not sort this way, the test could not tell the two
  // orders apart.
  ASSERT_LT(big_codec.to_binary(), small_codec.to_binary());
  ASSERT_TRUE(heads_->update(big_codec, {}));
  ASSERT_TRUE(heads_->update(small_codec, {}));
  // small_codec comes first because heads follow Cid order.
  EXPECT_EQ(*heads_->heads(), (std::vector<Cid>{small_codec, big_codec}));
}

TEST_P(StoreBehaviour, DescribeNamesTheStore) {
  // describe() must match the backend's expected texts exactly.
  EXPECT_EQ(blocks_->describe(), GetParam().blockstore_text);
  EXPECT_EQ(heads_->describe(), GetParam().op_heads_text);
}

// One thread stores block i and then makes it the only head; readers must only ever
// see one head at a time, never move backwards, and find every block up to the head.
TEST_P(StoreBehaviour, ReadersSeeWholeWritesWhileOneThreadWrites) {
  constexpr int kRounds = 60;
  constexpr int kReaders = 3;
  std::vector<Bytes> blocks;
  std::vector<Cid> cids;
  std::map<Cid, int> index;
  for (int i = 0; i < kRounds; ++i) {
    // Block i is "block i" followed by 37*i x's, so the blocks differ and grow to 2183 extra bytes
    // at i = 59.
    blocks.push_back(bytes_of("block " + std::to_string(i) + std::string(size_t(i) * 37, 'x')));
    cids.push_back(Cid::of_block(blocks.back().view()));
    // Maps each Cid back to its round, so a reader can tell which round a head belongs to.
    index[cids.back()] = i;
  }

  std::atomic<bool> done{false};
  // Every failure is counted, but only the first one's text is kept.
  std::atomic<int> failures{0};
  std::mutex first_mu;
  std::string first;  // what went wrong first, for the failure message
  auto failed = [&](const std::string& what) {
    // failures++ returns the old count, so only the first failing caller records its text.
    if (failures++ == 0) {
      std::lock_guard lock(first_mu);
      first = what;
    }
  };
  auto error_text = [](const auto& result) {
    return result.has_value() ? std::string("ok") : result.error().text();
  };
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The verifying put runs before the head moves, so a reader that sees head i must already
      // find block i.
      if (auto put = blocks_->put(cids[i], blocks[i]); !put) failed("put: " + error_text(put));
      std::vector<Cid> old;
      // The previous round's head is removed, so there is only ever one head after round 0.
      if (i > 0) old.push_back(cids[i - 1]);
      if (auto moved = heads_->update(cids[i], old); !moved)
        failed("update: " + error_text(moved));
    }
    // Set only after the last update. Readers keep polling until then.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last_seen = -1;
      while (!done) {
        auto heads = heads_->heads();
        if (!heads) {
          failed("heads: " + heads.error().text());
          // A failure is recorded and the reader goes on polling rather than stopping.
          continue;
        }
        if (heads->size() > 1) {
          failed("heads: " + std::to_string(heads->size()) + " at once");
          continue;
        }
        // No head yet is allowed: the reader may poll before round 0 commits.
        if (heads->empty()) continue;
        auto it = index.find(heads->front());
        if (it == index.end()) {
          failed("heads: an unknown head after " + std::to_string(last_seen));
          continue;
        }
        // A head older than one already seen means the heads moved backwards.
        if (it->second < last_seen) {
          failed("heads: head " + std::to_string(it->second) + " after " +
                 std::to_string(last_seen));
          continue;
        }
        last_seen = it->second;
        // Checks the first block, a middle one and the head's own. At head 40 that is blocks 0, 20
        // and 40.
        for (int j : {0, last_seen / 2, last_seen}) {
          auto got = blocks_->get(cids[j]);
          if (!got) {
            failed("get: " + got.error().text());
          } else if (!*got || !(**got == blocks[j])) {
            failed("get: block " + std::to_string(j) + (*got ? " differs" : " is missing"));
          }
        }
      }
    });
  }
  // Joined first, because the readers only leave their loops once done is set.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << "first: " << first;
  // Once the writer has finished, the sole head must be the last round's Cid.
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{cids.back()});
}

}  // namespace
}  // namespace vesk
