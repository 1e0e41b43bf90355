// The PostgreSQL server the tests use: the URI in VESK_PG_URI (scripts/test.sh starts a
// throw-away server and sets it). Each test works in a schema of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace vesk::testing {

inline constexpr const char* kNoServer =
    "VESK_PG_URI is not set: no PostgreSQL server to test against (scripts/test.sh starts one)";

// The server URI, or nothing when none is configured.
inline std::optional<std::string> pg_server_uri() {
  const char* uri = std::getenv("VESK_PG_URI");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

// A schema name no other test (in this or another process) uses.
inline std::string fresh_schema() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" +
         std::to_string(counter++);
}

// `uri` with one more option.
inline std::string with_option(const std::string& uri, const std::string& option) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + option;
}

// The server URI with a fresh vesk_schema.
inline std::string fresh_repo_uri(const std::string& server) {
  return with_option(server, "vesk_schema=" + fresh_schema());
}

}  // namespace vesk::testing
