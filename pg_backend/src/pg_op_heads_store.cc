#include "pg_op_heads_store.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pg_database.h"

namespace vesk {
namespace {

constexpr const char* kLockSql = "SELECT pg_advisory_lock(hashtext($1))";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock(hashtext($1))";

std::string lock_name(const PgDatabase& db) { return "vesk-init:" + db.target().schema; }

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
  std::vector<std::string> keys;
  keys.reserve(1 + old_heads.size());
  keys.push_back(new_head.to_binary());
  for (const Cid& old : old_heads) keys.push_back(old.to_binary());
  std::vector<PgParam> params;
  for (const std::string& key : keys) params.push_back({as_bytes(key)});

  const std::string& table = db_->op_heads_table();
  const std::string insert = "INSERT INTO " + table + " (cid) VALUES ($1) ON CONFLICT (cid) DO NOTHING";
  VESK_TRY(lease, db_->lease());
  if (old_heads.empty()) {
    VESK_CHECK(lease.conn().exec(insert, params, "vesk_add_head"));
    return {};
  }
  std::string sql = "WITH added AS (" + insert + ") DELETE FROM " + table + " WHERE cid IN (";
  for (size_t i = 1; i < keys.size(); ++i) {
    if (i > 1) sql += ",";
    sql += "$" + std::to_string(i + 1);
  }
  sql += ")";
  // The usual case, one replaced head, is prepared once per connection.
  VESK_CHECK(lease.conn().exec(sql, params, old_heads.size() == 1 ? "vesk_replace_head" : ""));
  return {};
}

}  // namespace vesk
