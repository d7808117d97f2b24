/*
 * Takes an exclusive flock and hands the open descriptor to the caller as proof of ownership. The
 * single try sorts failures by their held flag, and the waiting form repeats only those where
 * another process has the lock, returning other errors at once.
 */
#include "agent/alarms/ledger_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stop_token>

#include "common/files.h"

namespace quorvel::alarms {

LedgerLock tryLockLedger(const std::string& path) {
  auto failed = [&](const std::string& what) {
    return tl::unexpected(LedgerLockFailure{what + " " + path + ": " + std::strerror(errno), false});
  };
  if (Status made = createPrivateDirectory(std::filesystem::path(path).parent_path().string()); !made) {
    return tl::unexpected(LedgerLockFailure{made.error().text, false});
  }
  // The lock belongs to the open file description, so without O_CLOEXEC a program started later
  // could keep it held.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return failed("cannot open the trunk ledger's lock");
  struct stat st {};
  // Checks the opened descriptor, not the path, which could meanwhile name another file.
  if (::fstat(fd.get(), &st) != 0) return failed("cannot read the trunk ledger's lock");
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(LedgerLockFailure{"the trunk ledger's lock " + path + " is no regular file", false});
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return tl::unexpected(LedgerLockFailure{"the trunk ledger's lock " + path + " is held by another process", true});
    }
    return failed("cannot lock");
  }
  return fd;
}

LedgerLock lockLedger(const std::string& path, const Clock& clock, Clock::Duration wait) {
  constexpr Clock::Duration kEvery = std::chrono::milliseconds(100);
  const Clock::MonoTime end = clock.monotonicTime() + wait;
  for (;;) {
    LedgerLock lock = tryLockLedger(path);
    // The deadline is tested after the try, so a wait of 0 still makes one.
    if (lock || !lock.error().held || clock.monotonicTime() >= end) return lock;
    clock.sleepFor(kEvery, std::stop_token());
  }
}

}  // namespace quorvel::alarms
