/*
 * Parses the URI, opens the database once and puts both stores on that one shared PgDatabase and
 * its pool.
 */
#include "pg_stores.h"

#include "pg_database.h"

namespace vesk {

Result<PgStores> open_pg_stores(std::string_view uri, const PgStoreOptions& options) {
  VESK_TRY(target, parse_pg_target(uri));
  VESK_TRY(db, PgDatabase::open(std::move(target), options.create));
  return PgStores{std::make_shared<PgBlockstore>(db, options.cache_bytes),
                  std::make_shared<PgOpHeadsStore>(db)};
}

}  // namespace vesk
