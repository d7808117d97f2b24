// A send error is of no use to the agent (systemd notices a missing READY or WATCHDOG by
// itself), so it is dropped. The environment is left in place: the administrator scripts the
// agent starts must not see a socket that is not theirs, but they run through ProcessRunner,
// whose children inherit it; NotifyAccess=main in the unit makes systemd ignore anything
// they might send.
#include "agent/core/service_notifier.h"

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace quorvel::core {
namespace {

// A whole unsigned decimal number, nothing before or after it.
std::optional<std::uint64_t> parseUnsigned(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::fromEnvironment() {
  ServiceNotifier notifier;
  const auto usec = parseUnsigned(::getenv("WATCHDOG_USEC"));
  const char* pidText = ::getenv("WATCHDOG_PID");
  const auto pid = parseUnsigned(pidText);
  const bool forUs = pidText == nullptr || (pid && *pid == static_cast<std::uint64_t>(::getpid()));
  if (usec && *usec > 0 && forUs) {
    notifier.watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
  }

  // Only the two forms a local service manager uses; anything else leaves the notifier inert.
  const char* name = ::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return notifier;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (length < 2 || length >= sizeof address.sun_path) return notifier;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no terminating zero, length counts
  notifier.socket_ = address;
  notifier.socketLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  return notifier;
}

void ServiceNotifier::ready() const { send("READY=1"); }

void ServiceNotifier::alive() const {
  if (watchdog_) send("WATCHDOG=1");
}

void ServiceNotifier::status(std::string_view text) const {
  if (!socket_) return;
  std::string message = "STATUS=";
  for (char c : text.substr(0, kStatusMax)) {
    const auto byte = static_cast<unsigned char>(c);
    message.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  send(message);
}

void ServiceNotifier::send(std::string_view message) const {
  if (!socket_) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return;
  // Never blocks: a service manager that does not read its socket must not stop the scheduler
  // whose loop sends the watchdog message; a message it has no room for is dropped.
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&*socket_), socketLength_);
}

}  // namespace quorvel::core
