// The durable outbox of events: every event (alarms, backup events) is written here before it
// is published, and leaves only once the broker has confirmed it (publisher confirms). The
// agent exits on every loss of the broker and is started again, so without it an event raised
// while the link was down, or whose publication the link took with it, would be lost.
//
// The file, /var/lib/quorvel/outbox (root, 0600), is a log of records:
//   "QVOUTBX1"                                          the file's mark, 8 bytes
//   then records: length (u32) | payload check (u32) | header check (u32) | payload
//   payload: 1 (u8) | event id (u64) | raised at, Unix seconds (i64) | the event's body
//         or 2 (u8) | event id (u64)                     that event left the outbox
// Integers are little-endian, checks are CRC-32C (the header check covers the first 8 bytes).
// An event is appended and synced (fdatasync) before append() returns. A removal is appended
// without a sync: lost in a power cut, it only costs a second copy of a confirmed event. When
// the last event leaves, the file is cut back to its mark; when removals make up more than
// half of it, it is rewritten with only the waiting events (a durable rename over it).
//
// Reading a file: a record whose header or payload runs past the end of the file is the tail
// of an append that never finished (the process ended in the middle of the write): it is
// dropped and the events before it are kept, and that is not damage. Damage is anything
// else that does not read as written: a wrong mark, a header or payload whose check fails, a
// length of 0 or above 8 MiB + 64 KiB, an unknown kind or a payload of the wrong size, an
// event id not above the ids before it, a file larger than 64 MiB. A damaged file is renamed
// to "<path>.broken-<unix seconds>" for the administrator and logged; the events read before
// the damage are kept (written to a fresh file) and nothing after it is read. A removal of an
// id that does not wait is harmless and ignored.
//
// Bound: 10,000 events and 8 MiB of event bodies. An event that does not fit drops the oldest
// waiting ones, and one " [!] " line counts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::core {

inline constexpr const char* kOutboxName = "outbox";  // in HostPaths::stateDir
inline constexpr std::size_t kOutboxMaxEvents = 10000;
inline constexpr std::size_t kOutboxMaxBytes = std::size_t{8} << 20;  // of event bodies

// One event waiting for the broker's confirmation.
struct OutboxEntry {
  std::uint64_t id = 0;        // increasing in the order raised
  std::int64_t raisedAt = 0;   // Unix seconds
  std::string body;            // the event exactly as raised

  bool operator==(const OutboxEntry&) const = default;
};

struct OutboxLimits {
  std::size_t maxEvents = kOutboxMaxEvents;
  std::size_t maxBytes = kOutboxMaxBytes;  // sum of the bodies
};

// What the bytes of an outbox file hold (pure).
struct OutboxScan {
  std::vector<OutboxEntry> entries;  // waiting, in the order raised
  std::uint64_t lastId = 0;          // the highest event id read, waiting or not
  std::size_t records = 0;           // whole records read before the end or the damage
  std::size_t wholeBytes = 0;        // bytes up to the end of the last whole record
  bool cutShort = false;             // the file ends inside a record (dropped, not damage)
  std::string damage;                // empty, or what is wrong and at which byte
};
OutboxScan scanOutbox(std::string_view bytes);

// "1 event", "2 events": counts in log lines.
inline std::string eventsText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " event" : " events");
}

// A file holding `entries` and nothing else (rewrites; tests build files with it).
std::string encodeOutbox(const std::vector<OutboxEntry>& entries);

// The file as it is, for a tool while the agent may be running or not: nothing is changed. A
// missing file is an empty outbox; a link or anything but a regular file is an error.
Result<OutboxScan> readOutbox(const std::string& path);

class Outbox {
 public:
  // Loads `path` (creating it, and its directory with mode 0700, when missing). Never fails:
  // what is wrong with the file is logged and handled as the top of this file says; when the
  // file cannot be written at all, events wait in memory and every change tries again.
  static std::unique_ptr<Outbox> open(std::string path, const Clock& clock, OutboxLimits limits = {});
  ~Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The raiser's side, from any task: `body` is on disk (synced) when this returns. The oldest
  // events are dropped when it would not fit.
  void append(std::string body);

  // The publisher's side. The first waiting event after `id` (0: the oldest).
  std::optional<OutboxEntry> nextAfter(std::uint64_t id) const;
  // The id of the newest event raised, without a lock: nothing waits after an id at least as
  // high, so the publisher asks nextAfter only when there is something new.
  std::uint64_t newestId() const { return newestId_.load(std::memory_order_acquire); }
  // The broker confirmed these events: they leave. Never waits for the disk (a task that is
  // writing takes the removals along), so the broker's I/O task may call it.
  void confirm(const std::vector<std::uint64_t>& ids);

  // Start-up: removes the waiting events that `unwanted` picks (written at once); returns them.
  std::vector<OutboxEntry> removeIf(const std::function<bool(const OutboxEntry&)>& unwanted);

  std::size_t size() const;
  std::vector<OutboxEntry> list() const;
  const std::string& path() const { return path_; }

 private:
  Outbox(std::string path, const Clock& clock, OutboxLimits limits);
  void load();
  // What follows holds fileMutex_.
  // The file := its mark, the waiting events and `raised` (not yet among them) when given.
  bool rewriteLocked(const OutboxEntry* raised = nullptr);
  bool writeLocked(std::string_view data, bool sync);
  void flushRemovalsLocked();
  // Writes removals that others left, unless some task holds the file (it will).
  void flushIfFree();
  void setDiskFailure(const std::string& what);

  const std::string path_;
  const Clock& clock_;
  const OutboxLimits limits_;

  std::mutex fileMutex_;     // the file and everything below it to memMutex_
  UniqueFd fd_;              // appends (O_APPEND); -1 while the file cannot be written
  std::size_t fileBytes_ = 0;  // the file's length as we wrote it
  bool needsRewrite_ = false;  // the file may not hold what memory holds: rewrite on the next change
  bool diskFailed_ = false;    // the last write failed (logged once until one succeeds)

  mutable std::mutex memMutex_;
  std::deque<OutboxEntry> entries_;       // waiting, in id order
  std::size_t bodyBytes_ = 0;             // sum of their bodies
  std::uint64_t lastId_ = 0;              // the last id given
  std::vector<std::uint64_t> removals_;   // confirmed but not yet in the file
  std::atomic<std::uint64_t> newestId_{0};  // of the newest entry made visible
};

}  // namespace quorvel::core
