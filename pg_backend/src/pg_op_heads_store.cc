#include "pg_op_heads_store.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg_blockstore.h"
#include "pg_database.h"

namespace vesk {
namespace {

constexpr const char* kLockSql = "SELECT pg_advisory_lock(hashtext($1))";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock(hashtext($1))";

std::string lock_name(const PgDatabase& db) { return "vesk-init:" + db.target().schema; }
std::string maintenance_name(const PgDatabase& db) { return "vesk-maint:" + db.target().schema; }

// The maintenance lock: the session lock of PgInitLock's kind under another name.
// While it lives, the store that took it counts it held.
class PgMaintenanceLock final : public MaintenanceLock {
 public:
  PgMaintenanceLock(PgInitLock held, std::shared_ptr<std::atomic<int>> count)
      : held_(std::move(held)), count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ~PgMaintenanceLock() override { count_->fetch_sub(1); }

 private:
  PgInitLock held_;
  std::shared_ptr<std::atomic<int>> count_;
};

// Moves the heads on `conn` in one statement: the new one added, the old ones removed.
// Returns how many of the old heads were removed.
Result<uint64_t> move_heads(PgConn& conn, const std::string& table, const Cid& new_head,
                            std::span<const Cid> old_heads) {
  std::vector<std::string> keys;
  keys.reserve(1 + old_heads.size());
  keys.push_back(new_head.to_binary());
  for (const Cid& old : old_heads) keys.push_back(old.to_binary());
  std::vector<PgParam> params;
  for (const std::string& key : keys) params.push_back({as_bytes(key)});

  std::string sql = "INSERT INTO " + table + " (cid) VALUES ($1) ON CONFLICT (cid) DO NOTHING";
  if (!old_heads.empty()) {
    sql = "WITH added AS (" + sql + ") DELETE FROM " + table + " WHERE cid IN (";
    for (size_t i = 1; i <= old_heads.size(); ++i) {
      if (i > 1) sql += ",";
      sql += "$" + std::to_string(i + 1);
    }
    sql += ")";
  }
  // The usual cases, no or one replaced head, are prepared once per connection.
  const char* prepared = old_heads.empty()        ? "vesk_add_head"
                         : old_heads.size() == 1 ? "vesk_replace_head"
                                                 : "";
  VESK_TRY(result, conn.exec(sql, params, prepared));
  if (old_heads.empty()) return uint64_t{0};
  return uint64_t(std::strtoull(PQcmdTuples(result.get()), nullptr, 10));
}

}  // namespace

PgInitLock::PgInitLock(std::unique_ptr<PgLease> lease, std::string name)
    : lease_(std::move(lease)), name_(std::move(name)) {}
PgInitLock::PgInitLock(PgInitLock&&) noexcept = default;

PgInitLock::~PgInitLock() {
  if (!lease_) return;
  const PgParam params[] = {{as_bytes(name_), true}};
  auto unlocked = lease_->conn().exec(kUnlockSql, params);
  // The session's lock must never travel back into the pool with its connection.
  if (!unlocked) lease_->discard();
}

Result<PgInitLock> PgOpHeadsStore::init_lock() const {
  VESK_TRY(lease, db_->lease());
  const std::string name = lock_name(*db_);
  const PgParam params[] = {{as_bytes(name), true}};
  VESK_CHECK(lease.conn().exec(kLockSql, params));
  return PgInitLock(std::make_unique<PgLease>(std::move(lease)), name);
}

std::string PgOpHeadsStore::describe() const { return "PgOpHeadsStore { .. }"; }

Result<std::vector<Cid>> PgOpHeadsStore::heads() const {
  VESK_TRY(lease, db_->lease());
  VESK_TRY(result, lease.conn().exec("SELECT cid FROM " + db_->op_heads_table(), {}, "vesk_heads"));
  std::vector<Cid> out;
  const int rows = PQntuples(result.get());
  out.reserve(size_t(rows));
  for (int r = 0; r < rows; ++r) {
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), r, 0));
    auto cid = Cid::from_binary(ByteView(data, size_t(PQgetlength(result.get(), r, 0))));
    if (!cid) return fail(Error::io("parse op-head key: " + cid.error()));
    out.push_back(*cid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status PgOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  VESK_TRY(lease, db_->lease());
  VESK_CHECK(move_heads(lease.conn(), db_->op_heads_table(), new_head, old_heads));
  return {};
}

Status PgOpHeadsStore::update_with_blocks(Blockstore& blockstore,
                                          std::span<const std::pair<Cid, Bytes>> blocks,
                                          const Cid& new_head, std::span<const Cid> old_heads) {
  auto* pg = dynamic_cast<PgBlockstore*>(&blockstore);
  if (pg == nullptr || !pg->uses(*db_))
    return OpHeadsStore::update_with_blocks(blockstore, blocks, new_head, old_heads);
  const std::string lock = maintenance_name(*db_);
  const PgParam lock_params[] = {{as_bytes(lock), true}};

  VESK_TRY(lease, db_->lease());
  PgConn& conn = lease.conn();
  const bool maintaining = maintenance_held_->load() > 0;
  auto write_all = [&]() -> Status {
    if (!maintaining) {
      VESK_CHECK(conn.exec("SELECT pg_advisory_xact_lock_shared(hashtext($1))", lock_params,
                           "vesk_maint_shared"));
    }
    VESK_CHECK(pg->insert_rows(conn, blocks));
    VESK_TRY(removed, move_heads(conn, db_->op_heads_table(), new_head, old_heads));
    // A base that is no longer a head was either moved by another writer (its
    // operation is still stored) or removed by a purge or compact that rewrote the
    // history this write builds on. The second is refused, so nothing the rewrite
    // removed comes back; the common case, a base still at the head, costs no query.
    if (!maintaining && removed == 0 && !old_heads.empty()) {
      const std::string base = old_heads.front().to_binary();
      const PgParam base_param[] = {{as_bytes(base)}};
      VESK_TRY(found, conn.exec("SELECT 1 FROM " + db_->blocks_table() + " WHERE cid = $1",
                                base_param, "vesk_base_stored"));
      if (PQntuples(found.get()) == 0) return fail(Error::repo(RepoCode::kStale));
    }
    return {};
  };
  VESK_CHECK(conn.in_transaction(write_all));
  pg->remember(blocks);
  return {};
}

Result<std::unique_ptr<MaintenanceLock>> PgOpHeadsStore::maintenance_lock() {
  VESK_TRY(lease, db_->lease());
  const std::string name = maintenance_name(*db_);
  const PgParam params[] = {{as_bytes(name), true}};
  VESK_CHECK(lease.conn().exec(kLockSql, params));
  return std::unique_ptr<MaintenanceLock>(std::make_unique<PgMaintenanceLock>(
      PgInitLock(std::make_unique<PgLease>(std::move(lease)), name), maintenance_held_));
}

}  // namespace vesk
