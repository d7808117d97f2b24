// The command line of quorvel-broker-account: its options, their combination rules and the
// dispatch to making or revoking one host's broker account.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

#include "common/options.h"
#include "common/process.h"
#include "server/broker_account.h"
#include "server/server_config.h"

namespace quorvel::server {

// -server-id, -key-file, -user, -vhost, -service-user, -rabbitmqctl (texts); -password-stdin, -revoke (switches).
const OptionTable& accountOptions();

void printAccountUsage(std::ostream& err, std::string_view program);

// The account the options name, or nothing when their combination is refused: neither or both
// of -server-id and -key-file, or -password-stdin with -revoke.
enum class AccountRequest { kMake, kRevoke };
std::optional<AccountRequest> chooseAccountRequest(const ParsedOptions& options);

// The whole tool; returns its exit status: 2 for a rejected option or -h, 1 for a refused
// combination (after the usage text), an unreadable key file or password, an account it must
// leave alone (the service's own or a tagged one), or a rabbitmqctl step that failed, 0
// otherwise. Arguments after the options go to rabbitmqctl before its command.
// The password is read from `in` with -password-stdin.
int runBrokerAccount(int argc, const char* const* argv, std::istream& in, ProcessRunner& runner,
                     const Console& console);

}  // namespace quorvel::server
