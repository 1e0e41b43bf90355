#include "pg_target.h"

#include <optional>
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

  // The password of the user-info part: between the first ':' and the last '@' of the
  // authority (the text after "://" up to the first '/').
  std::string masked_base(base);
  const size_t scheme_end = base.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t auth_start = scheme_end + 3;
    const size_t slash = base.find('/', auth_start);
    const std::string_view authority = base.substr(auth_start, slash == std::string_view::npos ? std::string_view::npos : slash - auth_start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && colon + 1 < at) {
        target.password = std::string(authority.substr(colon + 1, at - colon - 1));
        masked_base.replace(auth_start + colon + 1, at - colon - 1, kMask);
      }
    }
  }

  std::optional<std::string> schema;
  std::vector<std::string> kept;
  std::vector<std::string> kept_masked;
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
      if (key == "password") {
        if (target.password.empty()) target.password = std::string(value);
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
  if (q != std::string_view::npos) {
    // Keep the caller's vesk_schema visible in the masked form: it is no secret.
    std::vector<std::string> with_schema = kept_masked;
    if (schema) with_schema.push_back(std::string(kSchemaOption) + "=" + *schema);
    target.masked = join(masked_base, with_schema);
  }
  target.schema = schema ? *schema : std::string(kDefaultSchema);
  if (!target.password.empty()) {
    target.secrets.push_back(target.password);
    auto decoded = percent_decode(target.password);
    if (decoded && !decoded->empty() && *decoded != target.password) target.secrets.push_back(*decoded);
  }
  return target;
}

}  // namespace vesk
