#include "pg_target.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {
namespace {

constexpr std::string_view kSchemaOption = "vesk_schema";
constexpr std::string_view kDefaultSchema = "vesk";
constexpr std::string_view kMask = "****";

bool valid_schema(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Where the password of the user-info part lies in `uri`: [first, second), between the
// first ':' after "://" and the '@' that ends the user-info. That '@' is the last one of
// the URI that is not inside a query option (after a '?' with a '=' between them), so a
// password holding an unencoded '/', '?' or '@' is found whole, which a parser that
// ends the authority at the first '/' would cut short.
std::optional<std::pair<size_t, size_t>> password_span(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t auth_start = scheme_end + 3;
  const size_t query = uri.find('?', auth_start);
  size_t at = uri.size();
  while (true) {
    at = at == 0 ? std::string_view::npos : uri.rfind('@', at - 1);
    if (at == std::string_view::npos || at < auth_start) return std::nullopt;
    const bool in_option = query < at && uri.substr(query, at - query).find('=') !=
                                             std::string_view::npos;
    if (!in_option) break;
  }
  const size_t colon = uri.substr(auth_start, at - auth_start).find(':');
  if (colon == std::string_view::npos || auth_start + colon + 1 >= at) return std::nullopt;
  return std::pair(auth_start + colon + 1, at);
}

// The texts an error message must not show for `password`: the password as written, its
// percent-decoded form, and each of its pieces between URI delimiters of three or more
// characters (a parser that splits the URI elsewhere quotes such pieces); longest first,
// so that a whole password is masked as one.
std::vector<std::string> secrets_of(const std::string& password) {
  std::vector<std::string> out;
  if (password.empty()) return out;
  out.push_back(password);
  auto decoded = percent_decode(password);
  if (decoded && !decoded->empty() && *decoded != password) out.push_back(*decoded);
  size_t start = 0;
  while (start <= password.size()) {
    size_t end = password.find_first_of("/?#&=@:", start);
    if (end == std::string::npos) end = password.size();
    if (end - start >= 3 && end - start < password.size())
      out.push_back(password.substr(start, end - start));
    start = end + 1;
  }
  std::stable_sort(out.begin() + 1, out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

bool is_pg_target(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<PgTarget> parse_pg_target(std::string_view uri) {
  PgTarget target;
  const size_t q = uri.find('?');
  const std::string_view base = uri.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : uri.substr(q + 1);

  // The password of the user-info part, masked in `shown` (the URI as messages show it).
  std::string shown(uri);
  if (auto secret = password_span(uri)) {
    target.password = std::string(uri.substr(secret->first, secret->second - secret->first));
    shown.replace(secret->first, secret->second - secret->first, kMask);
  }
  const size_t shown_q = std::string_view(shown).find('?');
  const std::string masked_base = shown.substr(0, shown_q);
  const std::string_view shown_query =
      shown_q == std::string::npos ? std::string_view{} : std::string_view(shown).substr(shown_q + 1);

  std::optional<std::string> schema;
  std::vector<std::string> kept;
  if (!query.empty()) {
    for (std::string_view param : split(query, '&')) {
      const size_t eq = param.find('=');
      const std::string_view key = param.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
      if (key == kSchemaOption) {
        if (schema) return fail(Error::io("postgres: vesk_schema given more than once"));
        auto decoded = percent_decode(value);
        if (!decoded || !valid_schema(*decoded)) {
          return fail(Error::io("postgres: vesk_schema must match [a-z_][a-z0-9_]{0,62}, got \"" +
                                std::string(value) + "\""));
        }
        schema = std::move(*decoded);
        continue;
      }
      kept.emplace_back(param);
      if (key == "password" && target.password.empty()) target.password = std::string(value);
    }
  }
  std::vector<std::string> kept_masked;
  if (!shown_query.empty()) {
    for (std::string_view param : split(shown_query, '&')) {
      const std::string_view key = param.substr(0, param.find('='));
      if (key == kSchemaOption) continue;
      if (key == "password") {
        kept_masked.push_back(std::string(key) + "=" + std::string(kMask));
      } else {
        kept_masked.emplace_back(param);
      }
    }
  }
  auto join = [](std::string head, const std::vector<std::string>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      head += (i == 0 ? "?" : "&");
      head += params[i];
    }
    return head;
  };
  target.conninfo = join(std::string(base), kept);
  target.masked = join(masked_base, kept_masked);
  if (shown_q != std::string::npos) {
    // Keep the caller's vesk_schema visible in the masked form: it is no secret.
    std::vector<std::string> with_schema = kept_masked;
    if (schema) with_schema.push_back(std::string(kSchemaOption) + "=" + *schema);
    target.masked = join(masked_base, with_schema);
  }
  target.schema = schema ? *schema : std::string(kDefaultSchema);
  target.secrets = secrets_of(target.password);
  return target;
}

}  // namespace vesk
