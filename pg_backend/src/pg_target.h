// PgTarget: a "postgresql://" (or "postgres://") connection URI as the caller gives it,
// split into what libpq receives and what this backend uses itself.
//
// The URI option `vesk_schema` names the schema the repository's tables live in
// (default "vesk"); it is removed before the URI reaches libpq, which would refuse an
// option it does not know. A schema name must match [a-z_][a-z0-9_]{0,62} (so it
// needs no case folding and fits PostgreSQL's identifier length); it is still always
// quoted where it appears in SQL.
//
// The password, given in the user-info part ("postgresql://user:secret@host/db") or as
// the `password` option, is kept apart so that every error text can mask it; `masked`
// is the URI with the password replaced by "****", fit for messages and logs. A
// user-info password holding an unencoded '/' or '?' is masked whole as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/codec/error.h"

namespace vesk {

struct PgTarget {
  std::string conninfo;  // the URI without vesk_schema, for libpq
  std::string schema;    // checked; unquoted
  std::string password;  // as written in the URI (possibly percent-encoded); may be empty
  std::string masked;    // the caller's URI with the password masked
  // The password as written and percent-decoded (when that differs), and its pieces
  // between URI delimiters ('/', '?', '#', '&', '=', '@', ':') of three characters or
  // more, longest first: the texts every error message must mask.
  std::vector<std::string> secrets;
};

// Whether `target` names a PostgreSQL repository (starts "postgresql://" or "postgres://").
bool is_pg_target(std::string_view target);

// Splits `uri`. Fails with an io store error "postgres: " + reason for a malformed
// vesk_schema option (given twice, or a name outside the pattern above); the rest of
// the URI is left to libpq to judge when connecting.
[[nodiscard]] Result<PgTarget> parse_pg_target(std::string_view uri);

// `name` as a quoted SQL identifier. REQUIRES: a name parse_pg_target accepted.
std::string quote_ident(std::string_view name);

}  // namespace vesk
