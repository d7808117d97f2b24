// The web login watch on a 1 GiB audit log whose last login line lies near its end, side by
// side in one run with `grep -c "Web Interface login suc"` on the same file (what reading the
// whole log costs), and with the watch on a 1 MiB log (whether its cost grows with the log).
//
//   bench/login_watch_bench [directory, default /tmp] [MiB, default 1024]
//
// The log is written to a temporary directory and removed at the end. Figures: the median of
// 101 watch runs, and of 3 grep runs, each after one unmeasured run so that both read a warm
// page cache.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/alarms/login_watch.h"
#include "common/process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kLogin =
    "[Jan 15 10:20:17] LOGIN operator: Web Interface login successful. Accepted request for operator from "
    "192.168.1.44.\n";
const std::string kOther =
    "[Jan 15 10:20:18] GET /admin/config.php?display=extensions&view=form user=operator ip=192.168.1.44\n";

// `mib` MiB of audit lines with one login line about 100 lines before the end.
void writeLog(const std::string& path, std::size_t mib) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += kOther;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i + 1 < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  for (int i = 0; i < 9000; ++i) out << kOther;
  out << kLogin;
  for (int i = 0; i < 100; ++i) out << kOther;
}

double medianMicros(int runs, const std::function<void()>& run) {
  run();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = SteadyClock::now();
    run();
    times.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double watchMicros(const std::string& path) {
  quorvel::alarms::AlertConfig config;
  config.WebLogin = true;
  quorvel::alarms::LoginWatch watch(path);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  bool found = false;
  double us = medianMicros(101, [&] {
    watch.checkLastLogin(config, "bench", local);
    found = quorvel::alarms::findLastLogin(path, local).has_value();
  });
  if (!found) {
    std::fprintf(stderr, "no login line found in %s\n", path.c_str());
    std::exit(1);
  }
  return us / 2;  // each run does the search twice
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  std::string pattern = base + "/quorvel-login-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::string big = (dir / "audit-big.log").string();
  const std::string small = (dir / "audit-small.log").string();
  writeLog(big, mib);
  writeLog(small, 1);

  quorvel::SystemProcessRunner runner;
  const std::string grep = std::filesystem::exists("/usr/bin/grep") ? "/usr/bin/grep" : "/bin/grep";
  std::string count;
  const double grepUs = medianMicros(3, [&] {
    auto out = runner.run(grep, {"-c", "Web Interface login suc", big}, {std::chrono::minutes(10), 4096});
    count = out ? out->output.substr(0, out->output.find('\n')) : "failed";
  });
  const double bigUs = watchMicros(big);
  const double smallUs = watchMicros(small);

  std::printf("audit log: %zu MiB, last login about 10 KiB before the end (grep counts %s)", mib, count.c_str());
  std::printf("\nwatch, %zu MiB log:  %10.1f us (median of 101)\n", mib, bigUs);
  std::printf("watch, 1 MiB log:    %10.1f us\n", smallUs);
  std::printf("grep -c, %zu MiB log: %10.1f us (median of 3)\n", mib, grepUs);
  std::printf("grep / watch:        %10.0f x\n", grepUs / bigUs);
  std::printf("watch big / small:   %10.2f\n", bigUs / smallUs);
  std::filesystem::remove_all(dir);
  return 0;
}
