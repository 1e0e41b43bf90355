// Lexical analysis: terms, document and query weights, and the lane they drive.
#include "vesk/lexical/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbered_fixture.h"
#include "repo_fixture.h"
#include "vesk/retrieve/retriever.h"
#include "retrieve/sparse_cache.h"

namespace vesk {
namespace {

using test::num;
using test::numbered;
using test::RepoTest;

// Each word is expected to yield one term, and the whole term lists are compared. "same" therefore
// means both words reduce to the same term after lower-casing, dropping punctuation and stemming
// in the given language.
TEST(LexicalTerms, SameTermsForInflectionsCaseAndPunctuation) {
  struct Case {
    const char* language;
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"english", "Running", "runs", true},
      {"english", "CONNECTIONS.", "connection", true},
      {"english", "berlin", "paris", false},
      {"german", "Häuser", "häusern", true},
      {"german", "ÄPFEL", "äpfel", true},  // Unicode lower-casing before stemming
      {"german", "Katze", "Hund", false},
      {"french", "continuation", "continuations", true},
  };
  for (const auto& c : cases) {
    auto a = lexical_terms(c.a, c.language);
    auto b = lexical_terms(c.b, c.language);
    // Requiring exactly one term stops two empty lists from passing as "same".
    ASSERT_EQ(a.size(), 1u) << c.a;
    EXPECT_EQ(a == b, c.same) << c.language << ": " << c.a << " / " << c.b;
  }
}

TEST(LexicalTerms, SplitsOnNonAlphanumericsAndDropsNoise) {
  struct Case {
    std::string text;
    size_t terms;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"  ,;!  ", 0},
      {"a b c", 0},                 // single letters carry nothing
      {"7 of 9", 3},                // digits do
      {"alice@example.com", 3},
      {"naïve café", 2},            // letters beyond ASCII stay in their words
      {"東京 タワー", 2},
      {std::string(65, 'x'), 0},  // longer than 64 characters
      {std::string(64, 'x'), 1},
      {"bad\xff" "byte", 2},      // an invalid byte separates
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_terms(c.text, "english").size(), c.terms) << c.text;
}

// Repeating a term raises its weight, and extra terms in the document lower it without reaching
// zero. Indices come out sorted, and empty text gives no entries.
TEST(LexicalDocument, WeightsFollowTermFrequencyAndLength) {
  SparseEmbedding once = lexical_document("cat", "english");
  SparseEmbedding twice = lexical_document("cat cat", "english");
  SparseEmbedding diluted = lexical_document("cat dog bird fish frog", "english");
  ASSERT_EQ(once.indices.size(), 1u);
  EXPECT_EQ(once.vocab_id, kLexicalVocab);
  EXPECT_GT(twice.values[0], once.values[0]);
  // The term from lexical_terms serves directly as the sparse index, so it finds "cat" among the
  // diluted document's entries.
  auto cat = lexical_terms("cat", "english")[0];
  float diluted_cat = 0;
  for (size_t i = 0; i < diluted.indices.size(); ++i)
    if (diluted.indices[i] == cat) diluted_cat = diluted.values[i];
  EXPECT_GT(once.values[0], diluted_cat);
  EXPECT_GT(diluted_cat, 0.0f);
  EXPECT_TRUE(std::is_sorted(diluted.indices.begin(), diluted.indices.end()));
  EXPECT_TRUE(lexical_document("", "english").indices.empty());
}

TEST(LexicalDocument, IndexesSummaryAndTextPropertiesOnly) {
  Node n = numbered(1, "M", {{"city", Value::text("Berlin")}, {"n", Value::integer(5)},
                             {"vesk:source", Value::text("ignored")}},
                    "Alice lives here");
  // The summary comes first, then text-valued properties, joined by newlines. The integer and the
  // `vesk:source` value are left out.
  EXPECT_EQ(lexical_text_of(n), "Alice lives here\nBerlin");
  apply_lexical(n, "english");
  ASSERT_TRUE(n.sparse_embed);
  EXPECT_EQ(n.sparse_embed->vocab_id, kLexicalVocab);
  // A sparse embedding of another vocabulary is the caller's: left alone.
  Node other = numbered(2, "M", {}, "text");
  other.sparse_embed = SparseEmbedding{{1}, {1.0f}, "theirs"};
  apply_lexical(other, "english");
  EXPECT_EQ(other.sparse_embed->vocab_id, "theirs");
}

TEST(LexicalLanguages, Known) {
  EXPECT_TRUE(lexical_language_known("english"));
  EXPECT_TRUE(lexical_language_known("german"));
  EXPECT_FALSE(lexical_language_known("klingon"));
  // lexical_languages returns one string that lists the language names.
  EXPECT_NE(lexical_languages().find("german"), std::string::npos);
}

class LexicalLaneTest : public RepoTest {
 protected:
  // Nodes are numbered from 1 in corpus order, so each query's expected answer is its summary's
  // position counted from 1.
  void commit_corpus(const std::vector<std::string>& summaries, const char* language) {
    std::vector<Node> nodes;
    for (size_t i = 0; i < summaries.size(); ++i) {
      Node n = numbered(uint8_t(i + 1), "M", {}, summaries[i]);
      apply_lexical(n, language);
      nodes.push_back(std::move(n));
    }
    commit_nodes(nodes);
  }
  // Returns 0 when nothing comes back. No corpus node has that number, so an empty result fails
  // the comparison.
  int first(const std::string& text, const char* language) {
    Retriever r(repo());
    r.lexical = LexicalQuery{text, language};
    auto got = execute(std::move(r));
    EXPECT_TRUE(got.has_value()) << got.error().text();
    if (!got || got->items.empty()) return 0;
    return num(got->items[0].node.id);
  }
};

TEST_F(LexicalLaneTest, QueriesRankTheirMemoryFirst) {
  struct Case {
    const char* language;
    std::vector<std::string> corpus;
    std::vector<std::pair<std::string, int>> queries;
  };
  // Several queries share words with their answer only in another case, inflection or punctuation,
  // such as "CATS" against "cats" or "Besprechung" against "Besprechungen".
  const std::vector<Case> cases = {
      {"english",
       {"Alice lives in Berlin and works as a nurse",
        "Bob moved to Paris last spring",
        "The team meeting happens every Monday morning",
        "Carol's favourite food is spicy ramen",
        "Dave is allergic to peanuts and cats"},
       {{"where does alice live", 1},
        {"who moved to paris?", 2},
        {"when are the meetings", 3},
        {"favorite food ramen", 4},
        {"allergies: peanut", 5},
        {"CATS", 5}}},
      {"german",
       {"Anna wohnt in einem kleinen Haus in München",
        "Der Hund von Peter heißt Bello",
        "Die Besprechungen finden jeden Montag statt",
        "Maria trinkt morgens gerne Kaffee mit Milch"},
       {{"Wo wohnt Anna?", 1},
        {"Häuser in München", 1},
        {"Wie heißt Peters Hund", 2},
        {"Besprechung am Montag", 3},
        {"kaffee", 4}}},
  };
  for (const auto& c : cases) {
    // A fresh repository per language.
    blocks_ = std::make_shared<MemoryBlockstore>();
    heads_ = std::make_shared<MemoryOpHeadsStore>();
    SetUp();
    commit_corpus(c.corpus, c.language);
    for (const auto& [query, want] : c.queries)
      EXPECT_EQ(first(query, c.language), want) << c.language << ": " << query;
  }
}

TEST_F(LexicalLaneTest, RareTermsOutweighCommonOnes) {
  // "the" appears in all four documents and "zebra" in only one. The other three can score only
  // through "the", so the zebra document must lead by more than double.
  commit_corpus({"the cat", "the dog", "the bird", "the zebra"}, "english");
  Retriever r(repo());
  r.lexical = LexicalQuery{"the zebra", "english"};
  auto got = execute(std::move(r));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->items.size(), 4u);
  EXPECT_EQ(num(got->items[0].node.id), 4);
  EXPECT_GT(got->items[0].score, 2 * got->items[1].score);
}

// Checks the cached lexical index against a full build after each commit, and uses the cache
// counters to show both updates were derived, not rebuilt.
TEST_F(LexicalLaneTest, CachedIndexFollowsCommitsExactly) {
  commit_corpus({"red apple", "green apple", "yellow banana"}, "english");
  auto full = [&] {
    auto built = build_sparse_index(*repo().blockstore(), repo().head_commit().get(),
                                    SparseEmbedding{{}, {}, std::string(kLexicalVocab)});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  };
  auto cached = [&] {
    auto got = sparse_index_for(*repo().blockstore(), repo().head_commit().get(), kLexicalVocab);
    EXPECT_TRUE(got.has_value());
    return *got;
  };
  auto same = [](const SparseIndex& a, const SparseIndex& b) {
    if (a.documents != b.documents || a.postings.size() != b.postings.size()) return false;
    for (const auto& [term, list] : a.postings) {
      auto it = b.postings.find(term);
      if (it == b.postings.end() || it->second != list) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(*cached(), full()));
  const auto before = sparse_cache_counters();
  // Change one node, remove one, add two: the next index is derived, and equals a build.
  // Each round is derived from the previous head's index: the first while a reader
  // still holds that index (derived from a copy; the reader's stays as it was), the
  // second while only the cache holds it (taken over and changed in place).
  std::shared_ptr<const SparseIndex> held = cached();
  // A value copy taken while the reference is held, used later to show that deriving the next
  // index did not change the held one.
  const SparseIndex held_copy = *held;
  Transaction tx(repo());
  Node changed = numbered(1, "M", {}, "red cherry");
  apply_lexical(changed, "english");
  ASSERT_TRUE(tx.add_node(changed));
  tx.remove_node(test::sid(2));
  for (uint8_t n : {4, 5}) {
    Node added = numbered(n, "M", {}, "apple pie " + std::to_string(n));
    apply_lexical(added, "english");
    ASSERT_TRUE(tx.add_node(added));
  }
  commit(std::move(tx));
  EXPECT_TRUE(same(*cached(), full()));
  EXPECT_TRUE(same(*held, held_copy));
  // Dropping the last outside reference leaves only the cache holding the index, which allows the
  // in-place derivation on the next commit.
  held.reset();
  Transaction again(repo());
  Node renamed = numbered(3, "M", {}, "yellow melon");
  apply_lexical(renamed, "english");
  ASSERT_TRUE(again.add_node(renamed));
  commit(std::move(again));
  EXPECT_TRUE(same(*cached(), full()));
  const auto after = sparse_cache_counters();
  // Counted from after the first cached() call, whose own build is excluded. Two commits give
  // exactly two derivations and no new full builds.
  EXPECT_EQ(after.derivations, before.derivations + 2);
  EXPECT_EQ(after.full_builds, before.full_builds);
}

}  // namespace
}  // namespace vesk
