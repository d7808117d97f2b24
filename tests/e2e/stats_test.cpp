// The four chart requests through the real broker to a sandboxed agent that samples the host's
// own kernel figures and an Asterisk stand-in answering from the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cmath>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/stats/readings.h"
#include "tests/e2e/agent_sandbox.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// The figures of the newest line of a chart text, and how far its date lies from now.
struct Line {
  std::vector<double> figures;
  std::string text;     // the figures as sent
  double ageSeconds;    // now minus the line's local date
};

std::optional<Line> newestLine(const std::string& chart) {
  if (chart.size() < 2 || chart.back() != '\n') return std::nullopt;
  const std::size_t start = chart.rfind('\n', chart.size() - 2) + 1;
  std::smatch m;
  const std::string line = chart.substr(start, chart.size() - 1 - start);
  if (!std::regex_match(line, m, std::regex(R"((\d+)/(\d+)/(\d+) (\d+):(\d+):(\d+),(.*))"))) return std::nullopt;
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]);  // counted from 0 already
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  local.tm_isdst = -1;
  Line out{{}, m[7], std::difftime(std::time(nullptr), std::mktime(&local))};
  std::string rest = out.text;
  for (std::size_t comma; !rest.empty(); rest = comma == std::string::npos ? "" : rest.substr(comma + 1)) {
    comma = rest.find(',');
    out.figures.push_back(std::atof(rest.substr(0, comma).c_str()));
  }
  return out;
}

std::size_t lines(const std::string& chart) { return static_cast<std::size_t>(std::count(chart.begin(), chart.end(), '\n')); }

class Charts : public AgentTest {};

TEST_F(Charts, FreshAgentChartsItsHostAndThePbx) {
  AgentSandbox agent(env_, tag());
  agent.box().install(QUORVEL_TEST_STANDINS "/asterisk", "/usr/sbin/asterisk");
  const std::string pbxState = agent.box().mkdir("/var/lib/asterisk-standin");
  ASSERT_NO_FATAL_FAILURE(startAgent(agent, {},
                                     {{"QUORVEL_ASTERISK_FIXTURES", QUORVEL_TEST_FIXTURES "/asterisk"},
                                      {"QUORVEL_ASTERISK_STATE", "/var/lib/asterisk-standin"}}));

  // Right after start-up: the CPU sampler has read once, the 5-second job not yet.
  const std::string cpu = ask("csvgetcpu");
  EXPECT_EQ(cpu.substr(0, 12), "Date,% used\n") << cpu;
  EXPECT_EQ(lines(cpu), 2u) << cpu;
  EXPECT_EQ(ask("csvgetload"), "Date,");

  // The job writes the Asterisk figures last, after its three CLI runs.
  std::string pbx;
  for (int i = 0; i < 40 && lines(pbx = ask("csvgetasterisk")) < 2; ++i) std::this_thread::sleep_for(250ms);
  ASSERT_EQ(lines(pbx), 2u) << "the job's first run about 5 s after start-up: " << pbx;
  const std::string load = ask("csvgetload");
  const std::string ram = ask("csvgetram");
  const std::string hostLoad = readFile("/proc/loadavg");
  const auto hostMem = stats::memText(stats::parseMemInfo(readFile("/proc/meminfo")));
  ASSERT_TRUE(hostMem);

  EXPECT_EQ(load.substr(0, load.find('\n')), "Date,load1,load5,load15");
  EXPECT_EQ(ram.substr(0, ram.find('\n')), "Date,% ram used,% swap used");
  EXPECT_EQ(pbx.substr(0, pbx.find('\n')), "Date,SIP Peers Total,SIP Peers Online,Current Calls");
  auto loadLine = newestLine(load);
  auto ramLine = newestLine(ram);
  auto pbxLine = newestLine(pbx);
  auto cpuLine = newestLine(cpu);
  ASSERT_TRUE(loadLine && ramLine && pbxLine && cpuLine) << load << ram << pbx << cpu;

  EXPECT_EQ(pbxLine->text, "7,4,2") << "4 SIP + 3 PJSIP peers, 2 + 2 online, 2 calls";
  EXPECT_TRUE(std::regex_match(cpuLine->text, std::regex(R"( ?\d{1,3}\.\d{3})"))) << cpuLine->text;
  EXPECT_TRUE(std::regex_match(loadLine->text, std::regex(R"(\d+\.\d\d,\d+\.\d\d,\d+\.\d\d)"))) << loadLine->text;
  EXPECT_TRUE(std::regex_match(ramLine->text, std::regex(R"(\d+\.\d\d,\d+\.\d\d)"))) << ramLine->text;
  for (const Line* line : {&*loadLine, &*ramLine, &*pbxLine, &*cpuLine}) {
    EXPECT_LE(std::abs(line->ageSeconds), 15) << "dated in local time, month from 0: " << line->text;
  }
  // What the test reads from the same kernel a moment later.
  double load1 = 0, load5 = 0, load15 = 0;
  ASSERT_EQ(std::sscanf(hostLoad.c_str(), "%lf %lf %lf", &load1, &load5, &load15), 3);
  EXPECT_NEAR(loadLine->figures[0], load1, 0.5 + load1 * 0.25) << hostLoad;
  EXPECT_NEAR(loadLine->figures[2], load15, 0.2 + load15 * 0.1) << hostLoad;
  double ramUsed = 0, swapUsed = 0;
  ASSERT_EQ(std::sscanf(hostMem->c_str(), "%lf,%lf", &ramUsed, &swapUsed), 2);
  EXPECT_NEAR(ramLine->figures[0], ramUsed, 5.0) << *hostMem;
  EXPECT_NEAR(ramLine->figures[1], swapUsed, 5.0) << *hostMem;
  EXPECT_NE(readFile(pbxState + "/commands.log").find("pjsip show endpoints\n"), std::string::npos)
      << "the CLI ran without a shell, one command per run";
}

}  // namespace
}  // namespace quorvel::test
