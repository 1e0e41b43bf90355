// PgConn / PgResult: a small owning layer over libpq's PGconn and PGresult, and the
// only place that calls libpq directly.
//
// Every statement is parameterised: values travel as binary parameters (bytea or
// text), never inside the SQL text. The SQL text itself is fixed by the caller and may
// hold only identifiers it has checked and quoted (pg_target.h).
//
// Errors are io store errors "postgres: " + the server's (or libpq's) text on one line,
// with the connection's password, if any, masked.
//
// Thread rules: a PgConn is used by one thread at a time (the pool hands it out so);
// PgResult values are plain owned data once returned.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"

namespace vesk {

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// One statement parameter, passed in binary form (bytea: the raw bytes; text: UTF-8).
struct PgParam {
  ByteView bytes;
  bool text = false;
};

class PgConn {
 public:
  // Connects with the libpq URI `conninfo` (vesk options already removed). Every
  // error text of this connection has each of `secrets` masked. Fails with libpq's error.
  [[nodiscard]] static Result<std::unique_ptr<PgConn>> connect(
      const std::string& conninfo, std::vector<std::string> secrets);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with binary results. A result that is neither "command ok" nor
  // "tuples ok" is an error. `name`, when not empty, prepares the statement once per
  // connection under that name and reuses it (same text for the same name, always).
  [[nodiscard]] Result<PgResult> exec(std::string_view sql, std::span<const PgParam> params = {},
                                      const char* name = "");
  // Runs a script of parameterless statements (simple protocol, one implicit transaction).
  [[nodiscard]] Status exec_script(const std::string& sql);
  // Runs `body` between BEGIN and COMMIT; when any of it fails, rolls back (leaving the
  // connection reusable when it still works; a broken one is closed) and returns that
  // failure.
  [[nodiscard]] Status in_transaction(const std::function<Status()>& body);

  // Whether the connection can be handed out again: still connected and outside any
  // transaction.
  bool reusable() const;

  // The io store error for a failed call on this connection, from `result` when it
  // carries the server's message, else from the connection's last error.
  Error error_from(const PGresult* result) const;

 private:
  PgConn(PGconn* conn, std::vector<std::string> secrets)
      : conn_(conn), secrets_(std::move(secrets)) {}

  PGconn* conn_;
  std::vector<std::string> secrets_;
  std::unordered_set<std::string> prepared_;
};

// "postgres: " + `text` on one line (line breaks and tabs folded to single spaces,
// trailing space dropped) with every occurrence of each of `secrets` replaced by "****".
Error pg_error(std::string_view text, std::span<const std::string> secrets);

}  // namespace vesk
