// The control socket: how it is made (never through a link, never over something that is no
// socket), who it serves, and one request and answer through it with the real client.
#include "agent/control/control_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/control/control_client.h"
#include "agent/control/queries.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::control {
namespace {

// Answers every command with its name and the argument it got, or fails when told to.
class EchoHandler final : public ControlHandler {
 public:
  Result<Json> status() override { return answer({{"command", "status"}}); }
  Result<Json> blocks() override { return answer({{"command", "blocks"}}); }
  Result<Json> testRoute(const std::string& number) override {
    return answer({{"command", "test-route"}, {"number", number}});
  }
  // Both fields are sent back, so a test can see that the trunk and the `all` flag crossed the
  // socket separately.
  Result<Json> unblock(const UnblockRequest& r) override {
    return answer({{"command", "unblock"}, {"trunk", r.trunk}, {"all", r.all}});
  }
  // This and outbox() fail in two different ways, by a returned error and by an exception. The
  // server has to turn both into an answer.
  Result<Json> check() override { return fail("the check failed"); }
  Result<Json> outbox() override { throw std::runtime_error("a bug"); }

  // Only answer() raises this, so check() and outbox() leave it alone. A test can use it to prove
  // that a refused request never got here.
  int calls = 0;

 private:
  Result<Json> answer(Json value) {
    ++calls;
    return value;
  }
};

// Uses lstat(), so a link reports itself and not its target. The result holds the file type as
// well as the permissions, which is why callers mask it with 07777 or ask S_ISSOCK.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A socket bound at `path` that nobody serves any more: what an agent that was killed leaves.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds into a zeroed structure, so the path always
  // ends in a null byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind() creates the name in the file system, and closing the descriptor does not remove it.
  // What stays behind is a socket file on which every connect() is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

// What one raw connection gets for `bytes`.
std::string exchange(const std::string& path, const std::string& bytes) {
  // Speaks to the server without the client's code, so that a test can send bytes the real client
  // would not produce.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Differs from anything the server answers, so a failed connection shows up as such in the
    // comparison and does not look like an empty answer.
    return "<no connection>";
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The sending side is shut by now, so the server sees the end of the input. Without that, an
  // empty request or one without a line end would leave both sides waiting for each other.
  std::string got;
  char buffer[4096];
  // recv() gives 0 only once the server has closed its side, so the loop collects the whole answer
  // even if it comes in pieces, and it relies on the server closing after one answer.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(PeerCheck, ServesRootAlone) {
  struct Case {
    std::optional<Peer> peer;
    bool allowed;
    const char* why;
  };
  // The values are pid, uid and gid, and the uid alone decides: {100, 0, 1000} is served although
  // its group is not root's, while {100, 1000, 0} is refused although its group is.
  const std::vector<Case> cases = {
      {Peer{100, 0, 0}, true, "root"},
      {Peer{100, 0, 1000}, true, "root with another group"},
      {Peer{100, 1000, 0}, false, "a user in the root group"},
      {Peer{100, 65534, 65534}, false, "nobody"},
      {std::nullopt, false, "credentials that could not be read"},
  };
  for (const Case& c : cases) EXPECT_EQ(peerAllowed(c.peer), c.allowed) << c.why;
}

TEST(ListenOn, MakesARootOnlyDirectoryAndSocket) {
  test::TempDir tmp;
  const std::string dir = tmp.file("run/quorvel");
  // Only the parent is made here. The last part of the path is left for listenOn() to create, so
  // the mode checked below is its own doing.
  fs::create_directories(tmp.file("run"));
  auto fd = listenOn(dir, "control.sock");
  ASSERT_TRUE(fd) << fd.error().text;
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(modeOf(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(dir + "/control.sock")));
  EXPECT_EQ(modeOf(dir + "/control.sock") & 07777, 0600u);

  // An existing directory that others may enter loses their access.
  test::TempDir open;
  // Sets the mode to 0755 outright, so the 0700 expected afterwards must come from listenOn()
  // tightening a directory it did not make.
  fs::permissions(open.path(), fs::perms(0755));
  ASSERT_TRUE(listenOn(open.path().string(), "control.sock"));
  EXPECT_EQ(modeOf(open.path().string()) & 07777, 0700u);
}

TEST(ListenOn, ReplacesOnlyASocketThatNobodyServes) {
  test::TempDir tmp;
  const std::string path = tmp.file("control.sock");
  leaveStaleSocket(path);
  // `first` stays in scope until the end of the test and keeps the socket served. If it were
  // dropped here, the second call would find a stale socket and rightly replace it.
  auto first = listenOn(tmp.path().string(), "control.sock");
  ASSERT_TRUE(first) << "a stale socket is replaced: " << first.error().text;

  // While the first one serves, a second agent leaves it alone.
  auto second = listenOn(tmp.path().string(), "control.sock");
  ASSERT_FALSE(second);
  // A live socket and a stale one look the same in the file system, so listenOn() must find out
  // whether someone answers before it removes the name.
  EXPECT_EQ(second.error().text, "another process serves " + path);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
}

TEST(ListenOn, LeavesAloneWhatIsNoSocket) {
  test::TempDir tmp;
  const std::string target = tmp.write("target", "precious");
  struct Case {
    const char* why;
    std::function<void(const std::string&)> plant;
  };
  // Each entry plants one kind of thing at the socket's name. The two links differ in what
  // following them would do: one leads to a file with content, the other to a name that does not
  // exist yet.
  const std::vector<Case> cases = {
      {"a link to a file", [&](const std::string& at) { fs::create_symlink(target, at); }},
      {"a dangling link", [&](const std::string& at) { fs::create_symlink(tmp.file("nowhere"), at); }},
      {"a regular file", [&](const std::string& at) { tmp.write(fs::path(at).filename().string(), "data"); }},
      {"a directory", [&](const std::string& at) { fs::create_directory(at); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a name of its own, control0.sock to control3.sock, because what an earlier
    // case planted is meant to stay in place.
    const std::string name = "control" + std::to_string(n++) + ".sock";
    const std::string at = tmp.file(name);
    c.plant(at);
    // symlink_status() does not follow links, so a link that had been replaced by its target's
    // kind of file would show up as a change of type.
    const auto before = fs::symlink_status(at).type();
    auto fd = listenOn(tmp.path().string(), name);
    ASSERT_FALSE(fd) << c.why;
    EXPECT_EQ(fd.error().text, at + " exists and is no socket; left alone") << c.why;
    EXPECT_EQ(fs::symlink_status(at).type(), before) << c.why;
  }
  EXPECT_EQ(test::readFile(target), "precious");
  EXPECT_FALSE(fs::exists(tmp.file("nowhere"))) << "nothing made through the dangling link";

  // The directory itself must not be a link.
  test::TempDir elsewhere;
  // Here the last part of the directory's path is the link. The directory it leads to must stay
  // empty, which shows that the refusal comes before the socket is made.
  fs::create_directory_symlink(elsewhere.path(), tmp.file("linked"));
  auto viaLink = listenOn(tmp.file("linked"), "control.sock");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text, tmp.file("linked") + " is no directory (a link, or a file); left alone");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is given the handler by reference, and the temporary directory holds its socket,
    // so both have to exist before it starts.
    auto server = ControlServer::start(tmp_.path().string(), "control.sock", handler_);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }
  std::string socket() const { return tmp_.file("control.sock"); }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // server stops before the handler it calls and the directory its socket lies in go away.
  test::TempDir tmp_;
  EchoHandler handler_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, AnswersOneRequestPerConnection) {
  auto status = askAgent(socket(), ControlRequest{Command::kStatus, "", "", false});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, (Json{{"command", "status"}}));
  // The number has a space in it and must arrive unchanged. The server passes on the text it was
  // given and does not tidy it.
  auto route = askAgent(socket(), ControlRequest{Command::kTestRoute, "0044 1", "", false});
  ASSERT_TRUE(route) << route.error().text;
  EXPECT_EQ(*route, (Json{{"command", "test-route"}, {"number", "0044 1"}}));
  auto all = askAgent(socket(), ControlRequest{Command::kUnblock, "", "", true});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Json{{"command", "unblock"}, {"trunk", ""}, {"all", true}}));

  // A handler's failure and a handler that throws are answers too, and the server goes on.
  auto check = askAgent(socket(), ControlRequest{Command::kCheck, "", "", false});
  ASSERT_FALSE(check);
  // An agent that answers with an error is still running. The flag must stay false, or a caller
  // would take the failure for an agent that is not there.
  EXPECT_FALSE(check.error().notRunning);
  EXPECT_EQ(check.error().text, "the check failed");
  auto outbox = askAgent(socket(), ControlRequest{Command::kOutbox, "", "", false});
  ASSERT_FALSE(outbox);
  EXPECT_EQ(outbox.error().text, "the request failed: a bug");
  // Asked after the exception, so this also shows that the throw ended one request and not the
  // server.
  EXPECT_TRUE(askAgent(socket(), ControlRequest{Command::kBlocks, "", "", false}));
}

TEST_F(ControlServerTest, RefusesRequestsThatAreTooLongOrNoJson) {
  // One byte more than kMaxRequestBytes before the line end, the smallest request that is too
  // long.
  EXPECT_EQ(exchange(socket(), std::string(kMaxRequestBytes + 1, ' ') + "\n"),
            R"({"ok":false,"error":"the request is longer than 4096 bytes"})" "\n");
  EXPECT_EQ(exchange(socket(), "status\n"), R"({"ok":false,"error":"the request is no JSON"})" "\n");
  // This one is sound JSON, so it passes the parser and is refused by the command's name. The
  // quotes around the name are escaped, since the answer is JSON itself.
  EXPECT_EQ(exchange(socket(), R"({"command":"rm"})" "\n"), R"({"ok":false,"error":"unknown command \"rm\""})" "\n");
  EXPECT_EQ(exchange(socket(), ""), R"({"ok":false,"error":"no request came"})" "\n");
  // A request without a line end is complete at the end of its input.
  EXPECT_EQ(exchange(socket(), R"({"command":"status"})"), R"({"ok":true,"result":{"command":"status"}})" "\n");
  // Four refusals came before the one good request, so a count of 1 shows that each of them was
  // answered without calling the handler.
  EXPECT_EQ(handler_.calls, 1) << "only the last one reached the handler";
}

TEST_F(ControlServerTest, RefusesACallerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Even with the directory and the socket open to everyone, the credentials decide.
  fs::permissions(tmp_.path(), fs::perms(0755));
  // With these modes the connect() of another user succeeds, so the refusal below can only come
  // from the check of the caller's credentials.
  fs::permissions(socket(), fs::perms(0666));
  test::LogCapture log;
  // The child of a test with threads makes system calls only: everything is ready before fork().
  sockaddr_un address{};
  // Address and request are built before the fork. In the child another thread's lock, such as the
  // allocator's, may stay held for ever, so the child must not allocate memory.
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
  const std::string request = R"({"command":"status"})" "\n";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first: once the uid is no longer 0 the process may not change its gid.
    // The exit statuses 2 and 3 tell the parent which step failed, and _exit() keeps the child
    // from running the test program's own cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char got[512];
    // The child cannot report through the test framework, so it passes the server's answer to the
    // parent through the pipe as it comes.
    for (ssize_t n; (n = ::recv(fd, got, sizeof got, 0)) > 0;) (void)!::write(pipeFds[1], got, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buffer[512];
  // This ends only when no write end of the pipe is open, which is why the parent has closed its
  // own copy before it reads.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  EXPECT_EQ(got, R"({"ok":false,"error":"only root may use the control socket"})" "\n");
  EXPECT_EQ(handler_.calls, 0) << "the request was never read";
  // The child's pid is expected, not that of the test, so the log line must describe the process
  // at the other end of the connection.
  EXPECT_NE(log.text().find(" [!] Control socket: refused a caller that is not root (uid 65534, pid " +
                            std::to_string(child) + ")"),
            std::string::npos)
      << log.text();
}

TEST_F(ControlServerTest, GoesAwayWithItsSocket) {
  server_.reset();
  // symlink_status() looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  auto gone = askAgent(socket(), ControlRequest{});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().notRunning) << gone.error().text;
}

TEST(AskAgent, TellsAnAgentThatDoesNotRunFromOneThatFails) {
  test::TempDir tmp;
  auto none = askAgent(tmp.file("control.sock"), ControlRequest{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().notRunning) << "no socket";
  auto noDir = askAgent(tmp.file("missing/control.sock"), ControlRequest{});
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().notRunning) << "no directory";
  // The third way of not running: the name exists and is a socket, but nobody listens. The answer
  // has to be the same as with no socket at all.
  leaveStaleSocket(tmp.file("control.sock"));
  auto stale = askAgent(tmp.file("control.sock"), ControlRequest{});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().notRunning) << "a socket an ended agent left";
  EXPECT_EQ(stale.error().text, "the agent does not run (nothing serves " + tmp.file("control.sock") + ")");

  const std::string file = tmp.write("file.sock", "");
  // On Linux connect() refuses a regular file with the same error as a stale socket, so the client
  // cannot tell them apart by that error alone. Here it must not claim that the agent is not
  // running.
  auto notSocket = askAgent(file, ControlRequest{});
  ASSERT_FALSE(notSocket);
  EXPECT_FALSE(notSocket.error().notRunning) << "something else lies there: " << notSocket.error().text;
}

}  // namespace
}  // namespace quorvel::control
