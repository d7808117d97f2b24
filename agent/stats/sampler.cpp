// Each reading opens a small kernel file, reads it with one or two read(2) calls into a
// bounded buffer and closes it again; keeping the descriptors open would save an open(2) per
// reading but hold three descriptors for the life of the process. Per 5 s that is 3 file reads
// plus the three Asterisk CLI runs, which cost far more (a process start each); the samplers
// add nothing else to the agent's idle cost.
#include "agent/stats/sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace quorvel::stats {
namespace {

// The first line of /proc/stat is about 100 bytes; the whole of /proc/meminfo some 1.5 KiB.
constexpr std::size_t kStatHeadBytes = 4096;
constexpr std::size_t kProcFileBytes = 64 * 1024;

// At most `cap` bytes from the start of `path`. Read through a small buffer: these files are
// a few hundred bytes to a few KiB, read every 5 s, and a string of the cap's size would be
// cleared and kept resident for nothing.
Result<std::string> readHead(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoText("open " + path));
  std::string content;
  char buffer[4096];
  while (content.size() < cap) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, cap - content.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read " + path));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

CpuSampler::CpuSampler(const Clock& clock, MetricStore& cpuStore, std::string procDir)
    : clock_(clock), cpuStore_(cpuStore), statFile_(std::move(procDir) + "/stat") {}

Status CpuSampler::sampleOnce() {
  auto head = readHead(statFile_, kStatHeadBytes);
  if (!head) return tl::unexpected(head.error());
  if (head->empty()) return fail("read " + statFile_ + ": empty file");
  const CpuTimes current = parseCpuLine(std::string_view(*head).substr(0, head->find('\n')));
  cpuStore_.set(metricKey(clock_.wallTime()), cpuBusyText(previous_, current), kMetricLifetime);
  previous_ = current;
  return {};
}

Status CpuSampler::run(std::stop_token stop) {
  do {
    if (Status sampled = sampleOnce(); !sampled) return sampled;
  } while (clock_.sleepFor(kSampleEvery, stop));
  return {};
}

StatsCollector::StatsCollector(const Clock& clock, ProcessRunner& runner, MetricStore& loadStore,
                               MetricStore& memStore, MetricStore& asteriskStore, StatsPaths paths)
    : clock_(clock),
      runner_(runner),
      loadStore_(loadStore),
      memStore_(memStore),
      asteriskStore_(asteriskStore),
      paths_(std::move(paths)) {}

void StatsCollector::collectStats() {
  const std::string key = metricKey(clock_.wallTime());
  if (auto loadavg = readHead(paths_.procDir + "/loadavg", kProcFileBytes)) {
    if (auto load = loadText(*loadavg)) loadStore_.set(key, std::move(*load), kMetricLifetime);
  }
  if (auto mem = sampleMem()) memStore_.set(key, std::move(*mem), kMetricLifetime);
  asteriskStore_.set(key, sampleAsterisk(), kMetricLifetime);
}

std::optional<std::string> StatsCollector::sampleMem() const {
  auto meminfo = readHead(paths_.procDir + "/meminfo", kProcFileBytes);
  if (!meminfo) return std::nullopt;
  return memText(parseMemInfo(*meminfo));
}

std::string StatsCollector::sampleAsterisk() {
  const std::string calls = runAsteriskCmd(runner_, "core show calls", activeCallsFilter, paths_.asteriskCli);
  const std::string sip = runAsteriskCmd(runner_, "sip show peers", sipPeersFilter, paths_.asteriskCli);
  const std::string pjsip = runAsteriskCmd(runner_, "pjsip show endpoints", pjsipEndpointsFilter, paths_.asteriskCli);
  return asteriskText(calls, sip, pjsip);
}

}  // namespace quorvel::stats
