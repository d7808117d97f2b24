#include "agent/backup/transfer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/curl.h"
#include "tests/support/local_http.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_dir.h"

namespace quorvel::backup {
namespace {

using test::LocalHttpServer;
using test::readFile;
using test::RefusingPort;
using test::statusKiB;
using test::TempDir;

// Header lines passed in have to end with CRLF themselves, as in "Location: /final\r\n", because
// Content-Length is appended straight after them. The length is taken from the body and so matches
// it; a test that wants a broken transfer has to write its answer by hand.
std::string response(int status, const std::string& headers, const std::string& body = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(PutFile, StreamsTheFileWithItsExactLengthAndType) {
  TempDir dir;
  // 200000 filler bytes plus 3 give the 200003 expected below. The tail differs from the filler,
  // so a lost or misplaced last piece would show.
  const std::string content = std::string(200000, 'a') + "end";
  const std::string path = dir.write("x.aes256", content);
  LocalHttpServer::Request seen;
  LocalHttpServer server([&](const LocalHttpServer::Request& r) {
    seen = r;
    return LocalHttpServer::ok("", 200);
  });
  ASSERT_TRUE(putFile(server.url("/up?sig=1"), path));
  // rfind with position 0 matches at the start of the text and nowhere else. The query string has
  // to arrive unchanged.
  EXPECT_EQ(seen.head.rfind("PUT /up?sig=1 HTTP/1.1\r\n", 0), 0u) << seen.head;
  // The leading CRLF ties the match to the start of a header line.
  EXPECT_NE(seen.head.find("\r\nContent-Length: 200003\r\n"), std::string::npos) << seen.head;
  EXPECT_NE(seen.head.find("\r\nContent-Type: application/gzip\r\n"), std::string::npos) << seen.head;
  EXPECT_EQ(seen.head.find("Transfer-Encoding"), std::string::npos) << "not chunked";
  EXPECT_EQ(seen.head.find("Expect:"), std::string::npos) << "no 100-continue wait";
  EXPECT_EQ(seen.body, content);
}

TEST(PutFile, SucceedsOnlyWhenAnHttpServerTookTheWholeBodyWith2xx) {
  TempDir dir;
  const std::string content = "encrypted bytes";
  const std::string path = dir.write("x.aes256", content);
  const std::string victim = dir.file("victim");
  RefusingPort refusing;
  struct Case {
    const char* why;
    std::string answer;  // to a request for /up; /final answers 200
    bool ok;
    std::string url;     // instead of the server's /up
  } cases[] = {
      {"created", response(201, ""), true, ""},
      {"no content", response(204, ""), true, ""},
      {"forbidden", response(403, "", "no"), false, ""},
      {"server error", response(500, "", "oops"), false, ""},
      {"redirect repeats the PUT with the whole body", response(307, "Location: /final\r\n"), true, ""},
      {"redirect to a local file", response(307, "Location: file://" + victim + "\r\n"), false, ""},
      {"local file address", "", false, "file://" + victim},
      {"no server", "", false, "http://" + refusing.hostPort() + "/up"},
      {"not a URL", "", false, "::"},
  };
  for (const auto& c : cases) {
    std::string finalBody;
    LocalHttpServer server([&](const LocalHttpServer::Request& r) {
      // By the time the 307 is answered the file has been sent once, so the second PUT carries the
      // full body only if reading starts again from the first byte.
      if (r.head.rfind("PUT /final ", 0) == 0) {
        finalBody = r.body;
        return response(200, "");
      }
      return c.answer;
    });
    Status got = putFile(c.url.empty() ? server.url("/up") : c.url, path);
    // The error text exists just for a failed Status, hence the condition before it is read.
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.why << ": " << (got ? "" : got.error().text);
    if (c.answer.find("/final") != std::string::npos) {
      EXPECT_EQ(finalBody, content) << c.why;
    }
    EXPECT_FALSE(std::filesystem::exists(victim)) << c.why << ": nothing written to a local file";
  }
  EXPECT_FALSE(putFile("http://127.0.0.1:1/", dir.file("missing"))) << "no file";
}

TEST(PutFile, DropsATransferThatMovesNoByte) {
  TempDir dir;
  const std::string path = dir.write("x.aes256", "bytes");
  // An empty answer stands for a server that accepts the request and then sends nothing. The
  // expected error shows that the stall limit ends the wait, not a closed connection.
  LocalHttpServer silent([](const LocalHttpServer::Request&) { return std::string(); });
  TransferLimits limits;
  // The figure reappears in both expected error texts, so they have to change together.
  limits.stall = std::chrono::milliseconds(300);
  Status put = putFile(silent.url("/up"), path, limits);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "no byte moved for 300 ms");
  // A directory of its own, so that being empty afterwards proves getFile removed whatever it had
  // begun to write.
  TempDir target;
  Status got = getFile(silent.url("/get"), target.path().string() + "/", "restore.tgz", "nobody", limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "no byte moved for 300 ms");
  EXPECT_TRUE(std::filesystem::is_empty(target.path())) << "no temporary file left";
}

// The body is streamed: a large archive costs a fixed buffer, not its size.
TEST(PutFile, ResidentMemoryStaysFlatForALargeSparseFile) {
  constexpr off_t kSize = off_t{128} << 20;
  TempDir dir;
  const std::string path = dir.file("big.aes256");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the 128 MiB file takes up almost no disk space and
    // is made at once.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  LocalHttpServer::Request seen;
  LocalHttpServer server([&](const LocalHttpServer::Request& r) {
    // Takes over the head and the byte count but not the body. The server runs in this same
    // process, so a copy of 128 MiB would count towards the peak being measured.
    seen.head = r.head;
    seen.bodyBytes = r.bodyBytes;
    return response(200, "");
  });
  // libcurl is opened by the first transfer of the process; its mappings are no cost of the upload.
  ASSERT_TRUE(CurlEasy::create());
  // Resets the peak resident size to the current one.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // VmRSS is the present resident size and VmHWM its peak since the reset above, so their
  // difference is what the upload added.
  const long before = statusKiB("VmRSS:");
  ASSERT_TRUE(putFile(server.url("/up"), path));
  const long peak = statusKiB("VmHWM:");
  EXPECT_EQ(seen.bodyBytes, static_cast<std::uint64_t>(kSize));
  EXPECT_NE(seen.head.find("\r\nContent-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
  // 16 MiB is an eighth of the file: room for buffers and threads, but far too little for the
  // whole body in memory.
  EXPECT_LT(peak - before, 16 * 1024) << "peak grew by " << (peak - before) << " KiB for a " << (kSize >> 20)
                                      << " MiB upload";
}

// Downloads go into a subdirectory, so helper files written to dir_ itself do not appear when the
// target directory is listed.
class GetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "backup");
    backupDir_ = (dir_.path() / "backup").string() + "/";
  }
  TempDir dir_;
  std::string backupDir_;
};

TEST_F(GetFileTest, ReplacesTheTargetOnlyAfterACompleteSuccess) {
  const std::string source = dir_.write("source", "a local secret");
  RefusingPort refusing;
  struct Case {
    const char* why;
    std::string answer;  // to a request for /get; /final answers "redirected"
    std::string url;     // instead of the server's /get
    bool ok;
    std::string content;  // of the target afterwards
  } cases[] = {
      {"shorter body replaces from the first byte", response(200, "", "new"), "", true, "new"},
      {"redirect followed", response(302, "Location: /final\r\n"), "", true, "redirected"},
      {"error page", response(404, "", "not found"), "", false, "the old, longer content"},
      {"broken transfer", "HTTP/1.1 200 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", "", false,
       "the old, longer content"},
      {"redirect to a local file", response(302, "Location: file://" + source + "\r\n"), "", false,
       "the old, longer content"},
      {"local file address", "", "file://" + source, false, "the old, longer content"},
      {"no server", "", "http://" + refusing.hostPort() + "/get", false, "the old, longer content"},
  };
  for (const auto& c : cases) {
    // Restored before each case, so every failure has old content to preserve. Writing "new" over
    // it in place without truncation would leave "new old, longer content", which the first case
    // would catch.
    dir_.write("backup/restore.tgz", "the old, longer content");
    LocalHttpServer server([&](const LocalHttpServer::Request& r) {
      if (r.head.rfind("GET /final ", 0) == 0) return response(200, "", "redirected");
      return c.answer;
    });
    Status got = getFile(c.url.empty() ? server.url("/get") : c.url, backupDir_, "restore.tgz", "nobody");
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.why << ": " << (got ? "" : got.error().text);
    EXPECT_EQ(readFile(backupDir_ + "restore.tgz"), c.content) << c.why;
    // The target has to be the sole entry, whether the download succeeded or failed.
    EXPECT_EQ(namesIn(backupDir_), std::set<std::string>{"restore.tgz"}) << c.why << ": no temporary file left";
  }
}

TEST_F(GetFileTest, NewFileGetsTheUsualModeAndTheOwnerWhereItExists) {
  LocalHttpServer server([](const LocalHttpServer::Request&) { return response(200, "", "data"); });
  // umask can be read only by setting it, so the old value is put back at once. A mask of 022
  // gives an expected mode of 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "Debian has the nobody user";
  // Only root may give a file to another user, so without root the expected owner is the process
  // itself. An unknown owner name must not make the download fail; the file then stays with the
  // process's own ids.
  struct Case {
    const char* owner;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"nobody", ::geteuid() == 0 ? nobody->pw_uid : ::geteuid(), ::geteuid() == 0 ? nobody->pw_gid : ::getegid()},
      {"quorvel-no-such-user", ::geteuid(), ::getegid()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(getFile(server.url("/get"), backupDir_, std::string("file-") + c.owner, c.owner));
    struct stat info {};
    ASSERT_EQ(::stat((backupDir_ + "file-" + c.owner).c_str(), &info), 0);
    // The 07777 mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << c.owner;
    EXPECT_EQ(info.st_uid, c.uid) << c.owner;
    EXPECT_EQ(info.st_gid, c.gid) << c.owner;
  }
}

}  // namespace
}  // namespace quorvel::backup
