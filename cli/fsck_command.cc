/*
 * Turns a check target into the fsck command's printed output and exit status. run_fsck_command
 * sends a PostgreSQL URI to run_pg_fsck, and sends a file path through a refusal check and then
 * open_file_stores. Both routes end in fsck_command_output, which formats either a report or the
 * failure to get one. Only PostgreSQL output masks the target; a file path is printed as given.
 */
#include "fsck_command.h"

#include <optional>

#include "file_stores.h"
#include "pg_target.h"
#include "store_targets.h"

namespace vesk {

FsckCommandRun fsck_command_output(std::string_view program, std::string_view path,
                                   const Result<FsckReport>& report) {
  FsckCommandRun run;
  if (!report) {
    run.exit_status = kFsckUnreadable;
    run.err = std::string(program) + ": " + std::string(path) + ": " + report.error().text() + "\n";
    return run;
  }
  for (const FsckProblem& problem : report->problems)
    run.out += problem.cid.to_text() + " " + problem.message + "\n";
  run.out += std::to_string(report->blocks_checked) + " blocks checked, " +
             std::to_string(report->problems.size()) + " problems\n";
  // For example, 9 blocks with 2 problems prints two "<cid> <message>" lines, then "9 blocks
  // checked, 2 problems", and exits with kFsckProblems.
  run.exit_status = report->ok() ? kFsckClean : kFsckProblems;
  return run;
}

namespace {

// The check of a repository in PostgreSQL, with the URI's password masked wherever the
// output names it.
FsckCommandRun run_pg_fsck(std::string_view program, const std::string& uri) {
  auto target = parse_pg_target(uri);
  // An unparsable URI is shown as a fixed placeholder, so the raw text given is never echoed.
  const std::string shown = target ? target->masked : std::string("postgresql://...");
  // open_existing_stores needs this argument, but for a PostgreSQL URI it returns before setting
  // it, so it is not read here.
  std::optional<std::string> refusal;
  auto stores = open_existing_stores(uri, refusal);
  if (!stores) return fsck_command_output(program, shown, fail(std::move(stores).error()));
  return fsck_command_output(program, shown, fsck(*stores->blockstore, *stores->op_heads));
}

}  // namespace

FsckCommandRun run_fsck_command(std::string_view program, const std::string& target) {
  if (is_pg_uri(target)) return run_pg_fsck(program, target);
  const std::string& path = target;
  // Opening would create a missing file or give an empty one its tables; a check must not.
  if (auto refusal = existing_repository_refusal(path)) {
    FsckCommandRun run;
    run.exit_status = kFsckUnreadable;
    run.err = std::string(program) + ": " + path + ": not a repository file: " + *refusal + "\n";
    return run;
  }
  // The lambda lets VESK_TRY turn an open failure into a Result, which is then formatted like a
  // failed check. The stores live only until the check ends.
  auto check = [&]() -> Result<FsckReport> {
    VESK_TRY(stores, open_file_stores(path));
    return fsck(*stores.blockstore, *stores.op_heads);
  };
  return fsck_command_output(program, path, check());
}

}  // namespace vesk
