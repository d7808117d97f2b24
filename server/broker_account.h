// The least-privilege broker account of one PBX host, made, rotated or revoked through
// rabbitmqctl. The password reaches rabbitmqctl on its standard input only (add_user and
// change_password read it there when it is left out of their arguments), never in an argument
// vector, and is written nowhere but the one settings line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "server/server_config.h"

namespace quorvel::server {

// What the account may do on its vhost: regular expressions of rabbitmqctl set_permissions and
// set_topic_permissions.
struct AccountPermissions {
  std::string configure;     // its own request queue only
  std::string write;         // the default exchange (replies) and logs_topic (events)
  std::string read;          // its own request queue only
  std::string topicExchange; // logs_topic
  std::string topicWrite;    // routing keys it may publish with on logs_topic
  std::string topicRead;
};

AccountPermissions hostPermissions(std::string_view serverId);


// Ten lowercase hexadecimal digits.
bool isServerId(std::string_view text);
// 1 to 255 characters of [A-Za-z0-9._@-], not starting with "-": safe as a rabbitmqctl argument
// and as the value of a settings line.
bool isAccountName(std::string_view text);
// A vhost name rabbitmqctl takes after -p: 1 to 255 printable characters, not starting with "-".
bool isVhostName(std::string_view text);

// "host-<server id>".
std::string defaultAccountName(std::string_view serverId);

// A password of 32 characters [A-Za-z0-9] from RAND_bytes (190 bits).
Result<std::string> generatePassword();

// A password given on standard input: one trailing line end is dropped; an empty password, one
// longer than 1024 bytes, one holding a control character (a settings value runs to its line
// end) or one with blanks at either end (rabbitmqctl trims them) is refused.
Result<std::string> passwordFromInput(std::string_view input);

// How to reach rabbitmqctl: its path and the arguments that go before each of its commands
// (such as "-n", "rabbit@node").
struct Rabbitmqctl {
  std::string program = "/usr/sbin/rabbitmqctl";
  std::vector<std::string> leadingArgs;
};

struct AccountTarget {
  std::string serverId;
  std::string user;
  std::string vhost = "/";
  std::string serviceUser;  // the service's own account, never made, changed or deleted; empty: not given
};

// A service-side setting given on the command line, such as -service-user: 1 to 1024 bytes
// without control characters. It is only compared, never passed to rabbitmqctl, so any name the
// hosts' service_user= setting can hold is taken.
bool isServiceUserName(std::string_view text);

// An account that the broker has, as `rabbitmqctl list_users --formatter json` lists it.
struct ExistingAccount {
  std::vector<std::string> tags;  // empty for a host's account
};

// The entry of `user` in the output of `rabbitmqctl list_users --formatter json` (a JSON array of
// {"user": NAME, "tags": [TAG, ...]}), or nothing when the list has none. Names are compared
// exactly, as the broker does. Fails when the text is not such a list: the caller then cannot
// tell whether the account is one to leave alone.
Result<std::optional<ExistingAccount>> findAccount(std::string_view listUsersJson, std::string_view user);

// What the tool is asked to do with the account, for the wording of a refusal.
enum class AccountChange { kMake, kRevoke };

// Why the tool must leave `user` alone, or nothing when it may make, rotate or delete it. It is
// refused when it is the service's own account (`serviceUser`, when not empty), or when it
// exists and carries any tag: a host's account never has one, so a tagged account is a person's
// or the service's, and making it a host's account would take its rights away.
std::optional<std::string> accountRefusal(AccountChange change, std::string_view user, std::string_view serviceUser,
                                          const std::optional<ExistingAccount>& existing);

// Refuses the service's own account and any tagged one (asking rabbitmqctl for the account's
// tags before anything changes), then creates the account, or changes the password of the one
// that exists, and sets its permissions; prints the two settings lines on `console.out`. Returns
// the exit status: 0, or 1 after a dated line on `console.err` (a refusal included, after which
// nothing was changed).
int makeAccount(const AccountTarget& target, std::string_view password, const Rabbitmqctl& ctl,
                ProcessRunner& runner, const Console& console);

// Refuses as makeAccount does, then deletes the account (the broker closes its connections).
// Returns the exit status: 0, or 1 after a dated line on `console.err` (a refusal and an account
// that does not exist included).
int revokeAccount(const AccountTarget& target, const Rabbitmqctl& ctl, ProcessRunner& runner,
                  const Console& console);

}  // namespace quorvel::server
