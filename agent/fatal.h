// The one place where the agent ends itself on purpose. Shared code and the agent's tasks
// return or report their failures; the agent maps each fatal one to a cause below, which
// writes its log line and exits with its status. The service manager restarts the agent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/host_settings.h"
#include "common/result.h"

namespace quorvel::agent {

// Each cause with the line it logs ("<detail>" is the failure's text) and its exit status.
enum class Fatal {
  kBadCommandLine,      // nothing more (the usage is on standard error already), 2
  kOutOfMemory,         // " [!] Out of Memory: <detail>", 1
  kNoSettingsFile,      // " [!] No quorvel configuration found: <detail>", 0
  kSettingsUnreadable,  // " [!] Could not read quorvel configuration file: <detail>", 0
  kNotRegistered,       // " [!] You must register your server to use this module: <detail>", 1
  kBrokerConnect,       // " [!] Failed to connect to Quorvel Messaging Network: <detail>", 1
  kOpenChannel,         // " [!] Failed to open a channel: <detail>", 1
  kDeclareQueue,        // " [!] Failed to declare a queue: <detail>", 1
  kDeclareExchange,     // " [!] Failed to declare an exchnage: <detail>", 1
  kConsume,             // " [!] Failed to register a consumer: <detail>", 1
  kCpuReading,          // "<detail>", 1
  kBrokerLost,          // " [!] Broker connection lost: <detail>", then "connection closed <nil>", 1
  kRequestStreamEnded,  // " [!] Request stream ended: <detail>", 1
  kSchedulerEnded,      // nothing, 0 (the scheduler runs for the life of the process)
};

// Logs the cause's line (at error in the journal) and ends the process with its status; an
// empty detail adds nothing, not even the ": ". The log is written line by line
// with write(2), so nothing is buffered; _Exit skips static destructors, so no other task runs
// into freed state while the process goes down.
[[noreturn]] void endAgent(Fatal cause, std::string_view detail = {});

// The cause for a failed read of the host settings file.
Fatal settingsFatal(SettingsFailure failure);

// The value of a read the agent cannot go on without; its failure ends the process as `cause`.
template <typename T>
T orEnd(Result<T> result, Fatal cause) {
  if (!result) endAgent(cause, result.error().text);
  return std::move(*result);
}
inline void orEnd(const Status& status, Fatal cause) {
  if (!status) endAgent(cause, status.error().text);
}
// A value of the host settings file; a failed read ends the process as settingsFatal says,
// naming the file and the cause.
inline std::string orEnd(tl::expected<std::string, SettingsError> setting) {
  if (!setting) endAgent(settingsFatal(setting.error().kind), setting.error().text);
  return std::move(*setting);
}

}  // namespace quorvel::agent
