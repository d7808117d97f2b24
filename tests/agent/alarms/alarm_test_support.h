// Stand-ins shared by the alarm unit tests: a publisher that keeps what it is given, a process
// runner that answers pidof from a table, the Asterisk CLI as a table of global variables, and
// route counts from a table.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/alarms/route_counts.h"
#include "agent/core/publisher.h"
#include "common/process.h"

namespace quorvel::test {

class RecordingPublisher final : public core::EventPublisher {
 public:
  // EventPublisher
  void publishEvent(std::string body) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(body));
  }
  // The events published since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// pidof answers "running" for the names set true in `running`; any other program fails to start.
class PidofRunner final : public ProcessRunner {
 public:
  std::map<std::string, bool> running;
  std::vector<std::string> asked;  // names looked up, in order

  // ProcessRunner
  Result<ProcessOutcome> run(const std::string& program, const std::vector<std::string>& args,
                             const ProcessLimits&) override {
    if (program.find("pidof") == std::string::npos || args.size() != 1) return fail("not found");
    asked.push_back(args[0]);
    ProcessOutcome out;
    out.exitStatus = running[args[0]] ? 0 : 1;
    return out;
  }
};

// The Asterisk CLI ("<cli> -rx <command>") over a table of global variables: "dialplan show
// globals" lists them as NAME=VALUE lines, "dialplan set global NAME VALUE" sets one (VALUE is
// the rest of the command). With `down` every run exits with status 1 and changes nothing.
class FakeAsterisk final : public ProcessRunner {
 public:
  std::map<std::string, std::string> globals;
  std::vector<std::string> commands;  // every command run, in order
  bool down = false;

  // ProcessRunner
  Result<ProcessOutcome> run(const std::string&, const std::vector<std::string>& args, const ProcessLimits&) override {
    if (args.size() != 2 || args[0] != "-rx") return fail("not the CLI");
    const std::string& command = args[1];
    commands.push_back(command);
    ProcessOutcome out;
    if (down) {
      out.exitStatus = 1;
      out.output = "Unable to connect to remote asterisk\n";
      return out;
    }
    out.exitStatus = 0;
    const std::string set = "dialplan set global ";
    if (command == "dialplan show globals") {
      for (const auto& [name, value] : globals) out.output += "   " + name + "=" + value + "\n";
    } else if (command.rfind(set, 0) == 0) {
      const std::string rest = command.substr(set.size());
      const std::size_t blank = rest.find(' ');
      const std::string name = rest.substr(0, blank);
      const std::string value = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
      globals[name] = value;
      out.output = "    -- Global variable '" + name + "' set to '" + value + "'\n";
    }
    return out;
  }
};

// Route counts from tables: a route's counts (a route not in `usage` counts (0, 0)) and its
// trunks (none when not in `trunksOf`) and the trunks' names (`names`). `onCount` runs at each count, before it answers (to
// move a fake clock on, say).
class TableRouteCounts final : public alarms::RouteCounts {
 public:
  std::map<std::string, alarms::RouteQuery<alarms::RouteUsage>> usage;
  std::map<std::string, alarms::RouteQuery<std::vector<std::string>>> trunksOf;
  std::map<std::string, std::string> names;
  std::function<void(const std::string&)> onCount;
  std::vector<std::string> counted;  // routes counted, in order
  int cycles = 0;                    // cycles begun
  bool inCycle = false;

  // RouteCounts
  void beginCycle(const std::vector<alarms::RouteItem>&) override {
    ++cycles;
    inCycle = true;
  }
  void endCycle() override { inCycle = false; }
  alarms::RouteQuery<alarms::RouteUsage> count(const std::string& route, std::int64_t,
                                               const alarms::List<alarms::OpenItem>&) override {
    counted.push_back(route);
    if (onCount) onCount(route);
    auto found = usage.find(route);
    return found == usage.end() ? alarms::RouteQuery<alarms::RouteUsage>(alarms::RouteUsage{}) : found->second;
  }
  alarms::RouteQuery<std::vector<std::string>> trunks(const std::string& route) override {
    auto found = trunksOf.find(route);
    return found == trunksOf.end() ? alarms::RouteQuery<std::vector<std::string>>(std::vector<std::string>{})
                                   : found->second;
  }
  std::string trunkName(const std::string& trunkId) override {
    auto found = names.find(trunkId);
    return found == names.end() ? std::string() : found->second;
  }
};

}  // namespace quorvel::test
