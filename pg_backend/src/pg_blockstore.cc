/*
 * Stores blocks as rows of a Postgres table keyed by the Cid's binary form, with a BlockCache in
 * front. Reads try the cache first and fill it on a hit in the table; writes fill it after the
 * statement or transaction succeeds; deletes clear it before and after. Each method takes a
 * connection lease from the database, and batch writes and deletes run inside one transaction.
 * list_blocks walks the table in key order one page at a time.
 */
#include "pg_blockstore.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg_database.h"

namespace vesk {
namespace {

// Rows per multi-row insert: 2 parameters each, well below the protocol's 65535.
constexpr size_t kRowsPerInsert = 256;

// Numbers parameters in pairs, so for rows = 2 the values read ($1,$2),($3,$4); existing keys are
// left as they are.
std::string insert_rows_sql(const std::string& table, size_t rows) {
  std::string sql = "INSERT INTO " + table + " (cid, bytes) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ",";
    sql += "($" + std::to_string(2 * i + 1) + ",$" + std::to_string(2 * i + 2) + ")";
  }
  return sql + " ON CONFLICT (cid) DO NOTHING";
}

}  // namespace

std::string PgBlockstore::describe() const { return "PgBlockstore { .. }"; }

// A cache hit answers without taking a connection; otherwise the answer is whether any row has
// this key.
Result<bool> PgBlockstore::has(const Cid& cid) const {
  if (cache_.get(cid)) return true;
  const std::string key = cid.to_binary();
  const PgParam params[] = {{as_bytes(key)}};
  VESK_TRY(lease, db_->lease());
  VESK_TRY(result, lease.conn().exec("SELECT 1 FROM " + db_->blocks_table() + " WHERE cid = $1",
                                     params, "vesk_has"));
  return PQntuples(result.get()) > 0;
}

// Returns an empty optional, not an error, when no row has the key; a row that is found is cached.
Result<std::optional<Bytes>> PgBlockstore::get(const Cid& cid) const {
  if (auto cached = cache_.get(cid)) return cached;
  const std::string key = cid.to_binary();
  const PgParam params[] = {{as_bytes(key)}};
  VESK_TRY(lease, db_->lease());
  VESK_TRY(result, lease.conn().exec(
                       "SELECT bytes FROM " + db_->blocks_table() + " WHERE cid = $1", params,
                       "vesk_get"));
  if (PQntuples(result.get()) == 0) return std::optional<Bytes>();
  // The length is taken from the result rather than from a terminator, so block bytes that contain
  // zeros survive.
  Bytes bytes(std::string(PQgetvalue(result.get(), 0, 0), size_t(PQgetlength(result.get(), 0, 0))));
  cache_.put(cid, bytes);
  return std::optional<Bytes>(std::move(bytes));
}

// Unlike the batch insert, an existing row here has its bytes replaced.
Status PgBlockstore::put_trusted(const Cid& cid, const Bytes& bytes) {
  const std::string key = cid.to_binary();
  const PgParam params[] = {{as_bytes(key)}, {bytes.view()}};
  VESK_TRY(lease, db_->lease());
  VESK_CHECK(lease.conn().exec("INSERT INTO " + db_->blocks_table() +
                                   " (cid, bytes) VALUES ($1, $2) ON CONFLICT (cid) DO UPDATE "
                                   "SET bytes = EXCLUDED.bytes",
                               params, "vesk_put"));
  cache_.put(cid, bytes);
  return {};
}

Status PgBlockstore::delete_block(const Cid& cid) {
  const std::string key = cid.to_binary();
  const PgParam params[] = {{as_bytes(key)}};
  // Erased again after the delete, because a concurrent get could re-cache the block from the row
  // before it is gone.
  cache_.erase(cid);
  VESK_TRY(lease, db_->lease());
  VESK_CHECK(lease.conn().exec("DELETE FROM " + db_->blocks_table() + " WHERE cid = $1", params,
                               "vesk_delete"));
  cache_.erase(cid);
  return {};
}

// After sorting by (key, index), unique keeps the lowest index for each repeated key. For 600
// distinct keys the loop sends statements of 256, 256 and 88 rows.
Status PgBlockstore::insert_rows(PgConn& conn, std::span<const std::pair<Cid, Bytes>> blocks) {
  // Key order, each key once.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) keys.emplace_back(blocks[i].first.to_binary(), i);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             keys.end());
  const std::string full_sql = insert_rows_sql(db_->blocks_table(), kRowsPerInsert);
  // Each parameter views bytes in keys or blocks, both of which stay unchanged until the loop
  // ends.
  std::vector<PgParam> params;
  params.reserve(2 * kRowsPerInsert);
  for (size_t start = 0; start < keys.size(); start += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, keys.size() - start);
    params.clear();
    for (size_t r = start; r < start + rows; ++r) {
      params.push_back({as_bytes(keys[r].first)});
      params.push_back({blocks[keys[r].second].second.view()});
    }
    // Full batches share one named statement; a shorter final batch builds its own SQL and passes
    // no name.
    if (rows == kRowsPerInsert) {
      VESK_CHECK(conn.exec(full_sql, params, "vesk_put_rows"));
    } else {
      VESK_CHECK(conn.exec(insert_rows_sql(db_->blocks_table(), rows), params));
    }
  }
  return {};
}

void PgBlockstore::remember(std::span<const std::pair<Cid, Bytes>> blocks) {
  for (const auto& [cid, bytes] : blocks) cache_.put(cid, bytes);
}

// Blocks are cached only after the transaction succeeds, because has and get trust the cache, and
// a rolled-back block must not look stored.
Status PgBlockstore::put_many_trusted(std::span<const std::pair<Cid, Bytes>> blocks) {
  if (blocks.empty()) return {};
  VESK_TRY(lease, db_->lease());
  VESK_CHECK(lease.conn().in_transaction([&] { return insert_rows(lease.conn(), blocks); }));
  remember(blocks);
  return {};
}

// Pages by key: each query after the first asks for keys above the last one seen, so rows added or
// removed during the walk do not shift later pages.
Status PgBlockstore::list_blocks(const std::function<Status(const Cid&, uint64_t)>& visit) const {
  constexpr int kPage = 10000;
  const std::string first = "SELECT cid, octet_length(bytes) FROM " + db_->blocks_table() +
                            " ORDER BY cid LIMIT " + std::to_string(kPage);
  const std::string next = "SELECT cid, octet_length(bytes) FROM " + db_->blocks_table() +
                           " WHERE cid > $1 ORDER BY cid LIMIT " + std::to_string(kPage);
  std::optional<std::string> after;
  while (true) {
    std::vector<std::pair<Cid, uint64_t>> page;
    {
      VESK_TRY(lease, db_->lease());
      std::vector<PgParam> params;
      if (after) params.push_back({as_bytes(*after)});
      VESK_TRY(result, lease.conn().exec(after ? next : first, params));
      const int rows = PQntuples(result.get());
      for (int r = 0; r < rows; ++r) {
        const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), r, 0));
        const size_t length = size_t(PQgetlength(result.get(), r, 0));
        auto cid = Cid::from_binary(ByteView(data, length));
        if (!cid) return fail(Error::io("postgres: a block key is not a Cid: " + cid.error()));
        // octet_length is an int4, sent in binary form: big-endian.
        const auto* n = reinterpret_cast<const unsigned char*>(PQgetvalue(result.get(), r, 1));
        if (PQgetlength(result.get(), r, 1) != 4)
          return fail(Error::io("postgres: a block size is not an int4"));
        // For example, the bytes 00 00 01 00 give 256.
        const uint64_t size = (uint64_t(n[0]) << 24) | (uint64_t(n[1]) << 16) |
                              (uint64_t(n[2]) << 8) | uint64_t(n[3]);
        page.emplace_back(*cid, size);
        // The raw key of the last row is kept as the lower bound for the next page.
        if (r + 1 == rows) after = std::string(reinterpret_cast<const char*>(data), length);
      }
    }
    for (const auto& [cid, size] : page) VESK_CHECK(visit(cid, size));
    // A full page always triggers one more query, which may come back empty.
    if (page.size() < size_t(kPage)) return {};
  }
}

Status PgBlockstore::delete_blocks(std::span<const Cid> cids) {
  if (cids.empty()) return {};
  constexpr size_t kPerStatement = 256;
  // Erased again after the transaction, because a concurrent get could re-cache a block before its
  // row goes.
  for (const Cid& cid : cids) cache_.erase(cid);
  VESK_TRY(lease, db_->lease());
  PgConn& conn = lease.conn();
  auto delete_all = [&]() -> Status {
    std::vector<std::string> keys;
    std::vector<PgParam> params;
    for (size_t start = 0; start < cids.size(); start += kPerStatement) {
      const size_t rows = std::min(kPerStatement, cids.size() - start);
      keys.clear();
      params.clear();
      std::string sql = "DELETE FROM " + db_->blocks_table() + " WHERE cid IN (";
      for (size_t i = 0; i < rows; ++i) {
        keys.push_back(cids[start + i].to_binary());
        sql += (i > 0 ? ",$" : "$") + std::to_string(i + 1);
      }
      sql += ")";
      // Parameters are added only once keys has stopped growing, because a growing vector can move
      // the strings the views point into.
      for (const std::string& key : keys) params.push_back({as_bytes(key)});
      VESK_CHECK(conn.exec(sql, params));
    }
    return {};
  };
  VESK_CHECK(conn.in_transaction(delete_all));
  // A reader may have cached one again meanwhile.
  for (const Cid& cid : cids) cache_.erase(cid);
  return {};
}

// Rewrites the blocks table to give back its free space; the value returned is always 1.
Result<uint64_t> PgBlockstore::clear_free_space() {
  VESK_TRY(lease, db_->lease());
  VESK_CHECK(lease.conn().exec_script("VACUUM FULL " + db_->blocks_table()));
  return uint64_t(1);
}

Result<StorageCompaction> PgBlockstore::compact_storage() {
  VESK_TRY(lease, db_->lease());
  const std::string& table = db_->blocks_table();
  // The table name goes in as a parameter and is resolved by the regclass cast.
  const PgParam params[] = {{as_bytes(table), true}};
  auto size = [&]() -> Result<uint64_t> {
    // The size comes back as text, so it is parsed as a decimal string.
    VESK_TRY(result, lease.conn().exec("SELECT pg_total_relation_size($1::regclass)::text", params));
    return uint64_t(std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10));
  };
  StorageCompaction out;
  VESK_TRY(before, size());
  // Both sizes are read on the same lease, before and after the rewrite.
  VESK_CHECK(lease.conn().exec_script("VACUUM FULL " + table));
  VESK_TRY(after, size());
  out.bytes_before = before;
  out.bytes_after = after;
  return out;
}

}  // namespace vesk
