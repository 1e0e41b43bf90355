/*
 * Maps a target string to the stores that hold its repository. target_kind and is_pg_uri classify
 * the target. open_target_stores opens and creates what is absent; open_existing_stores creates
 * nothing and first checks a file path for a refusal. For PostgreSQL the same op-heads store fills
 * both op_heads and pg_heads; for files pg_heads stays null.
 */
#include "store_targets.h"

#include "file_stores.h"
#include "pg_stores.h"
#include "pg_target.h"

namespace vesk {
namespace {

Result<TargetStores> open_pg(const std::string& uri, bool create) {
  PgStoreOptions options;
  options.create = create;
  VESK_TRY(stores, open_pg_stores(uri, options));
  return TargetStores{stores.blockstore, stores.op_heads, stores.op_heads};
}

Result<TargetStores> open_file(const std::string& path) {
  VESK_TRY(stores, open_file_stores(path));
  return TargetStores{stores.blockstore, stores.op_heads, nullptr};
}

}  // namespace

TargetKind target_kind(std::string_view target) {
  // ":memory:" is tested before anything else, although open_target_stores would treat it as a
  // file path.
  if (target == kMemoryTarget) return TargetKind::kMemory;
  if (is_pg_target(target)) return TargetKind::kPostgres;
  return TargetKind::kFile;
}

bool is_pg_uri(std::string_view target) { return is_pg_target(target); }

Result<TargetStores> open_target_stores(const std::string& target) {
  if (is_pg_uri(target)) return open_pg(target, true);
  return open_file(target);
}

Result<TargetStores> open_existing_stores(const std::string& target,
                                          std::optional<std::string>& refusal) {
  if (is_pg_uri(target)) return open_pg(target, false);
  refusal = existing_repository_refusal(target);
  // A refusal still returns success, with null stores, so callers must test refusal before using
  // them.
  if (refusal) return TargetStores{};
  return open_file(target);
}

}  // namespace vesk
