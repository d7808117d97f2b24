/*
 * Keeps one child process that can be stopped and started again under the same name, polls the
 * agent's saved check state, and makes the log line and disk usage that the checks react to.
 * Polling repeats a single read, so a missing or undecodable file just means another try until the
 * deadline.
 */
#include "tests/e2e/check_state_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorvel::test {

NamedProcess::NamedProcess(const std::string& path) : path_(path) {
  std::filesystem::copy_file("/bin/sleep", path_);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  start();
}

// Does nothing while a child is held. A failed spawn puts pid_ back to -1, because posix_spawn
// leaves its value unspecified then.
bool NamedProcess::start() {
  if (pid_ > 0) return true;
  std::vector<char*> argv{const_cast<char*>(path_.c_str()), const_cast<char*>("900"), nullptr};
  if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  return pid_ > 0;
}

// Waiting after SIGKILL reaps the child, so no zombie keeps the pid once this returns.
void NamedProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<alarms::CheckState> checkStateIn(const Sandbox& box) {
  const std::string path = box.path(kCheckState);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in the file's place gives nothing, even if
  // its target is a sound state.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto state = alarms::decodeCheckState(readFile(path));
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<alarms::CheckState> waitForCheckState(const Sandbox& box,
                                                    const std::function<bool(const alarms::CheckState&)>& want,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto state = checkStateIn(box);
    if (state && want(*state)) return state;
    // Checked after the read, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string loginLineNow(const std::string& user, std::string& stamp) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%b %e %H:%M:%S", &local);  // "Dec  6": the padded day would not read
  std::string day = text;
  // %e pads a one-digit day with a space: "Jan  5 09:07:03" has it at index 4 and becomes "Jan 5
  // 09:07:03"; "Jan 15" has a digit there and stays.
  if (day[4] == ' ') day.erase(4, 1);
  stamp = std::to_string(local.tm_year + 1900) + " " + day;
  return "[" + day + "] LOGIN " + user + ": Web Interface login successful. Accepted request for " + user +
         " from 10.1.2.3.\n";
}

bool writePages(const std::string& path, std::size_t pages) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data(pages * 4096, 'd');
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close comes first so that the descriptor is released after a short write too, as on a full
  // tmpfs.
  return ::close(fd) == 0 && ok;
}

}  // namespace quorvel::test
