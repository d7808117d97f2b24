/*
 * Tests how a FreePBX host is recognised and prepared, using real files in temporary directories.
 * Marker files decide whether the host counts as FreePBX. The preparation then writes the key file
 * first and goes on to the web database directory and the settings file; an error with either file
 * stops it, while a directory that cannot be made does not. createNewFile is tested by itself for
 * exact content, private mode and refusal to replace anything.
 */
#include "server/freepbx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace quorvel::server {
namespace {

using test::readFile;
using test::TempDir;

// Uses lstat, so a link is not followed. A missing path gives 0, which fails a comparison with an
// expected mode such as 0600; the mask drops the file type and keeps the permission, set-id and
// sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Also true for a dangling link, which fileExists counts as absent, so a test can see that
// something occupies the name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets the usual file-creation mask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask returns the mask it replaces, and that is the value kept for the destructor.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  // The mask belongs to the whole process, so it must be put back even when a failed assertion
  // leaves the test early.
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Both functions follow links, and an error on the way to the path counts as absent rather than as
// a failure.
TEST(FileStatus, FilesAndDirectories) {
  TempDir dir;
  std::string file = dir.write("f", "x");
  ::mkdir(dir.file("d").c_str(), 0755);
  ::symlink("f", dir.file("link").c_str());
  ::symlink("missing", dir.file("dangling").c_str());
  struct Case {
    const char* why;
    std::string path;
    bool file;
    bool directory;
  };
  const Case cases[] = {
      {"regular file", file, true, false},
      {"directory", dir.file("d"), false, true},
      {"missing", dir.file("none"), false, false},
      {"link to a file counts as the file", dir.file("link"), true, false},
      {"dangling link counts as absent", dir.file("dangling"), false, false},
      {"below a file (ENOTDIR) counts as absent", file + "/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileExists(c.path), c.file) << c.why;
    EXPECT_EQ(dirExists(c.path), c.directory) << c.why;
  }
}

TEST(IsFreePBX, MarkerFiles) {
  struct Case {
    const char* why;
    // freepbxIsDir has an effect only when freepbx is true.
    bool freepbx;            // /etc/freepbx.conf present
    bool freepbxIsDir;       // ... as a directory
    bool quorvelpbx;         // /etc/quorvelpbx.conf present
    bool want;
  };
  const Case cases[] = {
      {"freepbx.conf alone", true, false, false, true},
      {"both marker files: not treated as FreePBX", true, false, true, false},
      {"no marker", false, false, false, false},
      {"quorvelpbx.conf alone", false, false, true, false},
      {"freepbx.conf as a directory is no file", true, true, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Both marker paths point into this case's own directory, so the result does not depend on the
    // machine running the test.
    ServerPaths paths;
    paths.freepbxConf = dir.file("freepbx.conf");
    paths.quorvelPbxConf = dir.file("quorvelpbx.conf");
    if (c.freepbx && c.freepbxIsDir) ::mkdir(paths.freepbxConf.c_str(), 0755);
    if (c.freepbx && !c.freepbxIsDir) dir.write("freepbx.conf", "");
    if (c.quorvelpbx) dir.write("quorvelpbx.conf", "");
    EXPECT_EQ(isFreePBX(paths), c.want) << c.why;
  }
}

TEST(CreateNewFile, WritesExactlyWithPrivateMode) {
  // Under mask 022 a file created with 0666 would end up as 0644, so finding 0600 below shows that
  // the private mode was really asked for.
  UmaskScope mask(022);
  TempDir dir;
  std::string path = dir.file("quorvel.key");
  // A leftover temporary must neither block the new file nor add its text to it.
  dir.write("quorvel.key.tmp", "left by an interrupted run");

  ASSERT_TRUE(createNewFile(path, "abc").has_value());
  EXPECT_EQ(readFile(path), "abc") << "no line end added";
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(exists(path + ".tmp")) << "the stale temporary is gone";

  std::string empty = dir.file("empty.key");
  ASSERT_TRUE(createNewFile(empty, "").has_value());
  EXPECT_TRUE(exists(empty)) << "an empty install id still creates the file";
  EXPECT_EQ(readFile(empty), "");
}

TEST(CreateNewFile, NeverReplacesWhatIsThere) {
  TempDir dir;
  std::string existing = dir.write("quorvel.key", "old key");
  auto created = createNewFile(existing, "new");
  ASSERT_FALSE(created.has_value());
  // The message carries the path and the system's own error text, which prepareFreePBX's callers
  // see in the same form.
  EXPECT_EQ(created.error().text, "create " + existing + ": File exists");
  EXPECT_EQ(readFile(existing), "old key");
  EXPECT_FALSE(exists(existing + ".tmp"));

  // A link planted at the name is not written through.
  std::string target = dir.file("elsewhere");
  std::string link = dir.file("linked.key");
  ::symlink(target.c_str(), link.c_str());
  // The link dangles, but its name is taken, and that alone has to be enough for a refusal.
  EXPECT_FALSE(createNewFile(link, "new").has_value());
  EXPECT_FALSE(exists(target)) << "the link's target was not created";

  auto noDir = createNewFile(dir.file("missing/quorvel.key"), "x");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().text, "create " + dir.file("missing/quorvel.key") + ": No such file or directory");
}

// A host where the parent directories exist but the key file, the settings file and the web
// database directory do not. Each test changes only the part it is about, and the files last as
// long as the fixture's TempDir.
struct PrepareFixture {
  TempDir dir;
  ServerConfig config;

  PrepareFixture() {
    ::mkdir(dir.file("etc").c_str(), 0755);
    ::mkdir(dir.file("var").c_str(), 0755);
    ::mkdir(dir.file("var/www").c_str(), 0755);
    config.host.keyFile = dir.file("etc/quorvel.key");
    config.host.settingsFile = dir.file("etc/quorvel.conf");
    config.paths.webDbDir = dir.file("var/www/db");
  }
};

TEST(PrepareFreePBX, CreatesWhatIsMissing) {
  // Mask 022 clears no bit of 0600 or 0751, so the modes expected below are the ones asked for.
  UmaskScope mask(022);
  PrepareFixture f;
  std::ostringstream out;
  ASSERT_TRUE(prepareFreePBX(f.config, "2d5f0c7e", out));
  EXPECT_EQ(out.str(), "") << "nothing is printed on success";
  EXPECT_EQ(readFile(f.config.host.keyFile), "2d5f0c7e") << "install id without line end";
  EXPECT_EQ(readFile(f.config.host.settingsFile), "mysqlrootpw=\n");
  EXPECT_EQ(modeOf(f.config.host.settingsFile), 0600u);
  EXPECT_TRUE(dirExists(f.config.paths.webDbDir));
  EXPECT_EQ(modeOf(f.config.paths.webDbDir), 0751u);
}

TEST(PrepareFreePBX, LeavesExistingSettingsAndDirectory) {
  PrepareFixture f;
  // The text differs from the default "mysqlrootpw=" line, so both replacing and appending would
  // be noticed.
  std::string settings = f.dir.write("etc/quorvel.conf", "mysqlrootpwd=secret\n", 0600);
  ::mkdir(f.config.paths.webDbDir.c_str(), 0700);
  std::ostringstream out;
  ASSERT_TRUE(prepareFreePBX(f.config, "", out));
  EXPECT_EQ(readFile(settings), "mysqlrootpwd=secret\n") << "the settings file is left untouched";
  EXPECT_EQ(modeOf(f.config.paths.webDbDir), 0700u) << "an existing directory is left as it is";
  EXPECT_TRUE(exists(f.config.host.keyFile));
  EXPECT_EQ(readFile(f.config.host.keyFile), "") << "an empty install id gives an empty key file";
}

TEST(PrepareFreePBX, DirectoryWithoutParentIsSkipped) {
  PrepareFixture f;
  // Two levels, srv and srv/www, are missing here, so creating just the last directory has to
  // fail.
  f.config.paths.webDbDir = f.dir.file("srv/www/db");
  std::ostringstream out;
  EXPECT_TRUE(prepareFreePBX(f.config, "id", out)) << "a directory that cannot be made does not stop the link";
  EXPECT_FALSE(exists(f.dir.file("srv"))) << "no parent directory is created";
  EXPECT_EQ(readFile(f.config.host.settingsFile), "mysqlrootpw=\n") << "the settings file still follows";
}

TEST(PrepareFreePBX, FileErrorStopsWithItsText) {
  PrepareFixture f;
  f.config.host.keyFile = f.dir.file("nodir/quorvel.key");
  std::ostringstream out;
  EXPECT_FALSE(prepareFreePBX(f.config, "id", out));
  EXPECT_EQ(out.str(), "create " + f.config.host.keyFile + ": No such file or directory\n");
  // The key file is the first step, so neither of the other two may exist after it fails.
  EXPECT_FALSE(exists(f.config.paths.webDbDir)) << "nothing after the failed step runs";
  EXPECT_FALSE(exists(f.config.host.settingsFile));

  // A second fixture, with a working key path, lets the run get as far as the settings file.
  PrepareFixture g;
  g.config.host.settingsFile = g.dir.file("nodir/quorvel.conf");
  std::ostringstream out2;
  EXPECT_FALSE(prepareFreePBX(g.config, "id", out2));
  EXPECT_EQ(out2.str(), "create " + g.config.host.settingsFile + ": No such file or directory\n");
  // A later failure does not take back earlier steps: the result is false, yet the key file stays.
  EXPECT_EQ(readFile(g.config.host.keyFile), "id") << "the key file was written before";
}

}  // namespace
}  // namespace quorvel::server
