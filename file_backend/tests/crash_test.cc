// Crash consistency of the repository file: a writer process killed with SIGKILL at
// arbitrary moments never leaves a file that fails to open, an operation that does not
// load, a dangling link, or a lost commit that the writer had seen returned.
//
// Each round forks a child that opens the file itself (an LMDB environment must not
// cross fork, and the file is exclusively locked, so the parent holds it open only
// while no child lives) and commits one node per transaction, reporting each returned
// commit on a pipe. The parent kills it after a seeded random delay, reaps it, and only
// then opens the file and checks it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "file_stores.h"
#include "temp_dir.h"
#include "vesk/objects/load.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

constexpr int kKills = 20;
constexpr int kCommitsPerChildCap = 5000;

// One record per returned commit: the node id, then the new operation's binary Cid
// (length-prefixed). Small enough for one atomic pipe write.
struct Report {
  StableId node;
  Cid op;
};

bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

// The child's whole life: never returns. Exits 0 after the cap (the parent kills it
// long before), 1 on any failure.
[[noreturn]] void run_writer(const std::filesystem::path& path, int out_fd) {
  auto stores = open_file_stores(path);
  if (!stores) _exit(1);
  auto repo = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
  if (!repo) _exit(1);
  for (int i = 0; i < kCommitsPerChildCap; ++i) {
    Node node;
    node.id = StableId::generate();
    node.ntype = "Memory";
    node.props.emplace("i", Value::integer(i));
    Transaction tx(*repo);
    if (!tx.add_node(node)) _exit(1);
    CommitOptions options;
    options.author = "crash";
    options.message = "one node";
    auto next = std::move(tx).commit(options);
    if (!next) _exit(1);
    repo = std::move(next);
    std::vector<uint8_t> record(node.id.bytes.begin(), node.id.bytes.end());
    std::string op = repo->op_id().to_binary();
    record.push_back(uint8_t(op.size()));
    record.insert(record.end(), op.begin(), op.end());
    if (!write_all(out_fd, record.data(), record.size())) _exit(1);
  }
  _exit(0);
}

// Appends what one read returns (blocking until the writer writes or dies); false at
// end of file.
bool read_some(int fd, std::vector<uint8_t>& all) {
  std::array<uint8_t, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    return true;
  }
}

// Reads every record until end of file, after the bytes already read; a torn last
// record (the child was killed mid-write) is impossible for writes this small, and is
// reported as a failure.
std::vector<Report> read_reports(int fd, std::vector<uint8_t> all) {
  while (read_some(fd, all)) {
  }
  std::vector<Report> out;
  size_t at = 0;
  while (at < all.size()) {
    EXPECT_GE(all.size() - at, 17u) << "torn report";
    if (all.size() - at < 17) break;
    auto id = StableId::from_bytes(ByteView(all.data() + at, 16));
    size_t len = all[at + 16];
    EXPECT_GE(all.size() - at - 17, len) << "torn report";
    if (all.size() - at - 17 < len) break;
    auto cid = Cid::from_binary(ByteView(all.data() + at + 17, len));
    EXPECT_TRUE(id.has_value() && cid.has_value());
    if (!id || !cid) break;
    out.push_back({*id, *cid});
    at += 17 + len;
  }
  return out;
}

// Every operation reachable from the head loads with its view and the view's head
// commits; returns the operation ids seen.
std::unordered_set<Cid, CidHash> check_operations(const ReadonlyRepo& repo) {
  std::unordered_set<Cid, CidHash> seen{repo.op_id()};
  std::vector<Cid> stack{repo.op_id()};
  const Blockstore& store = *repo.blockstore();
  while (!stack.empty()) {
    Cid id = stack.back();
    stack.pop_back();
    auto op = load_operation(store, id);
    EXPECT_TRUE(op.has_value()) << id.to_text() << ": " << op.error().text();
    if (!op) continue;
    auto view = load_view(store, op->view);
    EXPECT_TRUE(view.has_value()) << op->view.to_text() << ": " << view.error().text();
    if (view) {
      for (const Cid& head : view->heads) {
        auto commit = load_commit(store, head);
        EXPECT_TRUE(commit.has_value()) << head.to_text() << ": " << commit.error().text();
      }
    }
    for (const Cid& parent : op->parents) {
      if (seen.insert(parent).second) stack.push_back(parent);
    }
  }
  return seen;
}

TEST(CrashConsistency, KilledWriterLosesNoReturnedCommit) {
  testing::TempDir dir;
  auto path = dir.path() / "repo.vesk";
  {
    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores.has_value()) << stores.error().text();
    ASSERT_TRUE(ReadonlyRepo::init(stores->blockstore, stores->op_heads).has_value());
  }

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delay_ms(1, 40);
  std::vector<Report> returned;
  int survived = 0;
  int lost = 0;
  for (int kill_round = 0; kill_round < kKills; ++kill_round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(path, fds[1]);
    }
    ::close(fds[1]);
    // The kill comes a random while after the writer's first commit returned, so that
    // it lands among commits rather than while the writer is still opening the file.
    std::vector<uint8_t> first;
    read_some(fds[0], first);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exiting on its own means the writer failed (or ran out of work: raise the cap).
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with status " << WEXITSTATUS(status);
    auto reports = read_reports(fds[0], std::move(first));
    ::close(fds[0]);
    returned.insert(returned.end(), reports.begin(), reports.end());

    auto stores = open_file_stores(path);
    ASSERT_TRUE(stores.has_value()) << "round " << kill_round << ": " << stores.error().text();
    auto repo = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
    ASSERT_TRUE(repo.has_value()) << "round " << kill_round << ": " << repo.error().text();
    auto heads = stores->op_heads->heads();
    ASSERT_TRUE(heads.has_value());
    EXPECT_EQ(heads->size(), 1u);

    auto ops = check_operations(*repo);
    BlockWalk walk(repo->blockstore(), repo->op_id());
    size_t blocks = 0;
    while (auto item = walk.next()) {
      ASSERT_TRUE(item->has_value()) << "round " << kill_round << ": " << item->error().text();
      ++blocks;
    }
    EXPECT_GT(blocks, 0u);

    int lost_now = 0;
    for (const Report& r : returned) {
      auto node = repo->get_node(r.node);
      bool found = node.has_value() && node->has_value();
      if (!found || !ops.contains(r.op)) ++lost_now;
    }
    EXPECT_EQ(lost_now, 0) << "round " << kill_round;
    lost += lost_now;
    if (!HasFatalFailure() && lost_now == 0) ++survived;
  }
  // Some commits must have returned, or the test checked nothing.
  EXPECT_GT(returned.size(), 0u);
  std::cout << "crash consistency: " << survived << " of " << kKills << " kills survived, "
            << returned.size() << " returned commits, " << lost << " lost\n";
  RecordProperty("kills_survived", survived);
  RecordProperty("commits_lost", lost);
  RecordProperty("commits_returned", int(returned.size()));
}

}  // namespace
}  // namespace vesk
