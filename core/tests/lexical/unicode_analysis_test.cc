// The unicode lexical analysis: normalisation, word segmentation, its length rules, and
// a repository holding vectors of both analyses (search and the move between them).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index/reads.h"
#include "retrieve/sparse_cache.h"
#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/lexical/analyzer.h"
#include "vesk/repo/lexical_reindex.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::num;
using test::numbered;
using test::RepoTest;

constexpr LexicalAnalysis kSimple = LexicalAnalysis::kSimple;
constexpr LexicalAnalysis kUnicode = LexicalAnalysis::kUnicode;

// Whether a term of `query` is among the terms of `doc`.
bool finds(const std::string& query, const std::string& doc, LexicalAnalysis analysis,
           const char* language = "english") {
  auto q = lexical_terms(query, language, analysis);
  auto d = lexical_terms(doc, language, analysis);
  return std::any_of(q.begin(), q.end(),
                     [&](uint32_t t) { return std::find(d.begin(), d.end(), t) != d.end(); });
}

TEST(UnicodeAnalysis, FindsWhatTheSimpleAnalysisMisses) {
  struct Case {
    const char* query;
    const char* doc;
    const char* language;
    bool simple;  // whether the simple analysis finds it too
  };
  const std::vector<Case> cases = {
      {"caf\u00e9", "cafe\u0301 au lait", "english", false},  // composed vs decomposed
      {"cafe\u0301", "Caf\u00e9 Central", "english", false},
      {"\ufb01nance", "finance report", "english", false},  // ligature
      {"finance", "\ufb01nance report", "english", false},
      {"\uff26\uff29\uff2e\uff21\uff2e\uff23\uff25", "finance", "english", false},  // fullwidth
      {"\uff11\uff12\uff13", "room 123", "english", false},
      {"東京", "東京都に住んでいます", "english", false},
      {"北京", "我住在北京市", "english", false},
      {"กรุงเทพ", "ฉันอาศัยอยู่ในกรุงเทพ", "english", false},  // Thai, no spaces
      {"Straße", "STRASSE", "german", true},  // full case folding (and the German stemmer)
      {"Running", "he runs", "english", true},  // stemming, as in the simple analysis
      {"alice", "alice@example.com", "english", true},
      {"example", "see example.com", "english", true},
      {"berlin", "paris", "english", false},
  };
  for (const auto& c : cases) {
    const bool unicode_finds = c.query != std::string("berlin");
    EXPECT_EQ(finds(c.query, c.doc, kUnicode, c.language), unicode_finds)
        << c.query << " in " << c.doc;
    EXPECT_EQ(finds(c.query, c.doc, kSimple, c.language), c.simple) << c.query << " in " << c.doc;
  }
}

TEST(UnicodeAnalysis, LengthRulesKeepShortWordsOfScriptsWithoutCase) {
  struct Case {
    std::string text;
    size_t terms;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"  ,;!  \u3002", 0},
      {"a b c", 0},  // single letters of an alphabet with case carry nothing
      {"7 of 9", 3},
      {"東", 1},    // a single ideograph is a word
      {"東京", 3},  // the word and its two ideographs
      {std::string(65, 'x'), 0},
      {std::string(64, 'x'), 1},
      {"bad\xff" "byte", 2},  // an invalid byte separates
      {"carol's", 1},         // a piece equal to its word is not counted twice
  };
  for (const auto& c : cases)
    EXPECT_EQ(lexical_terms(c.text, "english", kUnicode).size(), c.terms) << c.text;
}

TEST(SimpleAnalysis, TermIdsAreTheStoredOnes) {
  // The simple analysis's ids are stored in existing repositories: FNV-1a of the stem.
  EXPECT_EQ(lexical_terms("Running; BERLIN, Caf\u00e9 東京都に住んでいます", "english"),
            (std::vector<uint32_t>{0x2acd4eca, 0x41322f71, 0xa82b5049, 0x3fc70f07}));
}

TEST(UnicodeAnalysis, AsciiWordsShareTheirIdsAcrossAnalyses) {
  const char* text = "Alice moved to Berlin in 2021 and works as a nurse";
  EXPECT_EQ(lexical_terms(text, "english", kUnicode), lexical_terms(text, "english", kSimple));
  EXPECT_EQ(lexical_document(text, "english", kUnicode).vocab_id, kUnicodeLexicalVocab);
  EXPECT_EQ(lexical_document(text, "english", kSimple).vocab_id, kLexicalVocab);
  EXPECT_EQ(lexical_analysis_of("vesk-lex-2"), kUnicode);
  EXPECT_EQ(lexical_analysis_of("theirs"), std::nullopt);
}

TEST(UnicodeAnalysis, ApplyLexicalKeepsMovedNodesAndForeignVectors) {
  struct Case {
    std::optional<std::string> vocab;  // the node's sparse vector before
    std::optional<LexicalAnalysis> analysis;  // nothing: apply_lexical(node, language)
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "vesk-lex-1"},
      {"vesk-lex-2", std::nullopt, "vesk-lex-2"},  // a moved node stays moved
      {"vesk-lex-1", kUnicode, "vesk-lex-2"},
      {"vesk-lex-2", kSimple, "vesk-lex-1"},
      {"theirs", kUnicode, "theirs"},
      {"theirs", std::nullopt, "theirs"},
  };
  for (const auto& c : cases) {
    Node n = numbered(1, "M", {}, "Caf\u00e9 Central");
    if (c.vocab) n.sparse_embed = SparseEmbedding{{1}, {1.0f}, *c.vocab};
    if (c.analysis) {
      apply_lexical(n, "english", *c.analysis);
    } else {
      apply_lexical(n, "english");
    }
    ASSERT_TRUE(n.sparse_embed);
    EXPECT_EQ(n.sparse_embed->vocab_id, c.want);
    if (c.want != "theirs") {
      EXPECT_EQ(*n.sparse_embed,
                lexical_document("Caf\u00e9 Central", "english", *lexical_analysis_of(c.want)));
    }
  }
}

class MixedLexicalTest : public RepoTest {
 protected:
  // Commits one node per summary, under the analysis given beside it.
  void commit_corpus(const std::vector<std::pair<std::string, LexicalAnalysis>>& corpus) {
    std::vector<Node> nodes;
    for (size_t i = 0; i < corpus.size(); ++i) {
      Node n = numbered(uint8_t(i + 1), "M", {}, corpus[i].first);
      apply_lexical(n, "english", corpus[i].second);
      nodes.push_back(std::move(n));
    }
    commit_nodes(nodes);
  }
  std::vector<std::pair<int, float>> search(const std::string& text, bool every_analysis) {
    Retriever r(repo());
    r.lexical = LexicalQuery{text, "english", every_analysis};
    auto got = execute(std::move(r));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::pair<int, float>> out;
    if (got)
      for (const auto& item : got->items) out.emplace_back(num(item.node.id), item.score);
    return out;
  }
  std::vector<int> ids(const std::string& text) {
    std::vector<int> out;
    for (const auto& [id, score] : search(text, true)) out.push_back(id);
    return out;
  }
};

TEST_F(MixedLexicalTest, OneVocabularySearchesAsBefore) {
  commit_corpus({{"the cat sat", kSimple}, {"the dog ran", kSimple}, {"a cat and a dog", kSimple}});
  for (const char* q : {"cat", "the dog", "zebra"}) EXPECT_EQ(search(q, true), search(q, false)) << q;
}

TEST_F(MixedLexicalTest, BothVocabulariesAreSearchedAndRankedTogether) {
  commit_corpus({{"Alice lives in Berlin", kSimple},
                 {"Bob works at the caf\u00e9", kSimple},
                 {"Carol moved to Tokyo", kSimple},
                 {"Dave lives in 東京都", kUnicode},
                 {"Erin opened a cafe\u0301 in Berlin", kUnicode},
                 {"Frank likes \ufb01nance", kUnicode}});
  EXPECT_EQ(ids("東京"), std::vector<int>{4});
  EXPECT_EQ(ids("finance"), std::vector<int>{6});
  // "berlin" shares its id across the analyses: one idf over both, both nodes found.
  auto berlin = ids("berlin");
  std::sort(berlin.begin(), berlin.end());
  EXPECT_EQ(berlin, (std::vector<int>{1, 5}));
  // The simple analysis of the query finds the simple node's own spelling too.
  auto cafe = ids("caf\u00e9");
  EXPECT_NE(std::find(cafe.begin(), cafe.end(), 2), cafe.end());
  EXPECT_NE(std::find(cafe.begin(), cafe.end(), 5), cafe.end());
  // A lane of the simple analysis alone sees only its own vocabulary.
  EXPECT_EQ(search("東京", false).size(), 0u);
}

TEST_F(MixedLexicalTest, IndexesOfSeveralVocabulariesAreBuiltTogether) {
  // Vocabularies of this test only, so the process-wide cache holds none of them.
  std::vector<Node> nodes;
  for (uint8_t n = 1; n <= 6; ++n) {
    Node node = numbered(n, "M", {}, "x");
    node.sparse_embed = SparseEmbedding{{n, 100}, {1.0f, 0.5f}, n % 2 ? "test-a" : "test-b"};
    nodes.push_back(std::move(node));
  }
  commit_nodes(nodes);
  const std::string_view vocabs[] = {"test-a", "test-b", "test-none"};
  const auto before = sparse_cache_counters();
  auto got = sparse_indexes_for(*repo().blockstore(), repo().head_commit().get(), vocabs);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(sparse_cache_counters().full_builds, before.full_builds + 3);
  for (size_t i = 0; i < 3; ++i) {
    auto alone = build_sparse_index(*repo().blockstore(), repo().head_commit().get(),
                                    SparseEmbedding{{}, {}, std::string(vocabs[i])});
    ASSERT_TRUE(alone);
    EXPECT_EQ((*got)[i]->vocab_id, vocabs[i]);
    EXPECT_EQ((*got)[i]->documents, alone->documents);
    EXPECT_EQ((*got)[i]->postings, alone->postings);
  }
  // Asked again: served from the cache.
  auto again = sparse_indexes_for(*repo().blockstore(), repo().head_commit().get(), vocabs);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1], (*got)[1]);
  EXPECT_EQ(sparse_cache_counters().full_builds, before.full_builds + 3);
}

TEST_F(MixedLexicalTest, ReindexMovesEveryNodeInBatchesAndKeepsEmbeddings) {
  commit_corpus({{"Dave lives in 東京都", kSimple},
                 {"Frank likes \ufb01nance", kSimple},
                 {"Gina plays chess", kSimple}});
  // A node with a caller's own vocabulary, and one with a dense embedding.
  Transaction extra(repo());
  Node own = numbered(4, "M", {}, "own vector");
  own.sparse_embed = SparseEmbedding{{7}, {1.0f}, "theirs"};
  ASSERT_TRUE(extra.add_node(own));
  Node dense = numbered(5, "M", {}, "dense chess club");
  auto dense_cid = extra.add_node(dense);
  ASSERT_TRUE(dense_cid);
  extra.add_embedding(*dense_cid, "m", Embedding{"m", Dtype::kF32, 1, std::string(4, '\0')});
  commit(std::move(extra));
  EXPECT_TRUE(ids("東京").empty());

  auto todo = lexical_reindex_candidates(repo(), kUnicode);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->size(), 4u);  // 1, 2, 3 and the node without a sparse vector
  for (size_t at = 0; at < todo->size(); at += 3) {  // batches of 3
    Transaction tx(repo());
    std::span<const StableId> part(todo->data() + at, std::min<size_t>(3, todo->size() - at));
    auto staged = stage_lexical_reindex(tx, repo(), part, "english", kUnicode);
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, part.size());
    commit(std::move(tx));
  }
  auto left = lexical_reindex_candidates(repo(), kUnicode);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(ids("東京"), std::vector<int>{1});
  EXPECT_EQ(ids("finance"), std::vector<int>{2});
  EXPECT_EQ(ids("chess").size(), 2u);
  auto kept = repo().get_node(test::sid(4));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->sparse_embed->vocab_id, "theirs");
  auto moved_cid = repo().node_cid(test::sid(5));
  ASSERT_TRUE(moved_cid && *moved_cid);
  EXPECT_NE(**moved_cid, *dense_cid);
  auto carried = embedding_for(*repo().blockstore(), repo().head_commit()->embeddings,
                               **moved_cid, "m");
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ((*carried)->dim, 1u);
}

}  // namespace
}  // namespace vesk
