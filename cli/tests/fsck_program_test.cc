// The fsck command: the vesk_fsck program's exit status and the Cids it prints on
// repository files and PostgreSQL repositories, and the texts of the front end it
// shares with the Python package.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_stores.h"
#include "fsck_command.h"
#include "pg_stores.h"
#include "pg_test_server.h"
#include "temp_dir.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"

namespace vesk {
namespace {

// status is the exit code, or -1 when popen fails or the program did not exit normally. out holds
// standard output and standard error together.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs vesk_fsck on `target` (a file path or a PostgreSQL URI).
ProgramRun run_fsck(const std::string& target) {
  // The quotes keep each path as one shell argument. "2>&1" sends standard error into the pipe, so
  // refusal messages land in out.
  std::string command = std::string("'") + VESK_FSCK_PROGRAM + "' '" + target + "' 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A repository with two commits in `blockstore` and `op_heads`; returns the Cid of one
// node block.
Cid make_repository(std::shared_ptr<Blockstore> blockstore,
                    std::shared_ptr<OpHeadsStore> op_heads) {
  // Each pass commits one node on the latest handle and replaces repo with the result, so the
  // second commit builds on the first.
  auto repo = ReadonlyRepo::init(std::move(blockstore), std::move(op_heads));
  EXPECT_TRUE(repo.has_value());
  Cid first;
  for (int i = 0; i < 2; ++i) {
    Node n;
    n.id = StableId::generate();
    n.ntype = "Memory";
    n.props.emplace("i", Value::integer(i));
    Transaction tx(*repo);
    auto cid = tx.add_node(n);
    EXPECT_TRUE(cid.has_value());
    // Only the first node's Cid is kept; the tests damage and then delete that block.
    if (i == 0) first = *cid;
    CommitOptions o;
    o.author = "a";
    repo = std::move(tx).commit(o);
    EXPECT_TRUE(repo.has_value());
  }
  return first;
}

// A repository file with two commits; returns the Cid of one node block.
Cid make_repository(const std::filesystem::path& path) {
  auto stores = open_file_stores(path);
  EXPECT_TRUE(stores.has_value());
  // On an open failure the EXPECT has already recorded the error; an empty Cid is returned instead
  // of dereferencing absent stores.
  if (!stores) return Cid();
  return make_repository(stores->blockstore, stores->op_heads);
}

TEST(FsckProgram, ExitStatusAndDamagedCids) {
  testing::TempDir dir;
  auto path = dir.path() / "repo.vesk";
  // Everything make_repository opened is released when it returns. The file must not be open here,
  // because the header treats a file open elsewhere as unreadable.
  Cid node = make_repository(path);

  ProgramRun healthy = run_fsck(path);
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  EXPECT_NE(healthy.out.find(" blocks checked, 0 problems"), std::string::npos) << healthy.out;

  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores.has_value());
    // The braces close the stores before the next run. One byte is written under the node's Cid
    // without verification, so that block neither hashes to its Cid nor decodes, and both lines
    // name the same Cid.
    ASSERT_TRUE(stores->blockstore->put_trusted(node, Bytes(std::string("\xff"))).has_value());
  }
  ProgramRun damaged = run_fsck(path);
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_NE(damaged.out.find(node.to_text() + " hash mismatch"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find(node.to_text() + " undecodable"), std::string::npos) << damaged.out;

  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores.has_value());
    // The deleted block is still linked from the repository, so it is reported as missing along
    // with what links to it.
    ASSERT_TRUE(stores->blockstore->delete_block(node).has_value());
  }
  ProgramRun missing = run_fsck(path);
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_NE(missing.out.find(node.to_text() + " missing block, linked from "), std::string::npos)
      << missing.out;
}

TEST(FsckProgram, PostgresUriIsCheckedLikeAFile) {
  auto server = testing::pg_server_uri();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  const std::string uri = testing::fresh_repo_uri(*server);
  // These stores stay open through the runs below, unlike the file case, and the program is
  // expected to open the same schema meanwhile.
  auto stores = open_pg_stores(uri);
  ASSERT_TRUE(stores.has_value()) << stores.error().text();
  Cid node = make_repository(stores->blockstore, stores->op_heads);

  ProgramRun healthy = run_fsck(uri);
  EXPECT_EQ(healthy.status, kFsckClean) << healthy.out;
  EXPECT_NE(healthy.out.find(" blocks checked, 0 problems"), std::string::npos) << healthy.out;

  // The deletion through the still-open store must be visible to the next separate run.
  ASSERT_TRUE(stores->blockstore->delete_block(node).has_value());
  ProgramRun missing = run_fsck(uri);
  EXPECT_EQ(missing.status, kFsckProblems) << missing.out;
  EXPECT_NE(missing.out.find(node.to_text() + " missing block, linked from "), std::string::npos)
      << missing.out;

  // A schema without a repository is not checkable, and the check creates nothing there.
  const std::string empty = testing::fresh_repo_uri(*server);
  ProgramRun absent = run_fsck(empty);
  EXPECT_EQ(absent.status, kFsckUnreadable) << absent.out;
  // Matching at position 0 shows the output begins with the program's error line.
  EXPECT_EQ(absent.out.rfind("vesk_fsck: ", 0), 0u) << absent.out;
  EXPECT_NE(absent.out.find("no repository in schema"), std::string::npos) << absent.out;
  // A second run still finds no repository, so the first run created no tables.
  EXPECT_EQ(run_fsck(empty).status, kFsckUnreadable);
}

TEST(FsckCommand, OutputAndExitStatus) {
  const Cid a = Cid::of_block(as_bytes("a"));
  const Cid b = Cid::of_block(as_bytes("b"));
  FsckReport clean;
  clean.blocks_checked = 7;
  FsckReport damaged;
  damaged.blocks_checked = 9;
  // Problems print in vector order, and the expected text below joins them in that order with the
  // summary last.
  damaged.problems = {{a, "missing block"}, {b, "hash mismatch: bytes hash to " + a.to_text()}};
  struct Case {
    const char* name;
    Result<FsckReport> report;
    int status;
    std::string out, err;
  } cases[] = {
      {"clean", clean, kFsckClean, "7 blocks checked, 0 problems\n", ""},
      {"problems", damaged, kFsckProblems,
       a.to_text() + " missing block\n" + b.to_text() + " hash mismatch: bytes hash to " +
           a.to_text() + "\n9 blocks checked, 2 problems\n",
       ""},
      {"unreadable", fail(Error::io("lmdb: boom")), kFsckUnreadable, "",
       "prog: /x/repo.vesk: store: io: lmdb: boom\n"},
  };
  // Each case is formatted directly, without opening any store.
  for (const auto& c : cases) {
    FsckCommandRun run = fsck_command_output("prog", "/x/repo.vesk", c.report);
    EXPECT_EQ(run.exit_status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

TEST(FsckCommand, RefusesWhatIsNotARepositoryFileWithoutCreatingIt) {
  testing::TempDir dir;
  auto absent = dir.path() / "absent.vesk";
  // This runs in-process, so the exact standard error text can be compared.
  FsckCommandRun run = run_fsck_command("prog", absent.string());
  EXPECT_EQ(run.exit_status, kFsckUnreadable);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "prog: " + absent.string() + ": not a repository file: no such file\n");
  // The refusal check ran before any open, so nothing was created.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(FsckProgram, AbsentFileIsAnErrorAndIsNotCreated) {
  testing::TempDir dir;
  auto path = dir.path() / "absent.vesk";
  ProgramRun run = run_fsck(path);
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FsckProgram, EmptyFileIsAnErrorAndStaysEmpty) {
  testing::TempDir dir;
  auto path = dir.path() / "empty.vesk";
  { std::ofstream touch(path); }
  // An empty file is refused instead of being given tables; the size check shows nothing was
  // written.
  ProgramRun run = run_fsck(path);
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace vesk
