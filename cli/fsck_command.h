// The fsck command line, shared by the vesk_fsck program and `python -m pyvesk fsck`:
// one place decides what the check of a repository prints and how it exits.
//
// The check opens the repository its target names (store_targets.h): a repository file
// (which must already be one: it is never created or initialised, and must not be open
// elsewhere, a repository file being exclusively locked) or a "postgresql://" URI (whose
// schema must already hold one; nothing is created). It walks every block reachable
// from the operation heads and checks each one (repo/fsck.h). Standard output gets one
// line per problem, "<cid> <message>", then "<N> blocks checked, <M> problems". When
// the repository cannot be checked, standard output stays empty and standard error gets
// one line "<program>: <target>: <reason>", a URI shown with its password masked.
#pragma once

#include <string>
#include <string_view>

#include "vesk/codec/error.h"
#include "vesk/repo/fsck.h"

namespace vesk {

// Exit statuses of the command.
inline constexpr int kFsckClean = 0;       // no problem
inline constexpr int kFsckProblems = 1;    // at least one problem
inline constexpr int kFsckUsage = 2;       // wrong command line (reported by each front)
inline constexpr int kFsckUnreadable = 3;  // absent, not a repository file, open
                                           // elsewhere, no repository in the
                                           // schema, or its heads unreadable

// What one run prints and how it exits.
struct FsckCommandRun {
  int exit_status = kFsckClean;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the check of the repository `target` names. Any thread; takes no interpreter
// lock (a Python caller releases it around the call).
FsckCommandRun run_fsck_command(std::string_view program, const std::string& target);

// The output for the result of a check that has run (or failed to open its target):
// for a front that opens its target another way.
FsckCommandRun fsck_command_output(std::string_view program, std::string_view path,
                                   const Result<FsckReport>& report);

}  // namespace vesk
