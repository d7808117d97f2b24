#include "agent/core/service_notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using test::NotifySocket;
using test::TempDir;

// Sets or clears one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServiceNotifier, WatchdogPeriodComesFromTheEnvironmentForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* why;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> expected;
  } cases[] = {
      {"outside systemd", std::nullopt, std::nullopt, std::nullopt},
      {"WatchdogSec=3min", "180000000", std::nullopt, 180s},
      {"meant for this process", "2000000", self, 2s},
      {"meant for another process (a child inherited it)", "2000000", "1", std::nullopt},
      {"garbage", "soon", std::nullopt, std::nullopt},
      {"a number with garbage after it", "2000000s", std::nullopt, std::nullopt},
      {"zero", "0", std::nullopt, std::nullopt},
      {"a PID that is not a number", "2000000", "self", std::nullopt},
  };
  for (const Case& c : cases) {
    EnvVar usec("WATCHDOG_USEC", c.usec);
    EnvVar pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(ServiceNotifier::fromEnvironment().watchdogPeriod(), c.expected) << c.why;
  }
}

TEST(ServiceNotifier, TellsTheSocketReadyAndAliveAndNothingWithoutWatchdog) {
  TempDir dir;
  // The service manager names a socket file, or an abstract socket with a leading "@".
  for (const std::string& name : {dir.file("notify"), "@quorvel-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    EnvVar notify("NOTIFY_SOCKET", socket.path());
    {
      EnvVar usec("WATCHDOG_USEC", std::nullopt);
      ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
      notifier.alive();
      EXPECT_EQ(socket.receive(0ms), std::nullopt) << "no watchdog asked for, so no WATCHDOG=1";
      notifier.ready();
      EXPECT_EQ(socket.receive(1s), "READY=1");
    }
    EnvVar usec("WATCHDOG_USEC", "2000000");
    ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    notifier.alive();
    notifier.alive();
    EXPECT_EQ(socket.receive(1s), "WATCHDOG=1");
    EXPECT_EQ(socket.receive(1s), "WATCHDOG=1");
  }
}

TEST(ServiceNotifier, StatusIsOneBoundedLine) {
  // A broker's error text ends up in the status: its line ends must not start a "NAME=value"
  // line of their own in the datagram.
  TempDir dir;
  NotifySocket socket(dir.file("notify"));
  EnvVar notify("NOTIFY_SOCKET", socket.path());
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  notifier.status("Connecting to broker mq.example:5671");
  EXPECT_EQ(socket.receive(1s), "STATUS=Connecting to broker mq.example:5671");
  notifier.status("Broker connection lost: closed\nREADY=1\r\tx\x7f");
  EXPECT_EQ(socket.receive(1s), "STATUS=Broker connection lost: closed READY=1  x ");
  notifier.status(std::string(ServiceNotifier::kStatusMax + 50, 'a'));
  EXPECT_EQ(socket.receive(1s), "STATUS=" + std::string(ServiceNotifier::kStatusMax, 'a'));
}

TEST(ServiceNotifier, AManagerThatDoesNotReadCannotBlockTheSender) {
  // The scheduler's loop sends WATCHDOG=1; a service manager whose socket queue is full must
  // cost it a dropped message, not the loop.
  TempDir dir;
  NotifySocket socket(dir.file("notify"));
  EnvVar notify("NOTIFY_SOCKET", socket.path());
  EnvVar usec("WATCHDOG_USEC", "2000000");
  const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  auto sent = std::make_shared<std::promise<void>>();
  std::future<void> done = sent->get_future();
  std::thread([notifier, sent] {
    for (int i = 0; i < 5000; ++i) notifier.alive();  // far more than the queue holds
    sent->set_value();
  }).detach();  // if it blocks, the test fails instead of hanging
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "alive() blocked on a full socket";
  EXPECT_EQ(socket.receive(1s), "WATCHDOG=1");
}

TEST(ServiceNotifier, OutsideSystemdNothingIsSent) {
  // The same calls with no NOTIFY_SOCKET: a socket nobody named hears nothing, and nothing fails.
  TempDir dir;
  NotifySocket socket(dir.file("notify"));
  EnvVar notify("NOTIFY_SOCKET", std::nullopt);
  EnvVar usec("WATCHDOG_USEC", "2000000");
  ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  notifier.ready();
  notifier.alive();
  notifier.status("Connecting to broker 127.0.0.1:5671");
  EXPECT_EQ(socket.receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace quorvel::core
