#include "agent/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/options.h"

namespace quorvel::agent {
namespace {

// How a cause ends the process: `text` alone, or "<text>: <detail>" when `withDetail` and
// there is a detail (just the detail when `text` is empty); nullptr logs nothing.
struct Ending {
  const char* text;
  bool withDetail;
  int status;
};

static_assert(UsageExit{}.status == 2, "a rejected command line ends with the status parseCommandLine gives");

Ending endingOf(Fatal cause) {
  switch (cause) {
    case Fatal::kBadCommandLine: return {nullptr, false, 2};
    case Fatal::kOutOfMemory: return {" [!] Out of Memory", true, 1};
    case Fatal::kNoSettingsFile: return {settingsFailureLine(SettingsFailure::kCannotOpen), true, 0};
    case Fatal::kSettingsUnreadable: return {settingsFailureLine(SettingsFailure::kReadError), true, 0};
    case Fatal::kNotRegistered: return {" [!] You must register your server to use this module", true, 1};
    case Fatal::kBrokerConnect: return {" [!] Failed to connect to Quorvel Messaging Network", true, 1};
    case Fatal::kOpenChannel: return {" [!] Failed to open a channel", true, 1};
    case Fatal::kDeclareQueue: return {" [!] Failed to declare a queue", true, 1};
    case Fatal::kDeclareExchange: return {" [!] Failed to declare an exchnage", true, 1};
    case Fatal::kConsume: return {" [!] Failed to register a consumer", true, 1};
    case Fatal::kCpuReading: return {"", true, 1};
    case Fatal::kBrokerLost: return {" [!] Broker connection lost", true, 1};
    case Fatal::kRequestStreamEnded: return {" [!] Request stream ended", true, 1};
    case Fatal::kSchedulerEnded: return {nullptr, false, 0};
  }
  return {nullptr, false, 1};
}

}  // namespace

void endAgent(Fatal cause, std::string_view detail) {
  const Ending ending = endingOf(cause);
  const std::string detailText(detail);
  // Every line of an ending goes to the journal at error, whatever its form.
  if (ending.text != nullptr) {
    if (!ending.withDetail || detailText.empty()) {
      log::line(log::Priority::kError, ending.text);
    } else if (*ending.text == '\0') {
      log::line(log::Priority::kError, detailText);
    } else {
      log::line(log::Priority::kError, std::string(ending.text) + ": " + detailText);
    }
  }
  if (cause == Fatal::kBrokerLost) log::line(log::Priority::kError, "connection closed <nil>\n");
  std::fflush(nullptr);
  std::_Exit(ending.status);
}

Fatal settingsFatal(SettingsFailure failure) {
  return failure == SettingsFailure::kCannotOpen ? Fatal::kNoSettingsFile : Fatal::kSettingsUnreadable;
}

}  // namespace quorvel::agent
