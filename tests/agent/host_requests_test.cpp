#include "agent/host_requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "common/log.h"
#include "tests/support/fake_runner.h"
#include "tests/support/local_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace quorvel::agent {
namespace {

using test::FakeRunner;
using test::LocalHttpServer;
using test::readFile;
using test::RefusingPort;
using test::ScopedTz;
using Request = test::LocalHttpServer::Request;
using test::TempDir;

// Keeps a proxy of the machine running the tests out of the way of loopback requests.
class LoopbackHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("no_proxy")) old_ = old;
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("no_proxy", old_->c_str(), 1);
    } else {
      ::unsetenv("no_proxy");
    }
  }

 private:
  std::optional<std::string> old_;
};
class GetExternalIP : public LoopbackHttp {};
class GetResponse : public LoopbackHttp {};

// ---- getTimezoneOffset

std::chrono::system_clock::time_point utc(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return std::chrono::system_clock::from_time_t(::timegm(&t));
}

TEST(GetTimezoneOffset, SecondsEastOfUtcWithDaylightSaving) {
  struct Case {
    const char* why;
    const char* tz;
    std::chrono::system_clock::time_point at;
    int want;
  } cases[] = {
      {"east by a fractional hour, +05:30", "IST-5:30", utc(2024, 7, 1), 19800},
      {"west by a fractional hour, -03:30", "NST+3:30", utc(2024, 1, 15), -12600},
      {"UTC", "UTC0", utc(2024, 7, 1), 0},
      {"zone with DST, winter", "EST5EDT,M3.2.0,M11.1.0", utc(2024, 1, 15), -18000},
      {"zone with DST, summer: the hour counts", "EST5EDT,M3.2.0,M11.1.0", utc(2024, 7, 1), -14400},
      {"southern DST in January", "AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2024, 1, 15), 39600},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(getTimezoneOffset(c.at), c.want) << c.why;
  }
}

// ---- findIPv4

TEST(FindIPv4, FirstCandidateOnly) {
  struct Case {
    const char* why;
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {"plain answer", "203.0.113.9\n", "203.0.113.9"},
      {"leading zeros dropped", "010.001.002.003", "10.1.2.3"},
      {"all zeros", "000.000.000.000", "0.0.0.0"},
      {"inside HTML", "<body>Current IP Address: 198.51.100.4</body>", "198.51.100.4"},
      {"first candidate out of range hides a later valid one", "999.1.1.1 then 5.6.7.8", std::nullopt},
      {"256 is out of range", "1.2.3.256", std::nullopt},
      {"255 is in range", "255.255.255.255", "255.255.255.255"},
      {"no candidate", "no address here", std::nullopt},
      {"empty body", "", std::nullopt},
      {"three groups only", "1.2.3", std::nullopt},
      {"four digits before a dot: starts one digit later", "1234.5.6.7", "234.5.6.7"},
      {"last group takes three digits of a longer run", "1.2.3.1234", "1.2.3.123"},
      {"last group of three digits over 255", "1.2.3.4999", std::nullopt},
      {"candidate after a broken one", "1.2.x 9.8.7.6", "9.8.7.6"},
      {"address on a later line", "line one\nyour ip: 192.0.2.1\n", "192.0.2.1"},
      {"version numbers come first", "nginx/1.18.0.1 says 192.0.2.1", "1.18.0.1"},
      {"double dot breaks it", "1..2.3.4 10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(findIPv4(c.body), c.want) << c.why;
}

// The hand scan gives the leftmost match of the pattern, checked against std::regex.
TEST(FindIPv4, SameCandidateAsThePattern) {
  const std::regex pattern(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  const char* bodies[] = {
      "1234.5.6.7",     "12345.6.7.8.9", "1.2.3.4567",  "a1.2.3.4b",      "..1.2.3.4..",  "1.2.3.",
      "1.2.3.4.5.6.7",  "0001.2.3.4",    "9.9.9",       "1.2.3.x4.5.6.7", "77.88.99.100", "5.5.5.5\n6.6.6.6",
      "1.22.333.4444",  "1.2.3 .4",      "",            "x",              "999.999.999.999",
  };
  for (const char* body : bodies) {
    std::cmatch m;
    std::optional<std::string> want;
    if (std::regex_search(body, m, pattern)) {
      // Validate and canonicalise the regex match the same way.
      want = findIPv4(m.str());
    }
    EXPECT_EQ(findIPv4(body), want) << body;
  }
}

// ---- getExternalIP

TEST_F(GetExternalIP, SkipsServicesWithoutAValidFirstAddress) {
  LocalHttpServer noAddress([](const Request&) { return LocalHttpServer::ok("<html>no address today</html>"); });
  LocalHttpServer padded([](const Request&) { return LocalHttpServer::ok("Your IP: 010.001.002.003\n"); });
  LocalHttpServer outOfRange([](const Request&) { return LocalHttpServer::ok("999.1.1.1 and 5.6.7.8"); });
  LocalHttpServer errorPage([](const Request&) { return LocalHttpServer::ok("denied for 192.0.2.77", 403); });

  EXPECT_EQ(getExternalIP({noAddress.hostPort(), padded.hostPort()}), "10.1.2.3")
      << "the page without an address is passed over, in either order";
  EXPECT_EQ(getExternalIP({outOfRange.hostPort(), noAddress.hostPort() + "/plain"}), "0.0.0.0")
      << "the valid second address of a body is not looked at";
  EXPECT_GE(outOfRange.requests(), 1);
  EXPECT_EQ(getExternalIP({outOfRange.hostPort(), errorPage.hostPort() + "/myip"}), "192.0.2.77")
      << "an error page is searched like any body";
}

TEST_F(GetExternalIP, UnreachableServiceIsLoggedAndTheNextOneAsked) {
  test::LogCapture log;
  RefusingPort refusing;
  LocalHttpServer noAddress([](const Request&) { return LocalHttpServer::ok("nothing"); });

  EXPECT_EQ(getExternalIP({refusing.hostPort(), noAddress.hostPort()}), "0.0.0.0");
  EXPECT_EQ(noAddress.requests(), 1) << "asked whether it came before or after the refusing one";
  const std::string text = log.text();
  EXPECT_NE(text.find(" http://" + refusing.hostPort() + " - "), std::string::npos) << text;
  EXPECT_NE(text.find("onnect"), std::string::npos) << "the error text follows: " << text;
}

TEST_F(GetExternalIP, EveryServiceWithoutAddressGivesZeros) {
  LocalHttpServer noAddress([](const Request&) { return LocalHttpServer::ok("try again later"); });
  std::vector<std::string> urls;
  for (int i = 0; i < 13; ++i) urls.push_back(noAddress.hostPort() + "/s" + std::to_string(i));
  EXPECT_EQ(getExternalIP(urls), "0.0.0.0");
  EXPECT_EQ(noAddress.requests(), 13) << "each service asked exactly once";
}

TEST_F(GetExternalIP, NewRandomOrderPerCall) {
  LocalHttpServer first([](const Request&) { return LocalHttpServer::ok("192.0.2.1"); });
  LocalHttpServer second([](const Request&) { return LocalHttpServer::ok("192.0.2.2"); });
  std::set<std::string> seen;
  // A fixed order gives the same answer 40 times; a fair shuffle does so with odds 2^-39.
  for (int i = 0; i < 40 && seen.size() < 2; ++i) seen.insert(getExternalIP({first.hostPort(), second.hostPort()}));
  EXPECT_EQ(seen, (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(GetExternalIP, ServiceThatNeverAnswersIsCutOffByTheLimit) {
  test::LogCapture log;
  LocalHttpServer silent([](const Request&) { return std::string(); });
  EXPECT_EQ(getExternalIP({silent.hostPort()}, std::chrono::milliseconds(200)), "0.0.0.0");
  EXPECT_NE(log.text().find("http://" + silent.hostPort() + " - "), std::string::npos) << log.text();
}

// A raw answer with these extra header lines; without a length, the body runs to the close.
std::string rawAnswer(const std::string& body, bool withLength, const std::string& headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + headers +
         (withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) +
         "Connection: close\r\n\r\n" + body;
}

TEST_F(GetExternalIP, CompressedAnswerIsNeitherAskedForNorInflated) {
  // 8 MiB of zeros and then an address, gzip-compressed to about 8 KiB: a small bomb. Read
  // as sent, it is a binary body over the cap and its address is never seen.
  TempDir dir;
  const std::string plain = dir.file("plain");
  {
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string tail = " 192.0.2.9\n";
    const bool written = ::pwrite(fd, tail.data(), tail.size(), 8 << 20) == static_cast<ssize_t>(tail.size());
    ::close(fd);
    ASSERT_TRUE(written);
  }
  SystemProcessRunner runner;
  auto gzip = runner.run("/bin/gzip", {"-c", plain}, ProcessLimits{std::chrono::seconds(30), std::size_t{1} << 20});
  ASSERT_TRUE(gzip && gzip->succeeded());

  std::atomic<bool> askedForEncoding{false};
  for (bool withLength : {true, false}) {
    LocalHttpServer bomb([&](const Request& r) {
      std::string head = r.head;
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (head.find("accept-encoding") != std::string::npos) askedForEncoding = true;
      return rawAnswer(gzip->output, withLength, "Content-Encoding: gzip\r\n");
    });
    test::LogCapture log;
    EXPECT_EQ(getExternalIP({bomb.hostPort()}), "0.0.0.0") << "with length " << withLength;
    EXPECT_NE(log.text().find("http://" + bomb.hostPort() + " - answer larger than 4096 bytes\n"), std::string::npos)
        << log.text();
  }
  EXPECT_FALSE(askedForEncoding.load()) << "no compressed encoding is offered";
}

TEST_F(GetExternalIP, AnswerOverTheCapIsAFailedService) {
  const std::string large = std::string(1 << 20, 'x') + " 192.0.2.8\n";
  LocalHttpServer withLength([&](const Request&) { return rawAnswer(large, true); });
  LocalHttpServer untilClose([&](const Request&) { return rawAnswer(large, false); });
  LocalHttpServer justUnder([](const Request&) { return rawAnswer(std::string(4086, ' ') + "192.0.2.7\n", true); });
  test::LogCapture log;
  EXPECT_EQ(getExternalIP({withLength.hostPort()}), "0.0.0.0") << "an announced length over the cap";
  EXPECT_EQ(getExternalIP({untilClose.hostPort()}), "0.0.0.0") << "a body that runs on to the close";
  EXPECT_EQ(getExternalIP({justUnder.hostPort()}), "192.0.2.7") << "4096 bytes are read whole";
  EXPECT_NE(log.text().find("http://" + untilClose.hostPort() + " - answer larger than 4096 bytes\n"),
            std::string::npos)
      << log.text();
}

// ---- getResponse

TEST_F(GetResponse, BodyWhateverTheStatus) {
  LocalHttpServer server([](const Request&) { return LocalHttpServer::ok("broken inside", 500); });
  auto body = getResponse(server.url(), "", "");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "broken inside");
}

TEST_F(GetResponse, BasicAuthOnlyWithUserAndPassword) {
  // The server answers with the Authorization header it got, or "none".
  LocalHttpServer server([](const Request& r) {
    const auto at = r.head.find("Authorization: ");
    return LocalHttpServer::ok(at == std::string::npos ? "none" : r.head.substr(at, r.head.find("\r\n", at) - at));
  });
  struct Case {
    const char* why;
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"both given", "user", "pass", "Authorization: Basic dXNlcjpwYXNz"},
      {"no password", "user", "", "none"},
      {"no user", "", "pass", "none"},
      {"neither", "", "", "none"},
  };
  for (const auto& c : cases) {
    auto body = getResponse(server.url(), c.user, c.password);
    ASSERT_TRUE(body) << c.why << ": " << body.error().text;
    EXPECT_EQ(*body, c.want) << c.why;
  }
}

TEST_F(GetResponse, FollowsRedirectsWithinLimitsAndOnlyToHttp) {
  LocalHttpServer target([](const Request&) { return LocalHttpServer::ok("arrived"); });
  const std::string targetUrl = target.url("/end");
  // "/hop/N" redirects to "/hop/N-1", and "/hop/0" to the target.
  LocalHttpServer hops([targetUrl](const Request& r) {
    const auto start = r.head.find("/hop/") + 5;
    const int n = std::atoi(r.head.c_str() + start);
    const std::string next = n == 0 ? targetUrl : "/hop/" + std::to_string(n - 1);
    return "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  LocalHttpServer toFile([](const Request&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n");
  });

  auto ten = getResponse(hops.url("/hop/9"), "", "");  // nine hops and the jump to the target
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(*ten, "arrived") << "ten redirects are followed";
  EXPECT_FALSE(getResponse(hops.url("/hop/10"), "", "")) << "the eleventh is not";
  EXPECT_FALSE(getResponse(toFile.url(), "", "")) << "a redirect to file: is refused";
  EXPECT_FALSE(getResponse("file:///etc/hostname", "", "")) << "only http and https are fetched";
  EXPECT_FALSE(getResponse("not a url", "", ""));
}

TEST_F(GetResponse, HonoursTheProxyVariable) {
  // The proxy gets the absolute URL of a host that does not exist and answers for it.
  LocalHttpServer proxy([](const Request& r) {
    return LocalHttpServer::ok(r.head.rfind("GET http://echo.invalid/ip ", 0) == 0 ? "via proxy" : "direct?");
  });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  auto body = getResponse("http://echo.invalid/ip", "", "");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "via proxy");
}

// ---- runExternalScript

class RunExternalScript : public ::testing::Test {
 protected:
  std::string script(const char* name, const std::string& body) {
    return dir_.write(std::string("scripts/") + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string scriptDir() const { return dir_.file("scripts") + "/"; }

  TempDir dir_;
  SystemProcessRunner runner_;
};

TEST_F(RunExternalScript, ArgumentsOneByOneAndOutputReturned) {
  script("args", "for a in \"$@\"; do echo \"<$a>\"; done; echo err >&2");
  EXPECT_EQ(runExternalScript(runner_, "args", {"one two", "$HOME", "", "-x"}, scriptDir()),
            "<one two>\n<$HOME>\n<>\n<-x>\n")
      << "each argument arrives whole and uninterpreted; standard error is not returned";
}

TEST_F(RunExternalScript, FailureIsLoggedAndOutputStillReturned) {
  script("three", "echo printed; exit 3");
  test::LogCapture log;
  EXPECT_EQ(runExternalScript(runner_, "three", {}, scriptDir()), "printed\n");
  EXPECT_EQ(runExternalScript(runner_, "absent", {}, scriptDir()), "");
  const std::string text = log.text();
  EXPECT_NE(text.find(" [!] : exit status 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [!] : fork/exec " + scriptDir() + "absent: No such file or directory\n"), std::string::npos)
      << text;
}

TEST_F(RunExternalScript, ScriptLimits) {
  static_assert(kScriptLimits.time >= std::chrono::minutes(1), "admin work takes a while");
  struct Case {
    const char* why;
    ProcessStop stop;
    const char* reply;
    const char* logged;
  } cases[] = {
      {"killed at its time limit: what it printed is the reply", ProcessStop::kTimeLimit, "partial\n",
       " [!] : time limit reached, process group killed after 120 s; replying with the 8 bytes printed\n"},
      {"output past the cap: an empty reply", ProcessStop::kOutputCap, "",
       " [!] : output over its cap, process group killed at 4194304 bytes; replying empty\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    FakeRunner runner;
    ProcessOutcome killed{"partial\n", 0, SIGKILL};
    killed.stoppedBy = c.stop;
    runner.answers["/usr/libexec/quorvel/report"] = killed;
    EXPECT_EQ(runExternalScript(runner, "report", {}), c.reply) << c.why;
    ASSERT_EQ(runner.limits.size(), 1u);
    EXPECT_EQ(runner.limits[0].time, kScriptLimits.time) << c.why;
    EXPECT_EQ(runner.limits[0].output, kScriptLimits.output) << c.why;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.why << ": " << log.text();
  }
}

TEST_F(RunExternalScript, BackgroundChildDoesNotHoldTheReply) {
  // The script leaves a ten-minute sleep behind on the output pipe; the reply comes when the
  // script itself is done.
  script("detach", "sleep 600 & echo $!");
  test::LogCapture log;
  const std::string reply = runExternalScript(runner_, "detach", {}, scriptDir());
  const pid_t lingering = std::atoi(reply.c_str());
  if (lingering > 0) ::kill(lingering, SIGKILL);
  EXPECT_GT(lingering, 0) << reply;
  EXPECT_EQ(log.text(), "") << "an ordinary end, nothing killed";
}

TEST_F(RunExternalScript, NamesThatLeaveTheDirectoryRunNothing) {
  FakeRunner runner;
  test::LogCapture log;
  const std::vector<std::string> refused = {"../../bin/sh", "sub/dir", "/bin/sh", "", ".", "..", "ok/",
                                            std::string("a\0b", 3)};
  for (const auto& name : refused) {
    EXPECT_EQ(runExternalScript(runner, name, {"x"}, "/usr/libexec/quorvel/"), "") << name;
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(log.text(), "") << "a refused name is not a failure to log";

  runExternalScript(runner, "..hidden", {"a", "b"});
  ASSERT_EQ(runner.calls.size(), 1u) << "a name that only begins with dots is a plain name";
  EXPECT_EQ(runner.calls[0].first, "/usr/libexec/quorvel/..hidden");
  EXPECT_EQ(runner.calls[0].second, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorvel::agent
