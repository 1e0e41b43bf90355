/*
 * Wraps libpq: exec sends one statement with binary parameters and binary results, preparing named
 * ones once per connection; in_transaction brackets a body with BEGIN and COMMIT; exec_script runs
 * multi-statement text. Failures go through error_from and pg_error, which fold the message onto
 * one line and mask the connection's secrets.
 */
#include "pg_conn.h"

#include <span>
#include <utility>

namespace vesk {
namespace {

constexpr Oid kByteaOid = 17;
constexpr Oid kTextOid = 25;

}  // namespace

Error pg_error(std::string_view text, std::span<const std::string> secrets) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    // Any run of whitespace becomes one space and leading whitespace is dropped, so "\n
    // ERROR:\tx\n" becomes "ERROR: x" after the trailing-space trim below.
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, so it is skipped.
    if (secret.empty()) continue;
    // The search resumes after the four-character mask just written, so each occurrence is
    // replaced once.
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 4)) {
      line.replace(at, secret.size(), "****");
    }
  }
  return Error::io("postgres: " + line);
}

Result<std::unique_ptr<PgConn>> PgConn::connect(const std::string& conninfo,
                                                std::vector<std::string> secrets) {
  PGconn* raw = PQconnectdb(conninfo.c_str());
  if (raw == nullptr) return fail(Error::io("postgres: out of memory"));
  if (PQstatus(raw) != CONNECTION_OK) {
    Error e = pg_error(PQerrorMessage(raw), secrets);
    // A failed PGconn must still be freed; its error text is read first.
    PQfinish(raw);
    return fail(std::move(e));
  }
  return std::unique_ptr<PgConn>(new PgConn(raw, std::move(secrets)));
}

PgConn::~PgConn() { PQfinish(conn_); }

bool PgConn::reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Error PgConn::error_from(const PGresult* result) const {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr && *primary != '\0') return pg_error(primary, secrets_);
    const char* message = PQresultErrorMessage(result);
    if (message != nullptr && *message != '\0') return pg_error(message, secrets_);
  }
  return pg_error(PQerrorMessage(conn_), secrets_);
}

Result<PgResult> PgConn::exec(std::string_view sql, std::span<const PgParam> params,
                              const char* name) {
  std::vector<Oid> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size(), 1);
  for (size_t i = 0; i < params.size(); ++i) {
    types[i] = params[i].text ? kTextOid : kByteaOid;
    // libpq wants a non-null pointer for a non-null value, even an empty one.
    values[i] = params[i].bytes.empty() ? ""
                                        : reinterpret_cast<const char*>(params[i].bytes.data());
    lengths[i] = int(params[i].bytes.size());
  }
  const int n = int(params.size());
  PgResult result;
  // Prepared statements live in the server session, so prepared_ is per connection; a failed
  // prepare records nothing and is retried on the next call.
  if (*name != '\0') {
    if (!prepared_.contains(name)) {
      PgResult prep(PQprepare(conn_, name, std::string(sql).c_str(), n, types.data()));
      if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return fail(error_from(prep.get()));
      prepared_.insert(name);
    }
    result.reset(PQexecPrepared(conn_, name, n, values.data(), lengths.data(), formats.data(), 1));
  } else {
    result.reset(PQexecParams(conn_, std::string(sql).c_str(), n, types.data(), values.data(),
                              lengths.data(), formats.data(), 1));
  }
  // A null result means libpq could not produce one, such as on a lost connection, so the
  // connection's own message is used.
  if (!result) return fail(error_from(nullptr));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_from(result.get()));
  return result;
}

Status PgConn::in_transaction(const std::function<Status()>& body) {
  auto run = [&]() -> Status {
    VESK_CHECK(exec("BEGIN", {}, "vesk_begin"));
    VESK_CHECK(body());
    VESK_CHECK(exec("COMMIT", {}, "vesk_commit"));
    return {};
  };
  Status done = run();
  // The rollback's own failure is ignored so the body's error is returned; a broken connection or
  // one still in a transaction then fails reusable.
  if (!done) (void)exec("ROLLBACK");
  return done;
}

Status PgConn::exec_script(const std::string& sql) {
  // PQexec with the simple protocol accepts several semicolon-separated statements, which the
  // parameterised calls of exec do not.
  PgResult result(PQexec(conn_, sql.c_str()));
  if (!result) return fail(error_from(nullptr));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_from(result.get()));
  return {};
}

}  // namespace vesk
