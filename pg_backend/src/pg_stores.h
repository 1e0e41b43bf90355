// Opening a PostgreSQL repository: the pair of PostgreSQL-backed stores on one
// PgDatabase (pg_database.h), from a "postgresql://" connection URI (pg_target.h).
//
// Many processes, on one machine or several, may open the same repository at once:
// blocks are immutable and content-addressed, and concurrent writers leave several
// operation heads, which the next open (or refresh) merges.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pg_blockstore.h"
#include "pg_op_heads_store.h"
#include "vesk/codec/error.h"

namespace vesk {

struct PgStores {
  std::shared_ptr<PgBlockstore> blockstore;
  std::shared_ptr<PgOpHeadsStore> op_heads;
};

struct PgStoreOptions {
  // Bound of the in-process block cache, in bytes.
  size_t cache_bytes = size_t(256) << 20;
  // Create the schema and tables when absent. Without it an absent repository fails
  // the open (for read-only checks that must not write).
  bool create = true;
};

// Connects to the server `uri` names and opens (creating on first use, with
// options.create) the repository in the schema of its vesk_schema option. Fails with
// an io store error "postgres: " + the reason (libpq's or the server's text, the
// password masked). Thread-safe.
[[nodiscard]] Result<PgStores> open_pg_stores(std::string_view uri, const PgStoreOptions& options = {});

}  // namespace vesk
