// The dense index's diagnostics: a build writes its lines to the sink it is given, and a
// retrieval's own setting (a host that reads VESK_DEBUG_VEC itself passes it in) wins
// over the environment, which is read only when the setting is absent.
#include "retrieve/vector_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "retrieve/vector_build.h"
#include "vesk/retrieve/retriever.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk {
namespace {

using test::f32_embedding;
using test::numbered;
using test::RepoTest;

class KeptLines final : public VectorDiagnostics {
 public:
  void line(std::string_view text) const override { lines.emplace_back(text); }
  mutable std::vector<std::string> lines;
};

class VectorDiagnosticsTest : public RepoTest {
 protected:
  // Four nodes embedded for "m" with two values each.
  void SetUp() override {
    RepoTest::SetUp();
    Transaction tx(repo());
    for (uint8_t n = 1; n <= 4; ++n) {
      auto cid = tx.add_node(numbered(n, "Doc"));
      ASSERT_TRUE(cid.has_value());
      tx.add_embedding(*cid, "m", f32_embedding("m", {float(n), 1}));
    }
    commit(std::move(tx));
  }
};

TEST_F(VectorDiagnosticsTest, ABuildWritesItsLinesToItsSinkOnly) {
  unsetenv("VESK_DEBUG_VEC");
  KeptLines sink;
  testing::internal::CaptureStderr();
  auto built = build_vector_index(VectorBuildRequest{
      .store = *blocks_, .head = repo().head_commit().get(), .model = "m", .diagnostics = &sink});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(built.has_value());
  const std::string node = "[vesk-debug-vec] node embed.model=m want=m dim=2";
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            node, node, node,
                            "[vesk-debug-vec] total=4 has_embed=4 inserted=4 idx_dim=2"}));
}

TEST_F(VectorDiagnosticsTest, ARetrievalsSettingWinsOverTheEnvironment) {
  struct Case {
    std::optional<bool> setting;
    const char* env;  // nullptr: unset
    bool written;
  } cases[] = {{std::nullopt, "", true},
               {std::nullopt, nullptr, false},
               {false, "1", false},
               {true, nullptr, true}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("VESK_DEBUG_VEC", c.env, 1);
    } else {
      unsetenv("VESK_DEBUG_VEC");
    }
    auto cache = std::make_shared<VectorIndexCache>();
    Retriever r(repo());
    r.vector_query = VectorQuery{"m", {1, 0}};
    r.vector_cache = cache;
    r.debug_vectors = c.setting;
    testing::internal::CaptureStderr();
    auto got = execute(std::move(r));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VESK_DEBUG_VEC");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const std::string where = c.env ? c.env : "(unset)";
    EXPECT_EQ(err.find("[vesk-debug-vec] total=4 has_embed=4") != std::string::npos, c.written)
        << where;
    // With diagnostics the index is built afresh and the cache left alone.
    EXPECT_EQ(cache->size(), c.written ? 0u : 1u) << where;
  }
}

}  // namespace
}  // namespace vesk
