// vesk_fork_heads: leaves two forked operation heads in a repository file, the state
// that concurrent writers produce, so that tests can check that the next open merges
// them.
//
// Usage:
//   vesk_fork_heads REPO_FILE NTYPE_A SUMMARY_A NTYPE_B SUMMARY_B
//
// Opens the repository file (creating and initialising it when it holds no operation
// head; merging its heads first when it already has several), then starts two core
// transactions from that same handle. The first adds one node of type NTYPE_A with
// summary SUMMARY_A, the second one of type NTYPE_B with summary SUMMARY_B; each commits
// (author "vesk_fork_heads", message "fork a" / "fork b"). Both start from the same
// operation, so the file is left with two operation heads.
//
// Prints the two new node ids (canonical UUID text), one per line, A's first. Exits 0
// on success, 2 on a usage error, 1 with the error text on standard error otherwise.
// The file must not be open elsewhere (a repository file is exclusively locked).
#include <cstdio>
#include <string>

#include "file_stores.h"
#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"

namespace {

using vesk::Result;

Result<vesk::ReadonlyRepo> open_or_init(const vesk::FileStores& stores) {
  auto opened = vesk::ReadonlyRepo::open(stores.blockstore, stores.op_heads);
  if (opened || !opened.error().is(vesk::RepoCode::kNotInitialized)) return opened;
  return vesk::ReadonlyRepo::init(stores.blockstore, stores.op_heads);
}

// Commits one node of `ntype` / `summary` on `base`; returns the node's id.
Result<vesk::StableId> fork(const vesk::ReadonlyRepo& base, const char* ntype,
                            const char* summary, const char* message) {
  vesk::Node node;
  node.id = vesk::StableId::generate();
  node.ntype = ntype;
  node.summary = std::string(summary);
  vesk::Transaction tx(base);
  VESK_CHECK(tx.add_node(node));
  vesk::CommitOptions options;
  options.author = "vesk_fork_heads";
  options.message = message;
  VESK_CHECK(std::move(tx).commit(options));
  return node.id;
}

Result<std::pair<vesk::StableId, vesk::StableId>> run(char** argv) {
  VESK_TRY(stores, vesk::open_file_stores(argv[1]));
  VESK_TRY(base, open_or_init(stores));
  VESK_TRY(a, fork(base, argv[2], argv[3], "fork a"));
  VESK_TRY(b, fork(base, argv[4], argv[5], "fork b"));
  return std::pair{a, b};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s REPO_FILE NTYPE_A SUMMARY_A NTYPE_B SUMMARY_B\n",
                 argc > 0 ? argv[0] : "vesk_fork_heads");
    return 2;
  }
  auto ids = run(argv);
  if (!ids) {
    std::fprintf(stderr, "vesk_fork_heads: %s\n", ids.error().text().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", ids->first.to_text().c_str(), ids->second.to_text().c_str());
  return 0;
}
