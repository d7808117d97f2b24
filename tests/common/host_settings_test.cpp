#include "common/host_settings.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "tests/support/harness_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using test::TempDir;

struct LookupCase {
  const char* why;
  std::string text;
  const char* key;
  const char* want;
};

// A key that is absent or has no value is a success with empty text, so each row expects a value.
// The key is matched as a prefix at the very start of a line, and the value runs from the first =
// to the second: "mysqlrootpwd=ab=cd" gives "ab".
TEST(LookupSetting, TableOfCases) {
  const LookupCase cases[] = {
      {"plain entry", "mysqlrootpwd=secret\n", "mysqlrootpwd", "secret"},
      {"later line wins", "mysqlrootpwd=one\nmysqlrootpwd=two\n", "mysqlrootpwd", "two"},
      {"value cut at a second =", "mysqlrootpwd=ab=cd\n", "mysqlrootpwd", "ab"},
      {"prefix match: more characters before =", "mysqlrootpwdX=pfx\n", "mysqlrootpwd", "pfx"},
      {"the link tool's short key does not match", "mysqlrootpw=\n", "mysqlrootpwd", ""},
      {"blanks around the value trimmed, inner kept", "amiadminpwd= \t a b \t\n", "amiadminpwd", "a b"},
      {"leading space before the key is no entry", " mysqlrootpwd=x\n", "mysqlrootpwd", ""},
      {"leading tab before the key is no entry", "\tmysqlrootpwd=x\n", "mysqlrootpwd", ""},
      {"a # before the key is no entry", "#mysqlrootpwd=x\n", "mysqlrootpwd", ""},
      {"key compared with its case", "MYSQLROOTPWD=x\n", "mysqlrootpwd", ""},
      {"CR before the line end is not part of the value", "mysqlrootpwd=crlf\r\n", "mysqlrootpwd", "crlf"},
      {"last line without line end", "a=b\nmysqlrootpwd=last", "mysqlrootpwd", "last"},
      {"empty file", "", "mysqlrootpwd", ""},
      {"key without = gives empty and does not fail", "mysqlrootpwd\n", "mysqlrootpwd", ""},
      {"key without = replaces an earlier value", "mysqlrootpwd=a\nmysqlrootpwd\n", "mysqlrootpwd", ""},
      {"quotes belong to the value", "amiadminpwd=\"q\"\n", "amiadminpwd", "\"q\""},
      {"the other key is ignored", "amiadminpwd=adm\nmysqlrootpwd=db\n", "mysqlrootpwd", "db"},
      {"symbols @ : / # kept", "mysqlrootpwd=p@ss:w/o#rd\n", "mysqlrootpwd", "p@ss:w/o#rd"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto got = lookupSetting(in, c.key);
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

TEST(LookupSetting, LineOverLimitIsReadError) {
  // The key and its = take 13 bytes, so the filler brings the line to exactly kMaxSettingsLine.
  // The line end is not counted.
  std::string atLimit = "mysqlrootpwd=" + std::string(kMaxSettingsLine - 13, 'x') + "\n";
  std::istringstream okIn(atLimit);
  EXPECT_TRUE(lookupSetting(okIn, "mysqlrootpwd").has_value()) << "65,535 bytes is still a line";

  // A good entry stands before the overlong line. The lookup must still report the error instead
  // of returning the "ok" it has already met.
  std::string over = "mysqlrootpwd=ok\n" + std::string(kMaxSettingsLine + 1, 'y') + "\n";
  std::istringstream badIn(over);
  auto got = lookupSetting(badIn, "mysqlrootpwd");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SettingsFailure::kReadError);
}

TEST(ReadSetting, MissingFileCannotOpen) {
  TempDir dir;
  auto got = readSetting(dir.file("absent.conf"), "mysqlrootpwd");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SettingsFailure::kCannotOpen);
  EXPECT_EQ(got.error().text, "open " + dir.file("absent.conf") + ": No such file or directory");
}

// The agent's line for a settings file it cannot read names the file and the cause after the
// fixed text.
TEST(ReadSetting, FailureLineNamesTheFileAndTheCause) {
  TempDir dir;
  struct Case {
    const char* why;
    std::function<std::string()> make;  // the path to read
    std::string line;                   // the line, with "<path>" for the path
  } cases[] = {
      {"missing", [&] { return dir.file("absent.conf"); },
       " [!] No quorvel configuration found: open <path>: No such file or directory"},
      {"a directory", [&] { return dir.path().string(); },
       " [!] Could not read quorvel configuration file: read <path>: Is a directory"},
      {"a line over the limit, by number", [&] { return dir.write("long.conf", "a=b\nc=d\n" + std::string(kMaxSettingsLine + 1, 'x')); },
       " [!] Could not read quorvel configuration file: read <path>: line 3 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = c.make();
    auto got = readSetting(path, "mysqlrootpwd");
    ASSERT_FALSE(got.has_value()) << c.why;
    std::string want = c.line;
    want.replace(want.find("<path>"), 6, path);
    EXPECT_EQ(settingsFailureLine(got.error()), want) << c.why;
  }
}

// An empty key is a valid result and differs from a failed read, so callers can tell a blank file
// from a missing one.
TEST(ReadServerKey, TrimsWhiteSpace) {
  struct Case {
    const char* why;
    const char* content;
    const char* want;
  } cases[] = {
      {"only a line end gives the empty key", "\n", ""},
      {"CR LF after the key removed", "abc123\r\n", "abc123"},
      {"blanks and tabs around removed, inner kept", " \tkey with blank\t \n", "key with blank"},
      {"empty file gives the empty key", "", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto got = readServerKey(dir.write("quorvel.key", c.content));
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
  EXPECT_FALSE(readServerKey(dir.file("missing.key")).has_value());
  // On Linux a directory can be opened for reading and only the read itself fails, so this case
  // catches a reader that checks nothing but the open.
  std::filesystem::create_directory(dir.file("key-is-a-directory"));
  EXPECT_FALSE(readServerKey(dir.file("key-is-a-directory")).has_value()) << "a read error is no empty key";
}

// Made by the sqlite3 program, so that this test links no SQLite of its own and can see
// readRegisterEmail unload the library.
void makeRegisterDb(const std::string& path, const std::string& sql) {
  auto made = test::runCommand({"sqlite3", path}, sql);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  ASSERT_EQ(made->status, 0) << sql << ": " << made->err;
}

bool sqliteMapped() {
  // RTLD_NOLOAD yields a handle only when the library is already loaded, so asking does not load
  // it. A successful call adds a reference, which dlclose must give back or the probe itself would
  // keep the library mapped.
  void* handle = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(ReadRegisterEmail, LastRowNullAndMissingPieces) {
  TempDir dir;
  std::string three = dir.file("three.db");
  makeRegisterDb(three,
                 "CREATE TABLE register(id INTEGER PRIMARY KEY, email TEXT);"
                 "INSERT INTO register(email) VALUES('a@x'),('b@x'),('c@x');");
  EXPECT_EQ(readRegisterEmail(three), "c@x") << "the third row's address";

  std::string nullLast = dir.file("null.db");
  makeRegisterDb(nullLast,
                 "CREATE TABLE register(email TEXT);"
                 "INSERT INTO register VALUES('a@x'),(NULL);");
  EXPECT_EQ(readRegisterEmail(nullLast), "") << "NULL counts as empty text";

  std::string noTable = dir.file("notable.db");
  makeRegisterDb(noTable, "CREATE TABLE other(x TEXT);");
  EXPECT_EQ(readRegisterEmail(noTable), "");

  std::string missing = dir.file("missing.db");
  // SQLite's default open mode would create an empty database here, which is why the absence of
  // the file is checked after the read.
  EXPECT_EQ(readRegisterEmail(missing), "");
  EXPECT_FALSE(std::filesystem::exists(missing)) << "opened read-only, never created";

  std::string notSqlite = dir.write("text.db", "register\nemail=a@x\n");
  EXPECT_EQ(readRegisterEmail(notSqlite), "") << "a file that is no database";

  // Comes last so that it covers the failing reads above as well as the good ones: a handle left
  // open on any of those paths would show here.
  EXPECT_FALSE(sqliteMapped()) << "SQLite stays mapped after the read";
}

// The agent's reads return their failure; tests/agent/fatal_test.cpp has the lines and the
// statuses the agent ends with.
TEST(AgentSettings, ReadsReturnTheirFailureAndLogNothing) {
  TempDir dir;
  HostPaths paths{dir.file("quorvel.conf"), dir.file("quorvel.key"), dir.file("register.db")};
  test::LogCapture log;

  auto missing = readMysqlPassword(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SettingsFailure::kCannotOpen);
  EXPECT_STREQ(settingsFailureLine(missing.error().kind), " [!] No quorvel configuration found");

  dir.write("quorvel.conf", std::string(kMaxSettingsLine + 1, 'z'));
  auto tooLong = readAdminPassword(paths);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().kind, SettingsFailure::kReadError);
  EXPECT_STREQ(settingsFailureLine(tooLong.error().kind), " [!] Could not read quorvel configuration file");

  dir.write("quorvel.conf", "mysqlrootpwd=root\namiadminpwd=admin\n");
  EXPECT_EQ(readMysqlPassword(paths).value_or("?"), "root");
  EXPECT_EQ(readAdminPassword(paths).value_or("?"), "admin");
  EXPECT_EQ(log.text(), "") << "whoever maps a failure logs it";
}

}  // namespace
}  // namespace quorvel
