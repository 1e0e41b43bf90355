// The shared store behaviour, run against the memory stores and the file stores.
#include "store/store_behaviour_suite.h"

#include "file_stores.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"
#include "temp_dir.h"

namespace vesk {
namespace {

// The memory kind needs nothing kept alive beside its stores, so the third member is null and the
// string argument is ignored.
Result<OpenedStores> open_memory(std::string*) {
  return OpenedStores{std::make_shared<MemoryBlockstore>(), std::make_shared<MemoryOpHeadsStore>(),
                      nullptr};
}

// Each call makes its own temporary directory and shares it into the result, so the directory
// holding repo.db is not removed while that result still holds it.
Result<OpenedStores> open_file(std::string*) {
  auto dir = std::make_shared<testing::TempDir>();
  // When opening fails, VESK_TRY returns the error and the last reference to dir goes, so
  // TempDir's destructor deletes the directory.
  VESK_TRY(stores, open_file_stores(dir->path() / "repo.db"));
  return OpenedStores{stores.blockstore, stores.op_heads, dir};
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreBehaviour,
    ::testing::Values(StoreKind{"Memory", open_memory, "MemoryBlockstore { n_blocks: 0 }",
                                "MemoryOpHeadsStore { n_heads: 0 }"},
                      StoreKind{"File", open_file, "FileBlockstore { .. }", "FileOpHeadsStore { .. }"}),
    store_kind_name);

}  // namespace
}  // namespace vesk
