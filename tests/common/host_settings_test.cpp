/*
 * Exercises the settings lookup on in-memory streams, then the file readers on temporary files,
 * and last the agent variants, which end the process on fatal input. The lookup and reader tests
 * inspect returned values and error kinds; the agent tests fork a child and judge its exit status
 * and log text. The register databases are built by a separate sqlite3 process, because one test
 * also checks that the SQLite library is no longer mapped into this process after the reads.
 */
#include "common/host_settings.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.h"
#include "tests/support/harness_env.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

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
  auto made = testing::runCommand({"sqlite3", path}, sql);
  // A failed ASSERT here returns from this helper only; the calling test goes on with its next
  // statement.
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

// The agent variants end the process; run them in a child and look at status and log.
struct ChildOutcome {
  int status;
  std::string log;
};

// Runs fn in a forked child whose log goes to a file, and returns the exit status with that log.
// Status 42 means fn came back instead of ending the process, and -1 means the child did not exit
// normally, for example by a signal. The child leaves through _exit, so it never continues into
// the parent's remaining tests.
template <typename Fn>
ChildOutcome inChild(const TempDir& dir, Fn fn) {
  std::string logPath = dir.file("child.log");
  pid_t pid = ::fork();
  if (pid == 0) {
    // O_TRUNC empties the log for each child, so a line from an earlier case cannot satisfy a
    // later check.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    log::setFd(fd);
    fn();
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The log is read only after waitpid has seen the child end, so nothing more can be added to it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::readFile(logPath)};
}

TEST(AgentSettings, FatalCasesEndWithTheirStatusAndLine) {
  TempDir dir;
  // These are only names; none of the files exists yet. The cases below add them one by one, so
  // their order matters.
  HostPaths paths{dir.file("quorvel.conf"), dir.file("quorvel.key"), dir.file("register.db")};

  auto missingConf = inChild(dir, [&] { getMysqlPassword(paths); });
  // A configuration problem ends with status 0, a key problem below with 1. Neither can be
  // mistaken for the 42 of a function that returned.
  EXPECT_EQ(missingConf.status, 0);
  EXPECT_NE(missingConf.log.find(" [!] No quorvel configuration found\n"), std::string::npos) << missingConf.log;

  dir.write("quorvel.conf", std::string(kMaxSettingsLine + 1, 'z'));
  auto tooLong = inChild(dir, [&] { getAdminPassword(paths); });
  EXPECT_EQ(tooLong.status, 0);
  EXPECT_NE(tooLong.log.find(" [!] Could not read quorvel configuration file\n"), std::string::npos) << tooLong.log;

  auto noKey = inChild(dir, [&] { getServerKey(paths); });
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.log.find(" [!] You must register your server to use this module\n"), std::string::npos);

  dir.write("quorvel.key", "k\n", 0000);
  if (::geteuid() != 0) {  // root reads a mode-0 file all the same
    auto unreadable = inChild(dir, [&] { getServerKey(paths); });
    EXPECT_EQ(unreadable.status, 1);
  }

  dir.write("quorvel.conf", "mysqlrootpw=\n");
  // The child reports the result through its own status: 7 for an empty password, 8 for any other.
  // A fatal exit inside getMysqlPassword would give neither.
  auto linkToolFile = inChild(dir, [&] { ::_exit(getMysqlPassword(paths).empty() ? 7 : 8); });
  EXPECT_EQ(linkToolFile.status, 7) << "the link tool's file gives an empty password and goes on";
}

}  // namespace
}  // namespace quorvel
