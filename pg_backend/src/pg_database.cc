/*
 * Builds the quoted table names for one schema, checks on open that both tables exist (creating
 * them under an advisory lock when allowed), and pools connections: lease takes the last idle one
 * or connects anew, and a lease's destructor hands it back through give_back.
 */
#include "pg_database.h"

#include <utility>

namespace vesk {
namespace {

// The advisory lock key that serialises first-use creation across clients ("vesk").
constexpr const char* kCreateLock = "1986359147";

}  // namespace

PgLease::~PgLease() {
  // A moved-from or discarded lease holds no connection and returns nothing.
  if (conn_ && db_) db_->give_back(std::move(conn_));
}

PgDatabase::PgDatabase(PgTarget target) : target_(std::move(target)) {
  const std::string schema = quote_ident(target_.schema);
  blocks_ = schema + ".blocks";
  op_heads_ = schema + ".op_heads";
}

Result<std::shared_ptr<PgDatabase>> PgDatabase::open(PgTarget target, bool create) {
  // The database must be owned by a shared_ptr before lease runs, since leases hold it through
  // shared_from_this.
  std::shared_ptr<PgDatabase> db(new PgDatabase(std::move(target)));
  VESK_TRY(lease, db->lease());
  PgConn& conn = lease.conn();
  const std::string schema = quote_ident(db->target_.schema);
  const std::string schema_text = db->target_.schema;
  const PgParam name{as_bytes(schema_text), true};
  const std::string count_sql =
      "SELECT count(*)::int4 FROM pg_catalog.pg_tables WHERE schemaname = $1 "
      "AND tablename IN ('blocks', 'op_heads')";
  auto count_tables = [&]() -> Result<int> {
    VESK_TRY(result, conn.exec(count_sql, std::span(&name, 1)));
    const char* v = PQgetvalue(result.get(), 0, 0);
    // int4 in binary form: big-endian.
    const auto* b = reinterpret_cast<const unsigned char*>(v);
    // Example: bytes 00 00 00 02 give 2.
    return int((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  };
  VESK_TRY(present, count_tables());
  // Both tables present: the open writes nothing.
  if (present == 2) return db;
  if (!create) {
    return fail(Error::io("postgres: no repository in schema \"" + schema_text + "\""));
  }
  // Block values are mostly hashes, floats and compressed-looking text: stored without
  // the server's compression attempt (EXTERNAL).
  VESK_CHECK(conn.exec_script(
      "BEGIN; SELECT pg_advisory_xact_lock(" + std::string(kCreateLock) + "); "
      "CREATE SCHEMA IF NOT EXISTS " + schema + "; "
      "CREATE TABLE IF NOT EXISTS " + db->blocks_ + " (cid bytea PRIMARY KEY, bytes bytea NOT NULL); "
      "ALTER TABLE " + db->blocks_ + " ALTER COLUMN bytes SET STORAGE EXTERNAL; "
      "CREATE TABLE IF NOT EXISTS " + db->op_heads_ + " (cid bytea PRIMARY KEY); "
      "COMMIT"));
  return db;
}

Result<PgLease> PgDatabase::lease() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return PgLease(shared_from_this(), std::move(conn));
    }
  }
  // Connecting happens outside the mutex, so a slow connect does not hold up other leases.
  VESK_TRY(conn, PgConn::connect(target_.conninfo, target_.secrets));
  return PgLease(shared_from_this(), std::move(conn));
}

void PgDatabase::give_back(std::unique_ptr<PgConn> conn) const {
  // A dropped connection is closed by its destructor, as is any beyond kMaxIdle idle ones.
  if (!conn->reusable()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

}  // namespace vesk
