// The shared store behaviour, run against PostgreSQL (each test in a fresh schema).
#include "store/store_behaviour_suite.h"

#include "pg_stores.h"
#include "pg_test_server.h"

namespace vesk {
namespace {

Result<OpenedStores> open_pg(std::string* skip) {
  auto server = testing::pg_server_uri();
  if (!server) {
    *skip = testing::kNoServer;
    return OpenedStores{};
  }
  VESK_TRY(stores, open_pg_stores(testing::fresh_repo_uri(*server)));
  return OpenedStores{stores.blockstore, stores.op_heads, nullptr};
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreBehaviour,
                         ::testing::Values(StoreKind{"Postgres", open_pg, "PgBlockstore { .. }",
                                                     "PgOpHeadsStore { .. }"}),
                         store_kind_name);

}  // namespace
}  // namespace vesk
