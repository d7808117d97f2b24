// The outbox's file and its two kinds of user. Raisers (the scheduler task, backup tasks) append
// and sync under fileMutex_; the broker's I/O task reads the next event to send and removes the
// confirmed ones under memMutex_ only, which nobody holds across a system call, so a slow disk
// never holds up requests. The removals it cannot write at once (a raiser holds the file) stay
// in removals_, and whoever lets go of the file next writes them.
//
// Costs: an event costs one append of 29 bytes plus its body and one fdatasync; its removal one
// 21-byte append without a sync, and the last removal an ftruncate to the 8-byte mark instead.
// With the link up the file thus stays at 8 bytes. A full outbox (10,000 events, 8 MiB) is a
// file of about 8.3 MiB and as much memory.
#include "agent/core/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace quorvel::core {
namespace {

constexpr std::string_view kMark = "QVOUTBX1";
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kEventFixed = 1 + 8 + 8;  // kind, id, raised at
constexpr std::size_t kRemovalPayload = 1 + 8;
constexpr std::size_t kEventOverhead = kHeaderBytes + kEventFixed;        // 29 bytes
constexpr std::size_t kMaxPayload = (std::size_t{8} << 20) + (64 << 10);  // a body of 8 MiB and room
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
constexpr std::size_t kDeadSlack = std::size_t{1} << 20;  // dead records tolerated before a rewrite
constexpr std::uint8_t kEvent = 1;
constexpr std::uint8_t kRemoval = 2;

// CRC-32C (Castagnoli), bit-reflected, as iSCSI and ext4 use it.
const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32c(std::string_view data) {
  const auto& table = crcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

template <typename T>
void putLe(std::string& out, T value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

template <typename T>
T getLe(std::string_view in, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  }
  return static_cast<T>(value);
}

void putRecord(std::string& out, std::string_view payload) {
  std::string header;
  putLe<std::uint32_t>(header, static_cast<std::uint32_t>(payload.size()));
  putLe<std::uint32_t>(header, crc32c(payload));
  putLe<std::uint32_t>(header, crc32c(header));
  out += header;
  out += payload;
}

void putEvent(std::string& out, const OutboxEntry& entry) {
  std::string payload;
  payload.reserve(kEventFixed + entry.body.size());
  payload.push_back(static_cast<char>(kEvent));
  putLe<std::uint64_t>(payload, entry.id);
  putLe<std::int64_t>(payload, entry.raisedAt);
  payload += entry.body;
  putRecord(out, payload);
}

void putRemoval(std::string& out, std::uint64_t id) {
  std::string payload;
  payload.push_back(static_cast<char>(kRemoval));
  putLe<std::uint64_t>(payload, id);
  putRecord(out, payload);
}

std::string errnoText(const std::string& what, const std::string& path, int error = errno) {
  return what + " " + path + ": " + std::strerror(error);
}

std::string droppedLine(std::size_t dropped, const OutboxLimits& limits) {
  return " [!] Outbox full: dropped the oldest " +
         (dropped == 1 ? std::string("event") : std::to_string(dropped) + " events") + " (it keeps at most " +
         std::to_string(limits.maxEvents) + " events and " + std::to_string(limits.maxBytes) + " bytes)";
}

}  // namespace

OutboxScan scanOutbox(std::string_view bytes) {
  OutboxScan scan;
  if (bytes.empty()) return scan;
  if (bytes.size() < kMark.size()) {
    // A file is only ever made whole by a rename, so a short one is not ours.
    if (kMark.substr(0, bytes.size()) == bytes) {
      scan.cutShort = true;
    } else {
      scan.damage = "no outbox mark at byte 0";
    }
    return scan;
  }
  if (bytes.substr(0, kMark.size()) != kMark) {
    scan.damage = "no outbox mark at byte 0";
    return scan;
  }
  std::size_t at = kMark.size();
  scan.wholeBytes = at;
  while (at < bytes.size()) {
    const std::string where = " at byte " + std::to_string(at);
    if (bytes.size() - at < kHeaderBytes) {
      scan.cutShort = true;
      break;
    }
    const auto length = getLe<std::uint32_t>(bytes, at);
    const auto payloadCheck = getLe<std::uint32_t>(bytes, at + 4);
    if (getLe<std::uint32_t>(bytes, at + 8) != crc32c(bytes.substr(at, 8))) {
      scan.damage = "record header check failed" + where;
      break;
    }
    if (length == 0 || length > kMaxPayload) {
      scan.damage = "record length " + std::to_string(length) + " out of range" + where;
      break;
    }
    if (bytes.size() - at - kHeaderBytes < length) {
      scan.cutShort = true;
      break;
    }
    const std::string_view payload = bytes.substr(at + kHeaderBytes, length);
    if (crc32c(payload) != payloadCheck) {
      scan.damage = "record check failed" + where;
      break;
    }
    const auto kind = static_cast<std::uint8_t>(payload[0]);
    if (kind == kEvent && payload.size() >= kEventFixed) {
      OutboxEntry entry{getLe<std::uint64_t>(payload, 1), getLe<std::int64_t>(payload, 9),
                        std::string(payload.substr(kEventFixed))};
      if (entry.id <= scan.lastId) {
        scan.damage = "event id " + std::to_string(entry.id) + " not above " + std::to_string(scan.lastId) + where;
        break;
      }
      scan.lastId = entry.id;
      scan.entries.push_back(std::move(entry));
    } else if (kind == kRemoval && payload.size() == kRemovalPayload) {
      const auto id = getLe<std::uint64_t>(payload, 1);
      auto found = std::lower_bound(scan.entries.begin(), scan.entries.end(), id,
                                    [](const OutboxEntry& e, std::uint64_t v) { return e.id < v; });
      if (found != scan.entries.end() && found->id == id) scan.entries.erase(found);
    } else {
      scan.damage =
          "unknown record of kind " + std::to_string(kind) + " and " + std::to_string(length) + " bytes" + where;
      break;
    }
    at += kHeaderBytes + length;
    ++scan.records;
    scan.wholeBytes = at;
  }
  return scan;
}

std::string encodeOutbox(const std::vector<OutboxEntry>& entries) {
  std::string out(kMark);
  for (const OutboxEntry& entry : entries) putEvent(out, entry);
  return out;
}

namespace {

// Reads at most kMaxFileBytes + 1 bytes of an open file.
Result<std::string> readCapped(int fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  while (content.size() <= kMaxFileBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", path));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

OutboxScan scanCapped(std::string_view bytes) {
  if (bytes.size() <= kMaxFileBytes) return scanOutbox(bytes);
  OutboxScan scan = scanOutbox(bytes.substr(0, kMaxFileBytes));
  if (scan.damage.empty()) {
    scan.cutShort = false;
    scan.damage = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  }
  return scan;
}

}  // namespace

Result<OutboxScan> readOutbox(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return OutboxScan{};
    return fail(errnoText("open", path));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("not a regular file: " + path);
  auto bytes = readCapped(fd.get(), path);
  if (!bytes) return tl::unexpected(bytes.error());
  return scanCapped(*bytes);
}

std::unique_ptr<Outbox> Outbox::open(std::string path, const Clock& clock, OutboxLimits limits) {
  std::unique_ptr<Outbox> outbox(new Outbox(std::move(path), clock, limits));
  outbox->load();
  return outbox;
}

Outbox::Outbox(std::string path, const Clock& clock, OutboxLimits limits)
    : path_(std::move(path)), clock_(clock), limits_(limits) {}

void Outbox::load() {
  std::lock_guard file(fileMutex_);
  if (Status made = createPrivateDirectory(std::filesystem::path(path_).parent_path().string()); !made) {
    setDiskFailure(made.error().text);
  }
  OutboxScan scan;
  bool fresh = true;      // nothing usable was there: write a new file
  std::string setAside;   // why the file there goes aside
  // No link is followed, and a FIFO does not hold the open.
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) setAside = std::string("cannot be opened (") + std::strerror(errno) + ")";
  } else {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      setAside = "is not a regular file of ours";
    } else if (auto bytes = readCapped(fd.get(), path_); !bytes) {
      setAside = "cannot be read (" + bytes.error().text + ")";
    } else {
      scan = scanCapped(*bytes);
      if (!scan.damage.empty()) {
        setAside = "is damaged (" + scan.damage + ")";
      } else {
        fresh = false;
        if ((info.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
        fileBytes_ = bytes->size();
      }
    }
  }
  if (!setAside.empty()) {
    const std::string aside = path_ + ".broken-" + std::to_string(unixSeconds(clock_.wallTime()));
    log::line(" [!] Outbox " + path_ + " " + setAside + ": kept as " + aside +
              (scan.damage.empty() ? std::string()
                                   : "; kept the " + eventsText(scan.entries.size()) + " read before the damage"));
    fd.reset();
    if (std::rename(path_.c_str(), aside.c_str()) != 0) {
      log::line(" [!] Outbox: " + errnoText("cannot rename", path_));
    }
  }
  if (scan.cutShort) {
    log::line(" [*] Outbox: the last record of " + path_ + " was cut short (an append that never finished); kept the " +
              eventsText(scan.entries.size()) + " read before it");
  }

  std::size_t dropped = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard mem(memMutex_);
    lastId_ = scan.lastId;
    for (OutboxEntry& entry : scan.entries) {
      bodyBytes_ += entry.body.size();
      entries_.push_back(std::move(entry));
    }
    while (!entries_.empty() && (entries_.size() > limits_.maxEvents || bodyBytes_ > limits_.maxBytes)) {
      bodyBytes_ -= entries_.front().body.size();
      entries_.pop_front();
      ++dropped;
    }
    waiting = entries_.size();
    if (!entries_.empty()) newestId_.store(entries_.back().id, std::memory_order_release);
  }
  if (dropped > 0) log::line(droppedLine(dropped, limits_));
  if (waiting > 0) log::line(" [*] Outbox holds " + eventsText(waiting) + " of an earlier run, to be sent first");

  // A file that holds exactly the waiting events is appended to as it is; anything else
  // (nothing there, a cut tail, removals, drops) is rewritten first, so that no append ever
  // follows a torn record.
  if (!fresh && !scan.cutShort && dropped == 0 && fileBytes_ >= kMark.size() && scan.records == waiting) {
    fd_ = std::move(fd);
    return;
  }
  fd.reset();
  (void)rewriteLocked();
}

void Outbox::setDiskFailure(const std::string& what) {
  needsRewrite_ = true;
  if (diskFailed_) return;
  diskFailed_ = true;
  log::line(" [!] Outbox: " + what + "; events wait in memory until the file can be written");
}

bool Outbox::writeLocked(std::string_view data, bool sync) {
  if (fd_.get() < 0 || needsRewrite_) return false;
  if (int error = writeAll(fd_.get(), data); error != 0) {
    setDiskFailure(errnoText("cannot write", path_, error));
    return false;
  }
  fileBytes_ += data.size();
  if (sync && ::fdatasync(fd_.get()) != 0) {
    setDiskFailure(errnoText("cannot sync", path_));
    return false;
  }
  return true;
}

bool Outbox::rewriteLocked(const OutboxEntry* raised) {
  std::string content;
  {
    std::lock_guard mem(memMutex_);
    content.reserve(kMark.size() + (entries_.size() + 1) * kEventOverhead + bodyBytes_ +
                    (raised != nullptr ? raised->body.size() : 0));
    content = kMark;
    for (const OutboxEntry& entry : entries_) putEvent(content, entry);
    removals_.clear();  // what they removed is not in the content
  }
  if (raised != nullptr) putEvent(content, *raised);
  // A fixed temporary name, created afresh: never through a link planted in its place. The
  // rename puts the new file over the name, whatever is there, and never follows a link.
  const std::string temp = path_ + ".tmp";
  ::unlink(temp.c_str());
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    setDiskFailure(errnoText("cannot create", temp));
    return false;
  }
  if (int error = writeAll(file.get(), content); error != 0 || ::fchmod(file.get(), 0600) != 0) {
    ::unlink(temp.c_str());
    setDiskFailure(errnoText("cannot write", temp, error != 0 ? error : errno));
    return false;
  }
  UniqueFd appender(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (appender.get() < 0) {
    ::unlink(temp.c_str());
    setDiskFailure(errnoText("cannot keep open", temp));
    return false;
  }
  if (auto committed = commitDurably(std::move(file), temp, path_); !committed) {
    setDiskFailure(errnoText(committed.error().step, temp, committed.error().error));
    return false;
  }
  fd_ = std::move(appender);
  fileBytes_ = content.size();
  needsRewrite_ = false;
  if (diskFailed_) {
    diskFailed_ = false;
    log::line(" [*] Outbox: " + path_ + " written again");
  }
  return true;
}

void Outbox::append(std::string body) {
  const std::int64_t raisedAt = unixSeconds(clock_.wallTime());
  std::size_t dropped = 0;
  {
    std::unique_lock file(fileMutex_);
    OutboxEntry entry;
    std::string records;
    std::size_t waitingRecordBytes = 0;
    {
      std::lock_guard mem(memMutex_);
      entry = OutboxEntry{++lastId_, raisedAt, std::move(body)};
      const bool fits = entry.body.size() <= limits_.maxBytes && limits_.maxEvents > 0;
      while (!entries_.empty() && (!fits || entries_.size() + 1 > limits_.maxEvents ||
                                   bodyBytes_ + entry.body.size() > limits_.maxBytes)) {
        removals_.push_back(entries_.front().id);
        bodyBytes_ -= entries_.front().body.size();
        entries_.pop_front();
        ++dropped;
      }
      if (!fits) {
        ++dropped;  // not even alone: it is the one dropped
      } else {
        for (std::uint64_t id : removals_) putRemoval(records, id);
        removals_.clear();
        putEvent(records, entry);
        waitingRecordBytes = (entries_.size() + 1) * kEventOverhead + bodyBytes_ + entry.body.size();
      }
    }
    if (waitingRecordBytes > 0) {
      // Rewrite when dead records outweigh the waiting ones (and 1 MiB), else append.
      const std::size_t after = fileBytes_ + records.size();
      const std::size_t live = kMark.size() + waitingRecordBytes;
      const std::size_t dead = after > live ? after - live : 0;
      const bool rewrite = needsRewrite_ || fd_.get() < 0 || (dead > waitingRecordBytes && dead > kDeadSlack);
      if (rewrite) {
        (void)rewriteLocked(&entry);
      } else {
        (void)writeLocked(records, /*sync=*/true);
      }
      // Visible to the publisher once on disk. Should the disk have failed, the event still
      // goes out from memory, and the next change tries to write the file again.
      std::lock_guard mem(memMutex_);
      bodyBytes_ += entry.body.size();
      newestId_.store(entry.id, std::memory_order_release);
      entries_.push_back(std::move(entry));
    }
    flushRemovalsLocked();
  }
  flushIfFree();
  if (dropped > 0) log::line(droppedLine(dropped, limits_));
}

std::optional<OutboxEntry> Outbox::nextAfter(std::uint64_t id) const {
  std::lock_guard mem(memMutex_);
  auto next = std::upper_bound(entries_.begin(), entries_.end(), id,
                               [](std::uint64_t v, const OutboxEntry& e) { return v < e.id; });
  if (next == entries_.end()) return std::nullopt;
  return *next;
}

void Outbox::confirm(const std::vector<std::uint64_t>& ids) {
  {
    std::lock_guard mem(memMutex_);
    for (std::uint64_t id : ids) {
      auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                    [](const OutboxEntry& e, std::uint64_t v) { return e.id < v; });
      if (found == entries_.end() || found->id != id) continue;  // dropped meanwhile
      bodyBytes_ -= found->body.size();
      entries_.erase(found);
      removals_.push_back(id);
    }
    if (removals_.empty()) return;
  }
  flushIfFree();
}

void Outbox::flushIfFree() {
  // Whoever holds the file looks at removals_ again after letting go of it, so a removal left
  // here while the file was busy is written by that task.
  for (;;) {
    {
      std::lock_guard mem(memMutex_);
      if (removals_.empty()) return;
    }
    if (!fileMutex_.try_lock()) return;
    flushRemovalsLocked();
    fileMutex_.unlock();
  }
}

void Outbox::flushRemovalsLocked() {
  std::string records;
  bool empty = false;
  {
    std::lock_guard mem(memMutex_);
    if (removals_.empty()) return;
    empty = entries_.empty();
    if (!empty) {
      for (std::uint64_t id : removals_) putRemoval(records, id);
    }
    removals_.clear();
  }
  if (fd_.get() < 0 || needsRewrite_) return;  // the rewrite will show them
  if (empty) {
    // Nothing waits: back to the bare mark. Unsynced, like a removal: either length is right.
    if (::ftruncate(fd_.get(), static_cast<off_t>(kMark.size())) != 0) {
      setDiskFailure(errnoText("cannot truncate", path_));
      return;
    }
    fileBytes_ = kMark.size();
    return;
  }
  (void)writeLocked(records, /*sync=*/false);
}

std::vector<OutboxEntry> Outbox::removeIf(const std::function<bool(const OutboxEntry&)>& unwanted) {
  std::vector<OutboxEntry> removed;
  {
    std::lock_guard file(fileMutex_);
    {
      std::lock_guard mem(memMutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (!unwanted(*it)) {
          ++it;
          continue;
        }
        removals_.push_back(it->id);
        bodyBytes_ -= it->body.size();
        removed.push_back(std::move(*it));
        it = entries_.erase(it);
      }
    }
    flushRemovalsLocked();
    if (!removed.empty() && fd_.get() >= 0 && !needsRewrite_ && ::fdatasync(fd_.get()) != 0) {
      setDiskFailure(errnoText("cannot sync", path_));
    }
  }
  flushIfFree();
  return removed;
}

std::size_t Outbox::size() const {
  std::lock_guard mem(memMutex_);
  return entries_.size();
}

std::vector<OutboxEntry> Outbox::list() const {
  std::lock_guard mem(memMutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace quorvel::core
