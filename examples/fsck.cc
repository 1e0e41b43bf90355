// vesk_fsck: checks a repository file without changing it.
//
// Usage:
//   vesk_fsck REPO_FILE
//
// Opens the file (which must exist and must not be open elsewhere: a repository file is
// exclusively locked), walks every block reachable from its operation heads and checks
// each one (see repo/fsck.h). Prints one line per problem, "<cid> <message>", then a
// summary line "<N> blocks checked, <M> problems".
//
// Exit status: 0 when there is no problem, 1 when there are problems, 2 on a usage
// error, 3 when the file cannot be opened or its heads cannot be read (the error text
// on standard error).
#include <cstdio>

#include "file_stores.h"
#include "vesk/repo/fsck.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPO_FILE\n", argc > 0 ? argv[0] : "vesk_fsck");
    return 2;
  }
  // Opening would create a missing file or initialise an empty one; a check must not.
  if (auto refusal = vesk::existing_repository_refusal(argv[1])) {
    std::fprintf(stderr, "vesk_fsck: %s: not a repository file: %s\n", argv[1],
                 refusal->c_str());
    return 3;
  }
  auto stores = vesk::open_file_stores(argv[1]);
  if (!stores) {
    std::fprintf(stderr, "vesk_fsck: %s\n", stores.error().text().c_str());
    return 3;
  }
  auto report = vesk::fsck(*stores->blockstore, *stores->op_heads);
  if (!report) {
    std::fprintf(stderr, "vesk_fsck: %s\n", report.error().text().c_str());
    return 3;
  }
  for (const auto& problem : report->problems) {
    std::printf("%s %s\n", problem.cid.to_text().c_str(), problem.message.c_str());
  }
  std::printf("%llu blocks checked, %zu problems\n",
              static_cast<unsigned long long>(report->blocks_checked), report->problems.size());
  return report->ok() ? 0 : 1;
}
