// The control socket's server. One thread waits in poll() on the listening socket and an eventfd
// that a stop request writes, so it costs nothing while nobody asks and stops at once. It serves
// one connection at a time: a request is a line of at most 4 KiB that must arrive within 5 s,
// and its answer must be taken within 5 s, so a caller that connects and says nothing holds the
// socket for 5 s at most and never reaches the agent's other tasks. Connections that arrive
// meanwhile wait in the listen queue (16 deep), each bounded by its own client's time limit.
//
// Three locks keep the socket root's: the directory is 0700 and root's, the socket is 0600, and
// every connection's credentials are checked (SO_PEERCRED) before its request is read.
#include "agent/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "agent/control/socket_io.h"
#include "common/log.h"

namespace quorvel::control {
namespace {

std::string errnoText(const std::string& what, int error = errno) { return what + ": " + std::strerror(error); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether a process accepts connections on the socket at `path` (a full listen queue counts as
// serving); false when nobody does (ECONNREFUSED). The error side for anything else.
Result<bool> isServed(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return fail(errnoText("socket"));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == EAGAIN) return true;
  if (errno == ECONNREFUSED) return false;
  return fail(errnoText(std::string("connect to ") + address.sun_path));
}

}  // namespace

bool peerAllowed(const std::optional<Peer>& peer) { return peer && peer->uid == 0; }

std::optional<Peer> peerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return Peer{cred.pid, cred.uid, cred.gid};
}

Result<UniqueFd> listenOn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  sockaddr_un address{};
  if (name.empty() || name.find('/') != std::string::npos) return fail("bad socket name " + name);
  if (!fillAddress(path, address)) return fail("the socket path " + path + " is too long");

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoText("cannot create " + dir));
  // O_NOFOLLOW: a link planted at the directory's name is refused, not followed.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(dir + " is no directory (a link, or a file); left alone");
    return fail(errnoText("cannot open " + dir));
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return fail(errnoText("cannot read " + dir));
  if (st.st_uid != ::geteuid()) {
    return fail(dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to us; left alone");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(dirFd.get(), 0700) != 0) return fail(errnoText("cannot chmod " + dir));

  // What an earlier run left at the name: only a socket that nobody serves is removed.
  struct stat at {};
  if (::fstatat(dirFd.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(at.st_mode)) return fail(path + " exists and is no socket; left alone");
    auto served = isServed(address);
    if (!served) return tl::unexpected(served.error());
    if (*served) return fail("another process serves " + path);
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errnoText("cannot remove the stale socket " + path));
    }
  } else if (errno != ENOENT) {
    return fail(errnoText("cannot look at " + path));
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(errnoText("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errnoText("cannot bind " + path));
  }
  // Until this chmod the socket has the umask's mode; the 0700 directory keeps others out.
  if (::fchmodat(dirFd.get(), name.c_str(), 0600, 0) != 0 || ::listen(fd.get(), 16) != 0) {
    const std::string text = errnoText("cannot set up " + path);
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return fail(text);
  }
  return fd;
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& dir, const std::string& name,
                                                            ControlHandler& handler,
                                                            std::chrono::milliseconds requestLimit) {
  auto listener = listenOn(dir, name);
  if (!listener) return tl::unexpected(listener.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(errnoText("eventfd"));
  return std::unique_ptr<ControlServer>(
      new ControlServer(std::move(*listener), std::move(wake), dir + "/" + name, handler, requestLimit));
}

ControlServer::ControlServer(UniqueFd listener, UniqueFd wake, std::string path, ControlHandler& handler,
                             std::chrono::milliseconds requestLimit)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      path_(std::move(path)),
      handler_(handler),
      requestLimit_(requestLimit) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "control");
    serve(stop);
  });
}

ControlServer::~ControlServer() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Only the socket this server made: a later server may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void ControlServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::printf("[!] %s: %s", "Control socket", std::strerror(errno));
      return;
    }
    if (stop.stop_requested()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() >= 0) {
      answer(std::move(connection));
      continue;
    }
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors or memory: the connection stays queued, so wait a little before trying
    // again instead of spinning on it.
    log::printf("[!] %s: %s", "Control socket: accept", std::strerror(errno));
    pollfd wake{wake_.get(), POLLIN, 0};
    (void)::poll(&wake, 1, 1000);
  }
}

void ControlServer::answer(UniqueFd connection) { answerConnection(connection.get(), handler_, requestLimit_); }

void answerConnection(int fd, ControlHandler& handler, std::chrono::milliseconds limit) {
  auto reply = [&](const Result<Json>& answer) {
    (void)sendAll(fd, encodeAnswer(answer), std::chrono::steady_clock::now() + limit);
  };
  const std::optional<Peer> peer = peerOf(fd);
  if (!peerAllowed(peer)) {
    log::printf(" [!] Control socket: refused a caller that is not root (uid %s, pid %s)",
                peer ? std::to_string(peer->uid).c_str() : "unknown",
                peer ? std::to_string(peer->pid).c_str() : "unknown");
    reply(fail(kRootOnly));
    return;
  }

  RequestReader reader;
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  char buffer[1024];
  while (reader.state() == RequestReader::State::kMore) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reader.add(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      reader.end();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the caller went away
    const IoResult ready = waitReady(fd, POLLIN, deadline);
    if (ready == IoResult::kTimedOut) {
      const bool seconds = limit.count() % 1000 == 0;
      reply(fail("no request came within " + std::to_string(seconds ? limit.count() / 1000 : limit.count()) +
                 (seconds ? " s" : " ms")));
      return;
    }
    if (ready == IoResult::kFailed) return;
  }
  if (reader.state() == RequestReader::State::kTooLong) {
    reply(fail("the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes"));
    return;
  }
  if (reader.state() == RequestReader::State::kEmpty) {
    reply(fail("no request came"));
    return;
  }
  auto request = parseRequest(reader.line());
  if (!request) {
    reply(tl::unexpected(request.error()));
    return;
  }
  Result<Json> answer = fail("the request failed");
  try {
    answer = dispatch(handler, *request);
  } catch (const std::exception& e) {
    answer = fail(std::string("the request failed: ") + e.what());
  }
  reply(answer);
}

}  // namespace quorvel::control
