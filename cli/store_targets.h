// The stores a target names, for every entry point that takes one (Repo.open, _fsck,
// _copy): a "postgresql://" (or "postgres://") connection URI, or a repository file path.
//
// Thread rules: pure core work; may run without the interpreter lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"
#include "vesk/codec/error.h"

namespace vesk {
class PgOpHeadsStore;
}

namespace vesk::py {

struct TargetStores {
  std::shared_ptr<Blockstore> blockstore;
  std::shared_ptr<OpHeadsStore> op_heads;
  // Set for PostgreSQL (the same store as op_heads): it serialises initialisation.
  std::shared_ptr<PgOpHeadsStore> pg_heads;
};

// Whether `target` is a PostgreSQL URI rather than a file path.
bool is_pg_uri(const std::string& target);

// Opens the stores of `target`, creating the file or the tables when absent.
[[nodiscard]] Result<TargetStores> open_target_stores(const std::string& target);

// Opens the stores of an existing repository only, creating and writing nothing. A file
// path that cannot hold one sets `refusal` to the reason ("no such file", "empty file",
// ...) and returns empty stores; a PostgreSQL schema without the tables fails with
// "store: io: postgres: no repository in schema ...".
[[nodiscard]] Result<TargetStores> open_existing_stores(const std::string& target,
                                                       std::optional<std::string>& refusal);

}  // namespace vesk::py
