// What the alarm checks remember between cycles, kept in one small file so that it outlives
// the process: the agent exits on every loss of the broker and the service manager starts it
// again 10 s later, and a restart must neither miss a process that stopped or a login made
// meanwhile, nor raise again an alarm whose suppression still runs.
//
// The file holds the last state seen of each watched process, the newest login seen, and the
// live entries of `diskCache` and `trafficCache`, each with its end as a wall-clock time and
// the lifetime it was set for. A host without the file is a fresh host: its first cycle only
// takes first observations. No secret is ever in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/alarms/host_alarms.h"
#include "agent/alarms/login_watch.h"
#include "agent/core/expiring_cache.h"
#include "common/clock.h"
#include "common/result.h"

namespace quorvel::alarms {

inline constexpr const char* kCheckStateFile = "/var/lib/quorvel/check-state.json";
// Far above what a configuration can make it hold (a line per process, partition and route).
inline constexpr std::size_t kMaxCheckStateBytes = std::size_t{4} << 20;

// One entry of a suppression cache: while it runs, its partition or route raises nothing.
struct Suppression {
  std::string key;            // the mount point or the route name
  std::int64_t until = 0;     // Unix seconds at which it ends
  std::int64_t lifetime = 0;  // seconds it was set for

  bool operator==(const Suppression&) const = default;
};

struct CheckState {
  ProcessStates processes;             // `prevProcessState`
  std::optional<StampTime> lastLogin;  // `lastloginTime`; none while no login was seen
  std::vector<Suppression> disk;       // `diskCache`, in key order
  std::vector<Suppression> traffic;    // `trafficCache`, in key order

  bool operator==(const CheckState&) const = default;
};

// Pure: the file's JSON text and back. Decoding fails on anything but the form written: an
// object with the four members, states of 0 or 1, complete suppressions; members it does not
// know are ignored.
std::string encodeCheckState(const CheckState& state);
Result<CheckState> decodeCheckState(std::string_view text);

// Pure: the suppressions as they stand at `nowUnix`: those that have ended are dropped, and one
// whose end lies further ahead than its lifetime (the clock was stepped back since it was set)
// ends one lifetime from now.
CheckState settleCheckState(CheckState state, std::int64_t nowUnix);

// Pure: a cache's live entries as suppressions, given that the monotonic instant `mono` is the
// wall-clock instant `wall`. Ends are rounded down to whole seconds.
std::vector<Suppression> suppressionsOf(const std::vector<core::ExpiringCache::Entry>& entries, Clock::WallTime wall,
                                        Clock::MonoTime mono);

// Puts each suppression that still runs at `nowUnix` into `cache` (value "1") with the time it
// has left and its lifetime.
void restoreSuppressions(core::ExpiringCache& cache, const std::vector<Suppression>& suppressions,
                         std::int64_t nowUnix);

// The file alone, as a tool reads it while the agent is stopped; changes nothing. Nothing when
// there is no file. An error when it cannot be read (a link in its place, which is never
// followed, or anything but a regular file of at most kMaxCheckStateBytes) or parsed. The
// state is settled at `nowUnix`.
Result<std::optional<CheckState>> readCheckState(const std::string& path, std::int64_t nowUnix);

// Start-up: readCheckState. A file that cannot be read or parsed is logged and renamed aside to
// "<path>.broken-<nowUnix>" for the administrator; it and a missing file give the empty state of
// a fresh host.
CheckState loadCheckState(const std::string& path, std::int64_t nowUnix);

// Replaces the file durably (root, 0600; its directory is made 0700 when missing). What stands
// at the path and is not a regular file of ours with mode 0600 (a link planted there, say) is
// removed first, never followed.
Status saveCheckState(const std::string& path, const CheckState& state);

// The file of a running agent, between the alarm job and the two caches. The job loads it before
// its first cycle and saves after each cycle; the request task saves after "putalertconfig" has
// removed disk entries. It is written only when what it would hold has changed, so a quiet cycle
// costs no write. Thread-safe.
class CheckStateFile {
 public:
  CheckStateFile(std::string path, const Clock& clock, core::ExpiringCache& diskCache,
                 core::ExpiringCache& trafficCache);
  CheckStateFile(const CheckStateFile&) = delete;
  CheckStateFile& operator=(const CheckStateFile&) = delete;

  // loadCheckState; the suppressions that still run go into the caches (replacing entries with
  // the same key). Returns the state read, empty on a fresh host.
  CheckState load();

  // The file gets these states and the caches' live entries.
  void save(const ProcessStates& processes, std::optional<StampTime> lastLogin);
  // The same with the states last given (or loaded): after a cache changed outside the cycle.
  void saveCaches();

  const std::string& path() const { return path_; }

 private:
  // Under mutex_.
  void writeIfChanged();
  void anchorNow();

  const std::string path_;
  const Clock& clock_;
  core::ExpiringCache& diskCache_;
  core::ExpiringCache& trafficCache_;

  std::mutex mutex_;  // guards what follows and the file
  ProcessStates processes_;
  std::optional<StampTime> lastLogin_;
  std::optional<CheckState> written_;  // what the file holds; none before the first write on a fresh host
  // A monotonic instant and the wall-clock instant it was, to turn the caches' monotonic ends
  // into wall-clock ones that stay the same from one save to the next. Taken again when the
  // wall clock has moved against the monotonic one (stepped, or the host slept).
  Clock::WallTime anchorWall_;
  Clock::MonoTime anchorMono_;
  bool failing_ = false;  // the last write failed (logged once until one succeeds)
};

}  // namespace quorvel::alarms
