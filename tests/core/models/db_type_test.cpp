/*
 * Checks the text forms of three enums: database kinds, authentication methods and SSL modes. The
 * loops cast an index to the enum, so their tables pin the order of the members as well as the
 * names. The JSON readers are strict and return either a value or an error text, while the loose
 * parse for database kinds returns an optional and also takes aliases in other letter cases.
 * Writers that are handed a string or an object add to what they are given.
 */
#include "models/db_type.hpp"

#include <gtest/gtest.h>

namespace tarnwell::models {
namespace {

using nlohmann::json;

TEST(DbType, KeysAndDisplayNamesInOrder) {
  // Entries follow the enum order, so index 4 has to be sqlite. Both arrays need kDbTypeCount
  // entries, as the loop has no other bound, and a member inserted in the enum needs a row at the
  // same place in each.
  const char* keys[] = {"postgresql", "mysql",    "mssql",   "oracle",    "sqlite",   "snowflake",
                        "bigquery",   "redshift", "mongodb", "cassandra", "dynamodb", "qdrant",
                        "milvus",     "pinecone", "s3",      "gcs",       "azureblob"};
  const char* displays[] = {"PostgreSQL",
                            "MySQL",
                            "SQL Server",
                            "Oracle",
                            "SQLite",
                            "Snowflake",
                            "BigQuery",
                            "Redshift",
                            "MongoDB",
                            "Cassandra",
                            "DynamoDB",
                            "Qdrant",
                            "Milvus",
                            "Pinecone",
                            "Amazon S3",
                            "Google Cloud Storage",
                            "Azure Blob Storage"};
  for (std::size_t i = 0; i < kDbTypeCount; ++i) {
    const auto t = static_cast<DbType>(i);
    EXPECT_EQ(db_type_key(t), keys[i]);
    EXPECT_EQ(db_type_display_name(t), displays[i]);
    // Starting from "x" shows that the quoted key is appended and the old content kept: for mysql
    // the result is x"mysql".
    std::string out = "x";
    db_type_as_str(t, out);
    EXPECT_EQ(out, "x\"" + std::string(keys[i]) + "\"");
    // Every key written reads back, by the JSON reader and by the loose parse.
    EXPECT_EQ(*read_db_type(json(keys[i])), t);
    // The reader takes the variant name as a second spelling, such as AzureBlob beside azureblob.
    EXPECT_EQ(*read_db_type(json(std::string(db_type_variant_name(t)))), t);
    EXPECT_EQ(parse_db_type(keys[i]), t) << keys[i];
  }
}

TEST(DbType, LooseParse) {
  struct Case {
    const char* text;
    std::optional<DbType> expected;
  };
  // Letter case is ignored and a hyphenated form can be an alias, but nothing is trimmed or
  // completed: " postgres" and "postgre" both fail. "SQL-Server" is accepted while the display
  // name "SQL Server", with a space, is not.
  const Case cases[] = {
      {"PostgreSQL", DbType::PostgreSQL},
      {"PG", DbType::PostgreSQL},
      {"postgres", DbType::PostgreSQL},
      {"MariaDB", DbType::MySQL},
      {"SQL-Server", DbType::MSSQL},
      {"sqlserver", DbType::MSSQL},
      {"ora", DbType::Oracle},
      {"SF", DbType::Snowflake},
      {"gbq", DbType::BigQuery},
      {"rs", DbType::Redshift},
      {"mongo", DbType::MongoDB},
      {"scylla", DbType::Cassandra},
      {"ScyllaDB", DbType::Cassandra},
      {"dynamo", DbType::DynamoDB},
      {"AWS-S3", DbType::S3},
      {"google-cloud-storage", DbType::GCS},
      {"azureblob", DbType::AzureBlob},
      {"Azure-Blob", DbType::AzureBlob},
      {"azure-storage", DbType::AzureBlob},
      {" postgres", std::nullopt},
      {"postgres ", std::nullopt},
      {"", std::nullopt},
      {"sql server", std::nullopt},
      {"postgre", std::nullopt},
      {"azure", std::nullopt},
      {"google", std::nullopt},
      {"SQL Server", std::nullopt},
      {"\xc4\xb0", std::nullopt},  // dotted capital I lowers to two code points
  };
  for (const auto& c : cases) EXPECT_EQ(parse_db_type(c.text), c.expected) << "'" << c.text << "'";
}

TEST(DbType, JsonReaderIsExact) {
  EXPECT_EQ(*read_db_type(json("MSSQL")), DbType::MSSQL);
  EXPECT_EQ(*read_db_type(json("mssql")), DbType::MSSQL);
  // A variant without data may also be written as an object with one key, where the key is the
  // name and the value is null.
  EXPECT_EQ(*read_db_type(json::object({{"AzureBlob", nullptr}})), DbType::AzureBlob);
  // "sqlserver" satisfies the loose parse yet fails here, and mixed case such as "MsSql" matches
  // neither of the two accepted spellings.
  for (const char* bad : {"MsSql", "sqlserver", "mariadb", "SQL Server", "Postgresql"}) {
    auto r = read_db_type(json(bad));
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with this text. The list names both spellings of each kind, side by side.
    EXPECT_EQ(r.error().rfind("unknown variant `" + std::string(bad) +
                                  "`, expected one of `PostgreSQL`, `postgresql`, `MySQL`, `mysql`, ",
                              0),
              0u)
        << r.error();
    EXPECT_NE(r.error().find("`AzureBlob`, `azureblob`"), std::string::npos);
  }
  EXPECT_EQ(read_db_type(json(1)).error(), "invalid type: integer `1`, expected string or map");
}

TEST(AuthMethod, StoredNames) {
  // Stored names put an underscore between the letters of an acronym, hence "i_a_m" and "l_d_a_p".
  // They are part of the stored data, so the more natural "api_key" is an unknown variant below.
  const char* names[] = {"username_password", "i_a_m", "kerberos",     "certificate",
                         "a_p_i_key",         "token", "windows_auth", "l_d_a_p"};
  for (std::size_t i = 0; i < kAuthMethodCount; ++i) {
    const auto m = static_cast<AuthMethod>(i);
    EXPECT_EQ(auth_method_name(m), names[i]);
    EXPECT_EQ(*read_auth_method(json(names[i])), m);
  }
  std::string out;
  auth_method_as_str(AuthMethod::ApiKey, out);
  EXPECT_EQ(out, "\"a_p_i_key\"");
  json object = json::object();
  write_auth_method_field(object, AuthMethod::Ldap);
  EXPECT_EQ(object, json({{"auth_method", "l_d_a_p"}}));
  auto bad = read_auth_method(json("api_key"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error(),
      "unknown variant `api_key`, expected one of `username_password`, `i_a_m`, `kerberos`, `certificate`, "
      "`a_p_i_key`, `token`, `windows_auth`, `l_d_a_p`");
}

// A mode has a stored name and a URL value that can differ: VerifyCa is "verify_c_a" in JSON and
// "verify-ca" in a URL. The reader takes only the stored name.
TEST(SslMode, TwoNamesPerMode) {
  EXPECT_EQ(*read_ssl_mode(json("verify_c_a")), SslMode::VerifyCa);
  EXPECT_FALSE(read_ssl_mode(json("verify-ca")).ok());
  auto bad = read_ssl_mode(json("verify_ca"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "unknown variant `verify_ca`, expected one of `disable`, `prefer`, `require`, `verify_c_a`, "
            "`verify_full`");
  std::string text;
  ssl_mode_url_value(SslMode::VerifyCa, text);
  EXPECT_EQ(text, "verify-ca");
  EXPECT_EQ(ssl_mode_text(SslMode::VerifyFull), "verify-full");
  json object = json::object();
  write_ssl_mode_field(object, SslMode::VerifyCa);
  EXPECT_EQ(object, json({{"ssl_mode", "verify_c_a"}}));
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  write_ssl_mode_field(ordered, SslMode::Disable);
  EXPECT_EQ(ordered.dump(), R"({"ssl_mode":"disable"})");
  // Certificate checking starts between these two modes: Require does not count as verifying,
  // VerifyCa does.
  EXPECT_FALSE(ssl_mode_verifies(SslMode::Require));
  EXPECT_TRUE(ssl_mode_verifies(SslMode::VerifyCa));
}

}  // namespace
}  // namespace tarnwell::models
