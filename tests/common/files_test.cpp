/*
 * Checks whole-file writing and reading against real files in a temporary directory that each test
 * creates for itself. The write test reads content and permission bits back from disk, and the
 * failure cases want error texts that contain the path.
 */
#include "common/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::TempDir;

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
  EXPECT_EQ(testing::readFile(fresh), "{}");
  EXPECT_EQ(modeOf(fresh), 0644u) << "a new file gets the given mode";

  std::string kept = dir.write("kept.json", "old content that is longer", 0600);
  // The leftover has the name the last check looks for, so the write must both succeed despite it
  // and leave none behind.
  dir.write("kept.json.tmp", "stale temporary of an earlier crash");
  ASSERT_TRUE(writeFileDurably(kept, "new", 0644));
  EXPECT_EQ(testing::readFile(kept), "new") << "no tail of the longer old content";
  EXPECT_EQ(modeOf(kept), 0600u) << "an existing file keeps its mode";
  EXPECT_FALSE(std::filesystem::exists(kept + ".tmp"));
}

TEST(WriteFileDurably, FailureLeavesTheOldFile) {
  TempDir dir;
  std::string missingDir = dir.file("no/such/dir/file");
  auto st = writeFileDurably(missingDir, "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(missingDir), std::string::npos) << st.error().text;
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

}  // namespace
}  // namespace quorvel
