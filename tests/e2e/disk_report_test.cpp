// "getdisk" through the real broker to a sandboxed agent whose namespace holds tmpfs mounts with
// known amounts of data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/stats/disk_usage.h"
#include "tests/e2e/agent_sandbox.h"
#include "tools/rpc_client.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Writes the block in one call and counts a short write, such as on a full tmpfs, as a failure.
// The close stands left of the && so that the descriptor is released even when the write fell
// short.
bool writeBytes(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data(size, 'd');
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// Compares the agent's figures with known fill levels where the test controls the mount, and with
// its own reading elsewhere, then checks the reply's text character by character.
TEST(DiskReportE2e, GetDiskReportsEveryPartitionOfTheNamespace) {
  auto env = HarnessEnv::load();
  if (!env) GTEST_SKIP() << env.error().text;
  AgentSandbox agent(*env, "disk-report");
  // tmpfs counts whole 4 KiB pages, and nothing is reserved for root.
  struct Known {
    std::string path;
    const char* size;
    // Whole multiples of 4096, so the file's size is also the space its pages take and the
    // percentage is exact.
    std::size_t bytes;
    std::int64_t percent;
  } known[] = {
      {"/var/lib/quorvel-disk/half", "size=1m", 128 * 4096, 50},   // 128 of 256 pages
      {"/var/lib/quorvel-disk/round", "size=800k", 85 * 4096, 43},  // 85 of 200 pages: 42.5 % rounds up
      {"/var/lib/quorvel-disk/empty", "size=1m", 0, 0},
  };
  for (const auto& k : known) agent.box().addTmpfs(k.path, k.size);
  auto process = agent.start();
  ASSERT_TRUE(process.waitForLog(" [*] Awaiting requests", 40s)) << process.stderrText();
  // The agent's root as seen through /proc: files written below it land on the tmpfs mounts of the
  // agent's namespace, which the test's own paths do not reach.
  const std::string root = "/proc/" + std::to_string(process.pid()) + "/root";
  for (const auto& k : known) {
    if (k.bytes > 0) {
      ASSERT_TRUE(writeBytes(root + k.path + "/data", k.bytes)) << k.path;
    }
  }

  auto client = rpc::RpcClient::connect(endpointOf(*env));
  ASSERT_TRUE(client) << client.error().text;
  // The 7 is the request id, which has to come back as reqId:'7' in the text compared below.
  auto reply = client->call(agent.serverId(), "getdisk 7", 30s);
  ASSERT_TRUE(reply) << reply.error().text;
  const std::time_t asked = std::time(nullptr);

  // Read from the agent's mount table, not the test's. The list's order matters, since the
  // percentages are matched to partitions by position.
  auto mounts = stats::Mounts("/proc/" + std::to_string(process.pid()) + "/mounts");
  ASSERT_TRUE(mounts) << mounts.error().text;
  std::vector<std::string> partitions = stats::partitionList(*mounts);

  // The row: a local date with the month counted from 0, two nulls, one percentage per partition.
  std::smatch row;
  // A reference, not a temporary: the matches in row point into this text and are used until the
  // last comparison of the row.
  const std::string& body = reply->body;
  ASSERT_TRUE(std::regex_search(body, row,
                                std::regex(R"re(\{"c":\[\{"v":"Date\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)"\},)re"
                                           R"re(\{"v":null\},\{"v":null\},((?:\{"v":\d+\},?)*)\]\})re")))
      << body;
  std::tm date{};
  // tm_year counts from 1900, while tm_mon counts from 0 as the reply does, so Date(2024,0,15,...)
  // gives 124 and 0, which is 15 January.
  date.tm_year = std::stoi(row[1]) - 1900;
  date.tm_mon = std::stoi(row[2]);
  date.tm_mday = std::stoi(row[3]);
  date.tm_hour = std::stoi(row[4]);
  date.tm_min = std::stoi(row[5]);
  date.tm_sec = std::stoi(row[6]);
  // Lets mktime work out whether daylight saving time applied.
  date.tm_isdst = -1;
  EXPECT_LT(std::abs(std::difftime(asked, std::mktime(&date))), 120.0) << "local time, January is 0: " << row[0];

  std::vector<std::int64_t> percents;
  // A named copy, because the regex iterators below keep pointing into it.
  const std::string values = row[7];
  std::regex number(R"(\{"v":(\d+)\})");
  for (auto it = std::sregex_iterator(values.begin(), values.end(), number); it != std::sregex_iterator(); ++it) {
    percents.push_back(std::stoll((*it)[1]));
  }
  // Must stop the test here, as the loop below indexes percents by partition.
  ASSERT_EQ(percents.size(), partitions.size()) << body;

  // Entries are erased as their partitions turn up, so whatever remains after the loop is a mount
  // the list lacked.
  std::map<std::string, std::int64_t> exact;
  for (const auto& k : known) exact[k.path] = k.percent;
  std::string columns;
  std::string cells;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const std::string& path = partitions[i];
    if (auto it = exact.find(path); it != exact.end()) {
      EXPECT_EQ(percents[i], it->second) << path;
      exact.erase(it);
    } else {
      // Other file systems (the machine's disk, the sandbox's overlays) may change while the test
      // runs; their figures must agree with what the test reads itself to within a point.
      std::int64_t seen = stats::usedPercent(stats::DiskUsage(root + path));
      EXPECT_LE(std::abs(percents[i] - seen), 1) << path;
    }
    columns += std::string(i ? ",\n" : "") + " {\"id\":\"\",\"label\":\"" + path + "\",\"pattern\":\"\",\"type\":\"number\"}";
    cells += std::string(i ? "," : "") + "{\"v\":" + std::to_string(percents[i]) + "}";
  }
  EXPECT_TRUE(exact.empty()) << "every tmpfs of the namespace is listed";

  // The row is pasted in from the reply itself, so this comparison covers only the text around it.
  EXPECT_EQ(body,
            "google.visualization.Query.setResponse({version:'0.6',reqId:'7',status:'ok',table:{\n"
            "\"cols\":\n[\n"
            "{\"id\":\"\",\"label\":\"time\",\"pattern\":\"\",\"type\":\"datetime\"},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotation\"}},\n"
            "{\"id\":\"\",\"label\":\"\",\"pattern\":\"\",\"type\":\"string\",\"p\":{\"role\":\"annotationText\"}},\n" +
                columns + "], \n \"rows\":\n[\n" + row[0].str() + "\n]\n}});")
      << "the whole text";
  // Rebuilds the row from its parsed values; this catches a trailing comma between cells, which
  // the pattern above lets through.
  EXPECT_EQ(row[0].str(), "{\"c\":[{\"v\":\"Date(" + row[1].str() + "," + row[2].str() + "," + row[3].str() + "," +
                              row[4].str() + "," + row[5].str() + "," + row[6].str() +
                              ")\"},{\"v\":null},{\"v\":null}," + cells + "]}");

  auto bare = client->call(agent.serverId(), "getdisk", 30s);
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_EQ(bare->body, "") << "no request id, no report";
  EXPECT_TRUE(process.running());
}

}  // namespace
}  // namespace quorvel::test
