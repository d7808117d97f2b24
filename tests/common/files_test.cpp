#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using test::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file-type bits, so the result compares directly with a mode such as 0644.
  return st.st_mode & 07777;
}

TEST(WriteFileDurably, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  std::string fresh = dir.file("fresh.json");
  ASSERT_TRUE(writeFileDurably(fresh, "{}", 0644));
  EXPECT_EQ(test::readFile(fresh), "{}");
  EXPECT_EQ(modeOf(fresh), 0644u) << "a new file gets the given mode";

  std::string kept = dir.write("kept.json", "old content that is longer", 0600);
  dir.write("kept.json.tmp", "stale temporary of an earlier crash");
  ASSERT_TRUE(writeFileDurably(kept, "new", 0644));
  EXPECT_EQ(test::readFile(kept), "new") << "no tail of the longer old content";
  EXPECT_EQ(modeOf(kept), 0600u) << "an existing file keeps its mode";
  EXPECT_FALSE(std::filesystem::exists(kept + ".tmp"));
}

// A link planted at the target (or at its temporary's name) is replaced by a file of the given
// mode; the file it names keeps its content and its mode, which is never handed on.
TEST(WriteFileDurably, APlantedLinkIsReplacedNeverFollowed) {
  TempDir dir;
  const std::string victim = dir.write("victim", "the victim's content", 0644);
  const std::string target = dir.file("state.json");
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileDurably(target, "{}", 0600));
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the new file's mode, not the victim's";
  EXPECT_EQ(test::readFile(target), "{}");
  EXPECT_EQ(test::readFile(victim), "the victim's content");
  EXPECT_EQ(modeOf(victim), 0644u);
}

TEST(WriteFileDurably, FailureLeavesTheOldFile) {
  TempDir dir;
  std::string missingDir = dir.file("no/such/dir/file");
  auto st = writeFileDurably(missingDir, "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(missingDir), std::string::npos) << st.error().text;
}

// A step that fails gives back its name and errno (the callers build their texts from them),
// removes the temporary and leaves whatever stands at the target.
TEST(CommitDurably, AFailedStepRemovesTheTemporaryAndLeavesTheTarget) {
  struct Case {
    const char* why;
    bool commitAPipe;  // fsync refuses a pipe's descriptor
    bool targetIsDirectory;
    std::string_view step;
    int error;
  };
  const Case cases[] = {
      {"fsync fails", true, false, "fsync", EINVAL},
      {"rename fails: a directory stands at the target", false, true, "rename", EISDIR},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string target = dir.file("target");
    dir.write(c.targetIsDirectory ? "target/inside" : "target", c.targetIsDirectory ? "kept" : "old");
    std::string temp = dir.write("target.tmp", "new");
    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
    UniqueFd readEnd;
    if (c.commitAPipe) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      readEnd = UniqueFd(ends[0]);
      file = UniqueFd(ends[1]);
    }

    auto committed = commitDurably(std::move(file), temp, target);
    ASSERT_FALSE(committed) << c.why;
    EXPECT_EQ(committed.error().step, c.step) << c.why;
    EXPECT_EQ(committed.error().error, c.error) << c.why;
    EXPECT_FALSE(std::filesystem::exists(temp)) << c.why << ": the temporary is removed";
    if (c.targetIsDirectory) {
      EXPECT_EQ(test::readFile(dir.file("target/inside")), "kept") << c.why;
    } else {
      EXPECT_EQ(test::readFile(target), "old") << c.why;
    }
  }
}

TEST(WriteAll, ZeroOrTheErrno) {
  TempDir dir;
  std::string path = dir.write("out", "");
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  std::string data(1 << 20, 'x');
  EXPECT_EQ(writeAll(out.get(), data), 0);
  EXPECT_EQ(test::readFile(path), data);

  UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(writeAll(readOnly.get(), "x"), EBADF) << "the errno of the failed write, not -1 or a count";
}

TEST(ReadWholeFile, ErrorsNameThePath) {
  TempDir dir;
  // The explicit length 3 keeps the NUL; built from the literal alone, the string would end after
  // "x".
  EXPECT_EQ(readWholeFile(dir.write("a", std::string("x\0y", 3))).value(), std::string("x\0y", 3));
  auto missing = readWholeFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("missing"), std::string::npos);
  EXPECT_FALSE(readWholeFile(dir.path().string())) << "a directory is a read error";
}

TEST(IsPlainFileName, OnlyNamesThatStayInTheirDirectory) {
  struct Case {
    const char* why;
    std::string name;
    bool plain;
  } cases[] = {
      {"a name", "20260307090503.tar.aes256", true},
      {"a dot file", ".hidden", true},
      {"three dots are a name", "...", true},
      {"empty", "", false},
      {"the directory itself", ".", false},
      {"its parent", "..", false},
      {"a path up", "../db", false},
      {"an absolute path", "/etc/passwd", false},
      {"a subdirectory", "sub/dir", false},
      {"a NUL cuts the path short", std::string("ok\0x", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlainFileName(c.name), c.plain) << c.why;
}

}  // namespace
}  // namespace quorvel
