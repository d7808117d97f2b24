// The project's error value and result type. Operations that can fail because of the
// environment (a file, the broker, the database, a child process, bad input) return
// Result<T>; only what cannot happen is asserted.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quorvel {

struct Error {
  std::string text;  // human-readable, as it goes into a log line
  int code = 0;      // the peer's reply code where it gave one (AMQP 403, ...), else 0

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for the failing side: `return fail("no such file");`
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

// The text of a failed system call, "<what>: <strerror(error)>", where `what` names the call
// and its object ("open /etc/quorvel.conf", "fork/exec /usr/sbin/pidof").
inline std::string errnoText(std::string_view what, int error = errno) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

// For operations that return nothing on success. A type of its own so that a status cannot be
// dropped unread by accident; `(void)` says that it is dropped on purpose.
class [[nodiscard]] Status : public tl::expected<void, Error> {
 public:
  using tl::expected<void, Error>::expected;
  Status() = default;
  Status(tl::expected<void, Error> other) : tl::expected<void, Error>(std::move(other)) {}  // NOLINT: implicit
};

}  // namespace quorvel
