// The check state file is small (a few hundred bytes: one entry per watched process, per
// partition and route that alarmed lately) and rewritten whole through writeFileDurably
// (temporary file, fsync, rename, fsync of the directory) only after a cycle that changed it:
// a quiet cycle costs nothing, and a crash at any moment leaves the old state or the new one.
//
// The caches measure lifetimes in monotonic time, which means nothing to another process, so
// the file gives each entry's end as Unix seconds. They are computed from one anchor pair
// (a monotonic instant and the wall-clock instant it was), not from two readings taken at each
// save, so an entry's end is the same number from one save to the next and an unchanged cache
// does not count as a change. A wall clock that moves against the monotonic one (a step, a
// suspended host) renews the anchor and so rewrites the ends once.
//
// Every save happens after the cycle's alarms went to the publisher: an agent that dies in
// between raises them again at its next start rather than never.
#include "agent/alarms/check_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel::alarms {
namespace {

using Json = nlohmann::ordered_json;

// The longest suppression anything sets (the route guard's longest block, 10^6 hours); the
// file's lifetimes lie between 1 s and this.
constexpr std::int64_t kMaxLifetimeSeconds = std::int64_t{1'000'000} * 3600;
// How far the wall clock may drift from the monotonic one before the anchor is taken again.
constexpr std::chrono::seconds kAnchorDrift{2};

const Json* member(const Json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  return nullptr;
}

bool intOf(const Json* value, std::int64_t& out) {
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return false;
  out = value->get<std::int64_t>();
  return true;
}

Json encodeSuppressions(const std::vector<Suppression>& list) {
  Json out = Json::array();
  for (const Suppression& s : list) {
    Json entry;
    entry["key"] = s.key;
    entry["until"] = s.until;
    entry["lifetime"] = s.lifetime;
    out.push_back(std::move(entry));
  }
  return out;
}

Status decodeSuppressions(const Json* list, std::vector<Suppression>& out) {
  if (list == nullptr || !list->is_array()) return fail("no list of suppressions");
  for (const Json& entry : *list) {
    if (!entry.is_object()) return fail("a suppression that is not an object");
    const Json* key = member(entry, "key");
    Suppression s;
    if (key == nullptr || !key->is_string() || !intOf(member(entry, "until"), s.until) ||
        !intOf(member(entry, "lifetime"), s.lifetime)) {
      return fail("an incomplete suppression");
    }
    if (s.lifetime < 1 || s.lifetime > kMaxLifetimeSeconds) return fail("a suppression lifetime out of range");
    s.key = key->get<std::string>();
    out.push_back(std::move(s));
  }
  return {};
}

// Seconds from `now` to `until`, which lies after it; exact over the whole range of both.
std::uint64_t secondsAhead(std::int64_t until, std::int64_t now) {
  return static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(now);
}

std::vector<Suppression> settle(std::vector<Suppression> list, std::int64_t nowUnix) {
  std::vector<Suppression> out;
  for (Suppression& s : list) {
    if (s.lifetime < 1 || s.until <= nowUnix) continue;  // ended
    if (secondsAhead(s.until, nowUnix) > static_cast<std::uint64_t>(s.lifetime)) s.until = nowUnix + s.lifetime;
    out.push_back(std::move(s));
  }
  return out;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The file's text, never through a link and never more than kMaxCheckStateBytes; nothing when
// there is no file.
Result<std::optional<std::string>> readStateText(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the start-up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail("a link stands in its place (not followed)");
    return fail(errnoText("open"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoText("stat"));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCheckStateBytes) return fail("larger than its limit");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read"));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxCheckStateBytes) return fail("larger than its limit");
  }
  return std::optional<std::string>(std::move(text));
}

// The file as decoded, not yet settled. Nothing when there is none or when it was damaged (then
// logged and renamed aside).
std::optional<CheckState> loadRaw(const std::string& path, std::int64_t nowUnix) {
  auto text = readStateText(path);
  if (text && !*text) return std::nullopt;
  Result<CheckState> state = text ? decodeCheckState(**text) : tl::unexpected(text.error());
  if (state) return std::move(*state);

  const std::string aside = path + ".broken-" + std::to_string(nowUnix);
  log::line("[!] Check state unreadable: " + state.error().text + "; kept as " + aside +
            ", starting as a fresh host");
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log::line("[!] Check state: cannot rename " + path + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

std::string encodeCheckState(const CheckState& state) {
  Json processes = Json::object();
  for (const auto& [name, running] : state.processes) processes[name] = running;
  Json doc;
  doc["processes"] = std::move(processes);
  doc["last_login"] = state.lastLogin ? Json(*state.lastLogin) : Json(nullptr);
  doc["disk"] = encodeSuppressions(state.disk);
  doc["traffic"] = encodeSuppressions(state.traffic);
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<CheckState> decodeCheckState(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  CheckState state;

  const Json* processes = member(doc, "processes");
  if (processes == nullptr || !processes->is_object()) return fail("no process states");
  for (auto it = processes->begin(); it != processes->end(); ++it) {
    std::int64_t running = -1;
    if (!intOf(&it.value(), running) || (running != 0 && running != 1)) return fail("a process state not 0 or 1");
    state.processes[it.key()] = static_cast<int>(running);
  }

  const Json* last = member(doc, "last_login");
  if (last == nullptr) return fail("no last login");
  if (!last->is_null()) {
    std::int64_t stamp = 0;
    if (!intOf(last, stamp)) return fail("a last login that is not a time");
    state.lastLogin = stamp;
  }

  if (Status disk = decodeSuppressions(member(doc, "disk"), state.disk); !disk) return tl::unexpected(disk.error());
  if (Status traffic = decodeSuppressions(member(doc, "traffic"), state.traffic); !traffic) {
    return tl::unexpected(traffic.error());
  }
  return state;
}

CheckState settleCheckState(CheckState state, std::int64_t nowUnix) {
  state.disk = settle(std::move(state.disk), nowUnix);
  state.traffic = settle(std::move(state.traffic), nowUnix);
  return state;
}

std::vector<Suppression> suppressionsOf(const std::vector<core::ExpiringCache::Entry>& entries, Clock::WallTime wall,
                                        Clock::MonoTime mono) {
  std::vector<Suppression> out;
  for (const core::ExpiringCache::Entry& e : entries) {
    const auto end = wall + std::chrono::duration_cast<Clock::WallTime::duration>(e.expires - mono);
    const std::int64_t lifetime = std::chrono::ceil<std::chrono::seconds>(e.lifetime).count();
    out.push_back(Suppression{e.key, unixSeconds(end), std::clamp<std::int64_t>(lifetime, 1, kMaxLifetimeSeconds)});
  }
  return out;
}

void restoreSuppressions(core::ExpiringCache& cache, const std::vector<Suppression>& suppressions,
                         std::int64_t nowUnix) {
  for (const Suppression& s : settle(suppressions, nowUnix)) {
    if (s.lifetime > kMaxLifetimeSeconds) continue;  // no file holds it; not representable in nanoseconds
    cache.restore(s.key, "1", std::chrono::seconds(s.lifetime), std::chrono::seconds(s.until - nowUnix));
  }
}

Result<std::optional<CheckState>> readCheckState(const std::string& path, std::int64_t nowUnix) {
  auto text = readStateText(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<CheckState>();
  auto state = decodeCheckState(**text);
  if (!state) return tl::unexpected(state.error());
  return std::optional<CheckState>(settleCheckState(std::move(*state), nowUnix));
}

CheckState loadCheckState(const std::string& path, std::int64_t nowUnix) {
  return settleCheckState(loadRaw(path, nowUnix).value_or(CheckState{}), nowUnix);
}

Status saveCheckState(const std::string& path, const CheckState& state) {
  if (Status made = createPrivateDirectory(std::filesystem::path(path).parent_path().string()); !made) return made;
  // writeFileDurably keeps the mode and owner of what it replaces, as stat(2) finds them through
  // a link: whatever is not our own private file goes first, so the new one is made 0600.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 &&
      !(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoText("remove " + path));
  }
  return writeFileDurably(path, encodeCheckState(state), 0600);
}

CheckStateFile::CheckStateFile(std::string path, const Clock& clock, core::ExpiringCache& diskCache,
                               core::ExpiringCache& trafficCache)
    : path_(std::move(path)),
      clock_(clock),
      diskCache_(diskCache),
      trafficCache_(trafficCache),
      anchorWall_(clock.wallTime()),
      anchorMono_(clock.monotonicTime()) {}

void CheckStateFile::anchorNow() {
  anchorWall_ = clock_.wallTime();
  anchorMono_ = clock_.monotonicTime();
}

CheckState CheckStateFile::load() {
  std::lock_guard lock(mutex_);
  anchorNow();
  const std::int64_t now = unixSeconds(anchorWall_);
  written_ = loadRaw(path_, now);
  CheckState state = settleCheckState(written_.value_or(CheckState{}), now);
  restoreSuppressions(diskCache_, state.disk, now);
  restoreSuppressions(trafficCache_, state.traffic, now);
  processes_ = state.processes;
  lastLogin_ = state.lastLogin;
  return state;
}

void CheckStateFile::save(const ProcessStates& processes, std::optional<StampTime> lastLogin) {
  std::lock_guard lock(mutex_);
  processes_ = processes;
  lastLogin_ = lastLogin;
  writeIfChanged();
}

void CheckStateFile::saveCaches() {
  std::lock_guard lock(mutex_);
  writeIfChanged();
}

void CheckStateFile::writeIfChanged() {
  const Clock::WallTime wall = clock_.wallTime();
  const Clock::MonoTime mono = clock_.monotonicTime();
  const auto drift = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - anchorWall_) -
                     std::chrono::duration_cast<std::chrono::nanoseconds>(mono - anchorMono_);
  if (drift > kAnchorDrift || drift < -kAnchorDrift) {
    anchorWall_ = wall;
    anchorMono_ = mono;
  }
  CheckState state{processes_, lastLogin_, suppressionsOf(diskCache_.entries(), anchorWall_, anchorMono_),
                   suppressionsOf(trafficCache_.entries(), anchorWall_, anchorMono_)};
  if (written_ && *written_ == state) return;
  if (Status saved = saveCheckState(path_, state); !saved) {
    if (!failing_) log::printf("[!] %s: %s", "Check state not saved", saved.error().text.c_str());
    failing_ = true;
    return;
  }
  failing_ = false;
  written_ = std::move(state);
}

}  // namespace quorvel::alarms
