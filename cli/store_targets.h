// The stores a target names, for every front end that takes one (Repo.open, _fsck,
// _copy, vesk_fsck). A target is ":memory:" for a new in-memory repository, a
// "postgresql://" (or "postgres://") connection URI for a repository in PostgreSQL, or
// else the path of a repository file.
//
// Thread rules: pure core work; any thread (a Python caller may release the
// interpreter lock around it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk {

class PgOpHeadsStore;

// The target that names a new in-memory repository (it has no stores to open: the
// front end that accepts it makes the repository itself).
inline constexpr std::string_view kMemoryTarget = ":memory:";

enum class TargetKind { kMemory, kPostgres, kFile };

// What `target` names (see above).
TargetKind target_kind(std::string_view target);

// Whether `target` is a PostgreSQL URI rather than a file path.
bool is_pg_uri(std::string_view target);

struct TargetStores {
  std::shared_ptr<Blockstore> blockstore;
  std::shared_ptr<OpHeadsStore> op_heads;
  // Set for PostgreSQL (the same store as op_heads): it serialises initialisation.
  std::shared_ptr<PgOpHeadsStore> pg_heads;
};

// Opens the stores of `target` (a file path or a PostgreSQL URI; ":memory:" is a file
// path here), creating the file or the tables when absent.
[[nodiscard]] Result<TargetStores> open_target_stores(const std::string& target);

// Opens the stores of an existing repository only, creating and writing nothing. A file
// path that cannot hold one sets `refusal` to the reason ("no such file", "empty file",
// ...) and returns empty stores; a PostgreSQL schema without the tables fails with
// "store: io: postgres: no repository in schema ...".
[[nodiscard]] Result<TargetStores> open_existing_stores(const std::string& target,
                                                       std::optional<std::string>& refusal);

}  // namespace vesk
