/*
 * Checks the canonical text render_node produces for a node. It writes an ntype line and an id
 * line, then context, then summary, then the shown properties in key order. The context and
 * summary lines are cut at a cap counted in characters, with a suffix giving how many were left
 * out. The cap is read from VESK_RENDER_SUMMARY_CAP_CHARS once per process. So FromTheEnvironment
 * starts this same binary again for each setting, running only the disabled child test, and
 * searches the printed lines.
 */
#include "retrieve/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "numbered_fixture.h"

namespace vesk {
namespace {

using test::numbered;

const std::string kId = "01000000-0000-0000-0000-000000000000";  // test::sid(1)

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Render, CanonicalText) {
  // A three-byte UTF-8 character: 8193 of them keep 8192 and report +1, so the cap counts
  // characters rather than bytes.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    Node node;
    std::string want;
  } cases[] = {
      {"type and id only", numbered(1, "Person"), "ntype: Person\nid: " + kId + "\n"},
      {"summary over the cap", numbered(1, "M", {}, std::string(8193, 'x')),
       "ntype: M\nid: " + kId + "\nsummary: " + std::string(8192, 'x') + " <...+1 chars>\n"},
      {"summary at the cap", numbered(1, "M", {}, std::string(8192, 'x')),
       "ntype: M\nid: " + kId + "\nsummary: " + std::string(8192, 'x') + "\n"},
      {"cap counts characters", numbered(1, "M", {}, repeat(euro, 8193)),
       "ntype: M\nid: " + kId + "\nsummary: " + repeat(euro, 8192) + " <...+1 chars>\n"},
      {"empty summary", numbered(1, "M", {}, ""), "ntype: M\nid: " + kId + "\nsummary: \n"},
      {"property kinds in key order",
       numbered(1, "M",
                {{"z", Value::floating(3.0)},
                 {"b", Value::boolean(true)},
                 {"a", Value::boolean(false)},
                 {"n", Value::null()},
                 {"i", Value::integer(-42)},
                 {"f", Value::floating(0.1)},
                 {"t", Value::text("two\nlines")},
                 {"raw", Value::bytes("xyz")},
                 {"list", Value::list({Value::integer(1)})},
                 {"map", Value::map({})}}),
       "ntype: M\nid: " + kId +
           "\na: false\nb: true\nf: 0.1\ni: -42\nt: two\nlines\nz: 3\n"},
  };
  // The null, bytes, list and map properties produce no lines. 3.0 prints as "3" and 0.1 as "0.1",
  // and the newline inside the text value is written as it stands.
  for (const auto& c : cases) EXPECT_EQ(render_node(c.node), c.want) << c.what;
}

TEST(Render, ContextComesBeforeSummaryAndIsCapped) {
  Node n = numbered(1, "M", {{"k", Value::integer(7)}}, "s");
  // 8195 characters lose 3 to the 8192 cap. The content field never appears in the rendering.
  n.context_sentence = std::string(8195, 'c');
  n.content = "never shown";
  EXPECT_EQ(render_node(n), "ntype: M\nid: " + kId + "\ncontext: " + std::string(8192, 'c') +
                                " <...+3 chars>\nsummary: s\nk: 7\n");
}

// The cap comes from the environment once per process, so each setting is tried in a
// fresh process: this binary started again, running only the child test below.
std::string run_child(const char* cap_setting) {
  char self[4096];
  // readlink does not NUL-terminate, hence the one byte held back and the terminator written at
  // len.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return "cannot find own binary";
  self[len] = '\0';
  // A null setting removes the variable with env -u; otherwise the value is single-quoted for the
  // shell, so settings such as the empty string pass through.
  std::string env = cap_setting == nullptr
                        ? "env -u VESK_RENDER_SUMMARY_CAP_CHARS"
                        : std::string("env VESK_RENDER_SUMMARY_CAP_CHARS='") + cap_setting + "'";
  // The child test's DISABLED_ prefix keeps it out of normal runs, so the flag is needed to run
  // it. 2>&1 puts its failure messages into the captured output.
  std::string cmd = env + " VESK_TEST_RENDER_CHILD=1 '" + self +
                    "' --gtest_also_run_disabled_tests"
                    " --gtest_filter=RenderCapChild.DISABLED_PrintsSummaryLines 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  int status = pclose(p);
  // A failing child leaves its status in the output, so the caller's find checks fail and print
  // what the child said.
  if (status != 0) out += "\nchild exit status " + std::to_string(status);
  return out;
}

// Run only by RenderCap.FromTheEnvironment: prints the summary lines of two nodes, then
// changes the variable and prints the first again.
TEST(RenderCapChild, DISABLED_PrintsSummaryLines) {
  // Fails unless started by run_child, which sets this variable.
  ASSERT_NE(std::getenv("VESK_TEST_RENDER_CHILD"), nullptr);
  auto summary_line = [](const Node& n) {
    std::string r = render_node(n);
    size_t at = r.find("summary: ");
    // Cuts from "summary: " up to the end of that line. The printf then appends "|", so an empty
    // summary shows as "summary: |".
    return r.substr(at, r.find('\n', at) - at);
  };
  Node big = numbered(1, "M", {}, std::string(8193, 'x'));
  Node empty = numbered(2, "M", {}, "");
  std::string first = summary_line(big);
  std::printf("A=%s|\nB=%s|\n", first.c_str(), summary_line(empty).c_str());
  // Changing the variable after the first rendering must leave the rendering unchanged ("C=same"),
  // since the cap is read only once.
  setenv("VESK_RENDER_SUMMARY_CAP_CHARS", "1", 1);
  std::printf("C=%s|\n", summary_line(big) == first ? "same" : "changed");
}

TEST(RenderCap, FromTheEnvironment) {
  // With the default cap of 8192, the 8193-character summary reports one character left out.
  const std::string kDefault = "A=summary: " + std::string(8192, 'x') + " <...+1 chars>|";
  struct Case {
    const char* setting;  // nullptr: unset
    std::string summary;
  } cases[] = {
      {nullptr, kDefault},
      {"", kDefault},
      {"-5", kDefault},
      {"abc", kDefault},
      {"+", kDefault},
      {"12x", kDefault},
      {"99999999999999999999999", kDefault},
      {"+12", "A=summary: " + std::string(12, 'x') + " <...+8181 chars>|"},
      {"0", "A=summary:  <...+8193 chars>|"},
  };
  for (const auto& c : cases) {
    std::string out = run_child(c.setting);
    std::string name = c.setting ? c.setting : "(unset)";
    EXPECT_NE(out.find(c.summary + "\n"), std::string::npos) << name << ":\n" << out;
    // An empty summary renders the same under every setting.
    EXPECT_NE(out.find("B=summary: |\n"), std::string::npos) << name << ":\n" << out;
    EXPECT_NE(out.find("C=same|\n"), std::string::npos) << name << ":\n" << out;
  }
}

}  // namespace
}  // namespace vesk
