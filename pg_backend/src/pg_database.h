// PgDatabase: one PostgreSQL repository as the two stores share it: the parsed target,
// a pool of connections to the server and the quoted names of the two tables.
//
// Tables, in the schema the target names, created on first use (open with create):
//   blocks   (cid bytea primary key, bytes bytea not null)   every block
//   op_heads (cid bytea primary key)                         one row per current head
// The key is a Cid's binary form, as in the repository file.
//
// Connections: one per concurrent store call. `lease` hands out an idle connection or
// opens a new one; the lease gives it back when it ends, unless the connection broke
// or was left inside a transaction (then it is closed). At most kMaxIdle idle ones are
// kept. Nothing is retried: a call on a connection the server has dropped fails with
// the server's or libpq's text, and the next call opens a fresh connection.
//
// Thread-safe: any number of threads may lease at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg_conn.h"
#include "pg_target.h"
#include "vesk/codec/error.h"

namespace vesk {

class PgDatabase;

// A leased connection; returns it to the pool on destruction.
class PgLease {
 public:
  PgLease(std::shared_ptr<const PgDatabase> db, std::unique_ptr<PgConn> conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}
  ~PgLease();
  PgLease(PgLease&&) = default;
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;

  PgConn& conn() { return *conn_; }
  // Closes the connection instead of giving it back (its session holds state).
  void discard() { conn_.reset(); }

 private:
  std::shared_ptr<const PgDatabase> db_;
  std::unique_ptr<PgConn> conn_;
};

class PgDatabase : public std::enable_shared_from_this<PgDatabase> {
 public:
  static constexpr size_t kMaxIdle = 8;

  // Connects once and, with `create`, makes the schema and both tables when absent (under
  // a server-wide advisory lock, so concurrent first opens do not race). Without
  // `create` a schema lacking either table fails with "postgres: no repository in
  // schema \"<schema>\"". Errors are io store errors "postgres: " + text.
  [[nodiscard]] static Result<std::shared_ptr<PgDatabase>> open(PgTarget target, bool create);

  // A connection for one store call.
  [[nodiscard]] Result<PgLease> lease() const;

  const PgTarget& target() const { return target_; }
  // Schema-qualified, quoted table names, ready to splice into SQL.
  const std::string& blocks_table() const { return blocks_; }
  const std::string& op_heads_table() const { return op_heads_; }

 private:
  friend class PgLease;
  explicit PgDatabase(PgTarget target);
  void give_back(std::unique_ptr<PgConn> conn) const;

  PgTarget target_;
  std::string blocks_;
  std::string op_heads_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
};

}  // namespace vesk
