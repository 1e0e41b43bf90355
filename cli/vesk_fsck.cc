// vesk_fsck: checks a repository without changing it.
//
// Usage:
//   vesk_fsck REPO_FILE
//   vesk_fsck postgresql://...
//
// Prints and exits as fsck_command.h describes: 0 when there is no problem, 1 when
// there are problems, 2 on a usage error, 3 when the repository cannot be checked.
#include <cstdio>

#include "fsck_command.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s REPO_FILE|POSTGRESQL_URI\n", argc > 0 ? argv[0] : "vesk_fsck");
    return vesk::kFsckUsage;
  }
  vesk::FsckCommandRun run = vesk::run_fsck_command("vesk_fsck", argv[1]);
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  return run.exit_status;
}
