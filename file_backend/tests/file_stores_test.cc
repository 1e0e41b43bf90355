// What only the repository file does: where it is created, its exclusive lock,
// persistence across opens, its failure messages, map growth and batched commits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_database.h"
#include "file_stores.h"
#include "temp_dir.h"
#include "vesk/store/memory_blockstore.h"

// The process environment is copied by `open_in_child`, which appends the child path variable to
// that copy.
extern char** environ;

namespace vesk {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// 1 << 30 bytes, used only as the map size for the direct `FileDatabase::open` in
// HeadsFailOnAKeyThatIsNotACid.
constexpr size_t kMapSize = size_t(1) << 30;
// When this variable is set, OpenInChild runs; when it is absent, OpenInChild skips, so a normal
// test run passes over it.
constexpr char kChildPathVar[] = "FILE_STORES_TEST_CHILD_PATH";
// These three exit codes are kept apart from 127 (failed `execve`) and from -1 (`open_in_child`
// could not fork, wait or get a normal exit), so the parent can tell which outcome the child
// reached.
constexpr int kChildLocked = 10;
constexpr int kChildOpened = 11;
constexpr int kChildOtherError = 12;

Bytes bytes_of(std::string s) { return Bytes(std::move(s)); }

// Both tables exist in the file at `path` (which must not be open).
bool has_both_tables(const fs::path& path) {
  // Any nonzero code from creating, configuring or opening the environment makes the check return
  // false instead of failing the test.
  LmdbEnv env;
  if (env.create() || env.set_max_tables(2) || env.open(path.c_str(), MDB_RDONLY, 0644)) return false;
  LmdbTxn txn;
  if (txn.begin(env, LmdbTxn::Mode::kRead)) return false;
  MDB_dbi dbi;
  return txn.open_table(kObjectsTable, false, &dbi) == MDB_SUCCESS &&
         txn.open_table(kOpHeadsTable, false, &dbi) == MDB_SUCCESS;
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Directories get a trailing "/", so a set comparison tells a created directory apart from a
    // file of the same name.
    names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  return names;
}

TEST(FileStores, OpenCreatesMissingParentDirectoriesAndBothTables) {
  TempDir dir;
  const fs::path path = dir.path() / "dir" / "sub" / "repo.db";
  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores) << stores.error().text();
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  // The tables are checked only after the scope has released the stores, because `has_both_tables`
  // needs the file to be closed.
  EXPECT_TRUE(has_both_tables(path));
}

TEST(FileStores, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // The working directory changes so that "repo.db" resolves inside the temp dir, and it is
  // restored before the listing is checked. The expected set holds the file and its "-lock"
  // companion only, so no directory was made.
  fs::current_path(dir.path());
  {
    auto stores = open_file_stores("repo.db");
    EXPECT_TRUE(stores) << stores.error().text();
  }
  fs::current_path(previous);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"repo.db", "repo.db-lock"}));
}

TEST(FileStores, SecondOpenFailsUntilBothStoresAreReleased) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  auto first = open_file_stores(path);
  ASSERT_TRUE(first) << first.error().text();

  // Another spelling of the same file is still the same file.
  for (const fs::path& again : {path, dir.path() / "." / "repo.db"}) {
    auto second = open_file_stores(again);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(StoreCode::kIo));
    EXPECT_EQ(second.error().message(),
              "io: lmdb: repository file is already open (in this or another process)");
  }

  // Both stores hold the one file. With only the blockstore dropped, a new open still fails; it
  // succeeds once `op_heads` is released too.
  first->blockstore.reset();  // the op-heads store still holds the file
  EXPECT_FALSE(open_file_stores(path));
  first->op_heads.reset();
  EXPECT_TRUE(open_file_stores(path));
}

// The lock is per open file description, so it also excludes this very process.
TEST(FileStores, FileLockExcludesOtherDescriptionsOfTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  auto stores = open_file_stores(path);
  ASSERT_TRUE(stores);
  // A fresh description of the same file cannot take the exclusive lock while the stores are open
  // (EWOULDBLOCK). After `*stores = {}`, the same descriptor can.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  *stores = {};  // release both stores
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Runs this test binary's OpenInChild helper on `path` in a new process and returns
// its exit status.
int open_in_child(const fs::path& path) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChildPathVar) + "=" + path.string());
  std::vector<char*> envp;
  // `envp` points into the buffers of `env_strings`, which is fully built first and not resized
  // afterwards, so those pointers stay valid through `execve`.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "file_backend_tests";
  std::string filter = "--gtest_filter=FileStoresChild.OpenInChild";
  char* argv[] = {arg0.data(), filter.data(), nullptr};

  pid_t pid = ::fork();
  // The child re-executes this same binary, filtered to OpenInChild. If `execve` fails,
  // `_exit(127)` ends the child without running the parent's destructors or exit handlers.
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, or a child that ended by a signal. Otherwise the
  // child's exit code is returned.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileStores, OtherProcessCannotOpenWhileHeld) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  auto stores = open_file_stores(path);
  ASSERT_TRUE(stores);
  // While this process holds the file, the child must report the lock. Once both stores are
  // released, the same child must open the file.
  EXPECT_EQ(open_in_child(path), kChildLocked);
  *stores = {};  // release both stores
  EXPECT_EQ(open_in_child(path), kChildOpened);
}

// Helper process of OtherProcessCannotOpenWhileHeld; skipped when run on its own.
TEST(FileStoresChild, OpenInChild) {
  const char* path = std::getenv(kChildPathVar);
  if (path == nullptr) GTEST_SKIP() << "runs only as a child of OtherProcessCannotOpenWhileHeld";
  int code;
  {
    // The stores live in an inner scope, so they are closed before `std::_Exit`, which ends the
    // process at once with `code` and skips gtest's own exit path.
    auto stores = open_file_stores(path);
    code = stores ? kChildOpened
           : stores.error().message().starts_with("io: lmdb: repository file is already open")
               ? kChildLocked
               : kChildOtherError;
  }
  std::_Exit(code);
}

// A read-only open reads what a writer left, writes nothing, and still refuses a file
// this process already holds (the engine must not have it open twice).
TEST(FileStores, ReadOnlyOpenReadsAndRefusesWrites) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  const Bytes block = bytes_of("written before");
  const Cid cid = Cid::of_block(block.view());
  FileStoreOptions read_only;
  read_only.read_only = true;
  {
    auto writer = open_file_stores(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->blockstore->put_trusted(cid, block));
    ASSERT_TRUE(writer->op_heads->update(cid, {}));
    // A read-only open is refused while this process's writer holds the file, just as a writable
    // open is.
    auto refused = open_file_stores(path, read_only);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("io: lmdb: repository file is already open"));
  }
  auto stores = open_file_stores(path, read_only);
  ASSERT_TRUE(stores) << stores.error().text();
  EXPECT_EQ(**stores->blockstore->get(cid), block);
  EXPECT_EQ(*stores->op_heads->heads(), std::vector<Cid>{cid});
  const Bytes other = bytes_of("never written");
  auto put = stores->blockstore->put_trusted(Cid::of_block(other.view()), other);
  ASSERT_FALSE(put);
  // On a read-only open, a block write fails with an error that mentions "read-only", and a head
  // move fails as well.
  EXPECT_NE(put.error().text().find("read-only"), std::string::npos);
  const std::vector<Cid> old_heads{cid};
  EXPECT_FALSE(stores->op_heads->update(Cid::of_block(other.view()), old_heads));
}

TEST(FileStores, ReadOnlyOpenOfAMissingFileCreatesNothing) {
  TempDir dir;
  FileStoreOptions read_only;
  read_only.read_only = true;
  EXPECT_FALSE(open_file_stores(dir.path() / "absent.db", read_only));
  // The failed read-only open leaves the directory empty: no database file and no lock file.
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST(FileStores, BlocksAndHeadsSurviveReopening) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  const Bytes block = bytes_of("persistent block");
  const Cid cid = Cid::of_block(block.view());
  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores);
    ASSERT_TRUE(stores->blockstore->put_trusted(cid, block));
    ASSERT_TRUE(stores->op_heads->update(cid, {}));
  }
  auto stores = open_file_stores(path);
  ASSERT_TRUE(stores) << stores.error().text();
  auto got = stores->blockstore->get(cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, block);
  EXPECT_EQ(*stores->op_heads->heads(), std::vector<Cid>{cid});
}

TEST(FileStores, HeadsFailOnAKeyThatIsNotACid) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  const Cid good = Cid::of_block(as_bytes("op"));
  {
    // The heads table is written directly through `FileDatabase`, bypassing the stores' checks, so
    // one valid key and one key that does not parse as a Cid sit side by side. `heads()` must then
    // fail as a whole.
    auto db = FileDatabase::open(path, kMapSize);
    ASSERT_TRUE(db);
    const std::string good_key = good.to_binary();
    ASSERT_TRUE((*db)->write([&](LmdbTxn& txn) {
      int rc = txn.put((*db)->op_heads(), as_bytes(good_key), {});
      // The second put runs only if the first returned 0, and the first nonzero code is what
      // `write` receives.
      return rc ? rc : txn.put((*db)->op_heads(), as_bytes("not a cid"), {});
    }));
  }
  auto stores = open_file_stores(path);
  ASSERT_TRUE(stores);
  auto heads = stores->op_heads->heads();
  ASSERT_FALSE(heads);
  EXPECT_TRUE(heads.error().is(StoreCode::kIo));
  EXPECT_TRUE(heads.error().message().starts_with("io: parse op-head key: cid: "))
      << heads.error().message();
}

TEST(FileStores, MapGrowsPastItsInitialSize) {
  TempDir dir;
  const fs::path path = dir.path() / "repo.db";
  constexpr size_t kInitial = 64 * 1024;
  std::vector<std::pair<Cid, Bytes>> blocks;
  for (int i = 0; i < 64; ++i) {
    // 64 blocks of 16 KiB each hold 64 × 16384 = 1,048,576 bytes = 16 × 64 KiB, which is already
    // past 16 times the initial map. The letter cycle plus the index suffix keeps all 64 contents,
    // and so their Cids, distinct.
    Bytes b = bytes_of(std::string(16 * 1024, char('a' + i % 26)) + std::to_string(i));
    blocks.emplace_back(Cid::of_block(b.view()), b);
  }
  {
    auto stores = open_file_stores(path, {.initial_map_size = kInitial});
    ASSERT_TRUE(stores) << stores.error().text();
    // Half one by one, half in one batch: both paths must grow the map.
    for (size_t i = 0; i < 32; ++i) {
      ASSERT_TRUE(stores->blockstore->put(blocks[i].first, blocks[i].second)) << i;
    }
    auto rest = std::span(blocks).subspan(32);
    auto batch = stores->blockstore->put_many_trusted(rest);
    ASSERT_TRUE(batch) << batch.error().text();
  }
  auto db = FileDatabase::open(path, kInitial);
  ASSERT_TRUE(db);
  // Although the file is reopened asking for only `kInitial`, the reported map size must exceed 16
  // × `kInitial`, since the stored data alone fills that much.
  EXPECT_GT((*db)->map_size(), 16 * kInitial);
  FileBlockstore reopened(*db);
  for (const auto& [cid, bytes] : blocks) {
    auto got = reopened.get(cid);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, bytes);
  }
}

TEST(FileStores, EachWriteIsOneDurableCommit) {
  TempDir dir;
  auto stores = open_file_stores(dir.path() / "repo.db");
  ASSERT_TRUE(stores);
  FileBlockstore& blocks = *stores->blockstore;
  auto commits_after = [&](auto&& write) {
    const uint64_t before = blocks.durable_commits();
    write();
    return blocks.durable_commits() - before;
  };
  std::vector<std::pair<Cid, Bytes>> batch;
  for (std::string s : {"x", "y", "z"}) batch.emplace_back(Cid::of_block(as_bytes(s)), bytes_of(s));

  EXPECT_EQ(commits_after([&] { ASSERT_TRUE(blocks.put_many_trusted(batch)); }), 1u);
  // An empty batch makes no commit at all.
  EXPECT_EQ(commits_after([&] { ASSERT_TRUE(blocks.put_many_trusted({})); }), 0u);
  EXPECT_EQ(commits_after([&] { ASSERT_TRUE(blocks.put(batch[0].first, batch[0].second)); }), 1u);
  // The bytes of "y" do not match the Cid of "x", so this put fails and commits nothing.
  EXPECT_EQ(commits_after([&] { ASSERT_FALSE(blocks.put(batch[0].first, batch[1].second)); }), 0u);
  EXPECT_EQ(commits_after([&] { ASSERT_TRUE(blocks.delete_block(batch[2].first)); }), 1u);
  const Cid old_heads[] = {batch[0].first, batch[1].first};
  EXPECT_EQ(commits_after([&] { ASSERT_TRUE(stores->op_heads->update(batch[2].first, old_heads)); }),
            1u);
  // Both stores show the same count, so blocks and heads on one file share a single commit
  // counter.
  EXPECT_EQ(stores->op_heads->durable_commits(), blocks.durable_commits());
  EXPECT_TRUE(*blocks.has(batch[1].first));
  // "y" is still present from the batch, while "z" is gone after `delete_block`.
  EXPECT_FALSE(*blocks.has(batch[2].first));
}

TEST(FileStores, BlocksAndHeadMoveJoinOnlyOnTheSameFile) {
  TempDir dir;
  auto stores = open_file_stores(dir.path() / "repo.db");
  auto other = open_file_stores(dir.path() / "other.db");
  ASSERT_TRUE(stores && other);
  auto memory = std::make_shared<MemoryBlockstore>();
  FileOpHeadsStore& heads = *stores->op_heads;
  struct Case {
    std::string name;
    Blockstore* blocks;
    uint64_t writes_on_repo;   // durable commits on repo.db
    uint64_t writes_on_other;  // durable commits on other.db
  } cases[] = {
      {"same file", stores->blockstore.get(), 1, 0},
      {"another file", other->blockstore.get(), 1, 1},
      {"memory", memory.get(), 1, 0},
  };
  // Each case passes the previous case's new head as its old heads, starting from none, so every
  // update replaces exactly one head.
  std::vector<Cid> old_heads;
  for (const auto& c : cases) {
    std::vector<std::pair<Cid, Bytes>> batch;
    for (std::string s : {c.name + " a", c.name + " b"})
      batch.emplace_back(Cid::of_block(as_bytes(s)), bytes_of(s));
    const Cid new_head = Cid::of_block(as_bytes(c.name + " head"));
    const uint64_t repo_before = heads.durable_commits();
    const uint64_t other_before = other->blockstore->durable_commits();
    ASSERT_TRUE(heads.update_with_blocks(*c.blocks, batch, new_head, old_heads)) << c.name;
    EXPECT_EQ(heads.durable_commits() - repo_before, c.writes_on_repo) << c.name;
    EXPECT_EQ(other->blockstore->durable_commits() - other_before, c.writes_on_other) << c.name;
    EXPECT_EQ(*heads.heads(), std::vector<Cid>{new_head}) << c.name;
    for (const auto& [cid, bytes] : batch) {
      EXPECT_TRUE(*c.blocks->has(cid)) << c.name;
      // The repo's own blockstore gains these blocks only in the same-file case; in the other
      // cases they land only in `c.blocks`.
      EXPECT_EQ(*stores->blockstore->has(cid), c.blocks == stores->blockstore.get()) << c.name;
    }
    old_heads = {new_head};
  }
}

TEST(FileStores, OpenFailuresAreIoErrorsWithTheirCause) {
  TempDir dir;
  // The fixtures are a regular file used as a parent directory, 10000 bytes that do not form a
  // database, a directory, a FIFO, and (below) a name built with an explicit length of 8 so it
  // keeps its embedded NUL.
  std::ofstream(dir.path() / "plain") << "a regular file";
  std::ofstream(dir.path() / "garbage.db") << std::string(10000, 'g');
  fs::create_directory(dir.path() / "a_dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message_prefix;
  };
  const Case cases[] = {
      {dir.path() / "plain" / "repo.db", "io: create parent dir: "},
      {dir.path() / "a_dir", "io: lmdb: Is a directory"},
      {dir.path() / "garbage.db", "io: lmdb: MDB_INVALID"},
      {dir.path() / "fifo", "io: lmdb: not a regular file"},
      {dir.path() / std::string("nul\0byte", 8), "io: lmdb: path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto stores = open_file_stores(c.path);
    ASSERT_FALSE(stores);
    EXPECT_TRUE(stores.error().is(StoreCode::kIo));
    // Each failure must be `kIo`, and its message must start with the prefix that names its cause.
    EXPECT_TRUE(stores.error().message().starts_with(c.message_prefix)) << stores.error().message();
  }
}

}  // namespace
}  // namespace vesk
