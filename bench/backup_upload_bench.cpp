// Resident memory of a backup upload against the size of the archive: the upload path of the
// agent (BackupRunner::uploadBackup: file reference, PUT streamed from the file, completion) sends
// a sparse archive to a loopback HTTP server that counts and drops the body. The peak resident
// size is reset before each upload (/proc/self/clear_refs) and read after it (VmHWM), for a 1 MiB
// archive as the baseline and for the large one in the same run; a streamed upload grows both by
// the same few buffers, so the ratio of the two growths stays near 1 whatever the size.
//
//   bench/backup_upload_bench [GiB]     (default 2; needs about no disk: the archive is sparse)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/backup/backup_runner.h"
#include "common/base64.h"
#include "common/clock.h"
#include "tests/support/local_http.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_dir.h"

namespace {

using quorvel::test::LocalHttpServer;
using quorvel::test::statusKiB;

class DroppingPublisher final : public quorvel::core::EventPublisher {
 public:
  void publishEvent(std::string) override {}
};

struct Measure {
  long growthKiB;
  double seconds;
  std::uint64_t received;
};

Measure upload(quorvel::backup::BackupRunner& runner, const std::string& dir, off_t size) {
  const std::string name = "bench.tar.aes256";
  int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::fprintf(stderr, "cannot make the archive\n");
    std::exit(1);
  }
  ::close(fd);
  std::uint64_t received = 0;
  LocalHttpServer server([&](const LocalHttpServer::Request& r) {
    received = r.bodyBytes;
    return LocalHttpServer::ok("", 200);
  });
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = statusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  runner.backupLink({"backuplink", quorvel::base64Encode(server.url("/store")), "0123456789/" + name});
  runner.waitIdle();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return Measure{statusKiB("VmHWM:") - before, took.count(), received};
}

}  // namespace

int main(int argc, char** argv) {
  const long gib = argc > 1 ? std::atol(argv[1]) : 2;
  quorvel::test::TempDir dir;
  quorvel::HostPaths paths;
  paths.backupDir = dir.path().string() + "/";
  quorvel::RealClock clock;
  quorvel::SystemProcessRunner processes;
  DroppingPublisher events;
  quorvel::backup::BackupRunner runner(events, clock, processes, paths, "0123456789", [] {
    return quorvel::backup::BackupSettings{};
  });

  const Measure small = upload(runner, paths.backupDir, off_t{1} << 20);
  const Measure large = upload(runner, paths.backupDir, static_cast<off_t>(gib) << 30);
  if (small.received != (1u << 20) || large.received != static_cast<std::uint64_t>(gib) << 30) {
    std::fprintf(stderr, "the server did not receive whole bodies\n");
    return 1;
  }
  std::printf("peak resident growth: %ld KiB for 1 MiB, %ld KiB for %ld GiB (ratio %.2f)\n", small.growthKiB,
              large.growthKiB, gib, small.growthKiB > 0 ? static_cast<double>(large.growthKiB) / small.growthKiB : 0.0);
  std::printf("throughput: %.0f MiB/s over loopback\n", static_cast<double>(gib << 10) / large.seconds);
  return 0;
}
