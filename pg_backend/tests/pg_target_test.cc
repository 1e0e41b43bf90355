// Splitting a "postgresql://" target: the vesk_schema option, the password and its mask.
#include <gtest/gtest.h>

#include "pg_conn.h"
#include "pg_target.h"

namespace vesk {
namespace {

TEST(PgTarget, SplitsSchemaAndPassword) {
  struct Case {
    const char* uri;
    const char* conninfo;
    const char* schema;
    const char* password;
    const char* masked;
  };
  const Case cases[] = {
      {"postgresql://h/db", "postgresql://h/db", "vesk", "", "postgresql://h/db"},
      {"postgres://h/db?vesk_schema=mem_1", "postgres://h/db", "mem_1", "", "postgres://h/db?vesk_schema=mem_1"},
      {"postgresql:///db?host=/run/x&vesk_schema=_a&user=u", "postgresql:///db?host=/run/x&user=u", "_a", "",
       "postgresql:///db?host=/run/x&user=u&vesk_schema=_a"},
      {"postgresql://ann:s3cret@h:5432/db", "postgresql://ann:s3cret@h:5432/db", "vesk", "s3cret",
       "postgresql://ann:****@h:5432/db"},
      {"postgresql://ann:p@ss:w@h/db", "postgresql://ann:p@ss:w@h/db", "vesk", "p@ss:w",
       "postgresql://ann:****@h/db"},
      {"postgresql://ann@h/db?password=pw&sslmode=disable", "postgresql://ann@h/db?password=pw&sslmode=disable",
       "vesk", "pw", "postgresql://ann@h/db?password=****&sslmode=disable"},
      {"postgresql://h/db?vesk_schema=%61b", "postgresql://h/db", "ab", "", "postgresql://h/db?vesk_schema=ab"},
      // Unencoded '/', '?' or '@' in a password: still masked whole.
      {"postgresql://ann:Q9zz/TopSecret@h/db", "postgresql://ann:Q9zz/TopSecret@h/db", "vesk",
       "Q9zz/TopSecret", "postgresql://ann:****@h/db"},
      {"postgresql://ann:Q9zz?TopSecret@h/db", "postgresql://ann:Q9zz?TopSecret@h/db", "vesk",
       "Q9zz?TopSecret", "postgresql://ann:****@h/db"},
      {"postgresql://ann:a/b@cd@h:5432/db", "postgresql://ann:a/b@cd@h:5432/db", "vesk", "a/b@cd",
       "postgresql://ann:****@h:5432/db"},
      {"postgresql://ann:a@b/c@h/db", "postgresql://ann:a@b/c@h/db", "vesk", "a@b/c",
       "postgresql://ann:****@h/db"},
      // An '@' in an option value is no user-info.
      {"postgresql://h/db?application_name=a@b", "postgresql://h/db?application_name=a@b", "vesk",
       "", "postgresql://h/db?application_name=a@b"},
      {"postgresql://h:5432/db?application_name=a@b", "postgresql://h:5432/db?application_name=a@b",
       "vesk", "", "postgresql://h:5432/db?application_name=a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto target = parse_pg_target(c.uri);
    ASSERT_TRUE(target) << target.error().text();
    EXPECT_EQ(target->conninfo, c.conninfo);
    EXPECT_EQ(target->schema, c.schema);
    EXPECT_EQ(target->password, c.password);
    EXPECT_EQ(target->masked, c.masked);
  }
}

TEST(PgTarget, RefusesBadSchemaNames) {
  const char* names[] = {"", "Upper", "1abc", "a-b", "a.b", "a%22b", "%zz", "x%2", "sp%20ace",
                         "a234567890123456789012345678901234567890123456789012345678901234"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto target = parse_pg_target(std::string("postgresql://h/db?vesk_schema=") + name);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().text(),
              std::string("store: io: postgres: vesk_schema must match [a-z_][a-z0-9_]{0,62}, got \"") +
                  name + "\"");
  }
  auto twice = parse_pg_target("postgresql://h/db?vesk_schema=a&vesk_schema=b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "store: io: postgres: vesk_schema given more than once");
  // 63 characters is the longest name the server keeps whole.
  EXPECT_TRUE(parse_pg_target("postgresql://h/db?vesk_schema=" + std::string(63, 'a')));
}

TEST(PgTarget, ErrorTextsAreOneLineWithSecretsMasked) {
  const std::string secrets[] = {"s3cret", "p@ss"};
  EXPECT_EQ(pg_error("connection failed: s3cret\n\tIs the server running?\n", secrets).text(),
            "store: io: postgres: connection failed: **** Is the server running?");
  EXPECT_EQ(pg_error("p@ss and p@ss", secrets).message(), "io: postgres: **** and ****");
  EXPECT_EQ(pg_error("nothing secret", {}).message(), "io: postgres: nothing secret");
}

TEST(PgTarget, MasksEveryPieceOfAPassword) {
  // A parser that ends the authority at the '/' quotes the piece before it as a port.
  auto target = parse_pg_target("postgresql://ann:Q9zz/TopSecret@h/db");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->secrets, (std::vector<std::string>{"Q9zz/TopSecret", "TopSecret", "Q9zz"}));
  EXPECT_EQ(pg_error("invalid integer value \"Q9zz\" for connection option \"port\"",
                     target->secrets)
                .message(),
            "io: postgres: invalid integer value \"****\" for connection option \"port\"");
  auto encoded = parse_pg_target("postgresql://ann:a%2Fbcd@h/db");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->secrets, (std::vector<std::string>{"a%2Fbcd", "a/bcd"}));
}

TEST(PgTarget, QuotesIdentifiers) {
  EXPECT_EQ(quote_ident("vesk"), "\"vesk\"");
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_TRUE(is_pg_target("postgresql://x"));
  EXPECT_TRUE(is_pg_target("postgres://x"));
  EXPECT_FALSE(is_pg_target("repo.db"));
  EXPECT_FALSE(is_pg_target("postgresql:/x"));
}

}  // namespace
}  // namespace vesk
