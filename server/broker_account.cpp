// Broker accounts of PBX hosts.
//
// A host needs little on the shared broker: it declares and consumes `rpc_<server id>`, sends
// replies through the default exchange (named "amq.default" in permission checks) and publishes
// events on `logs_topic` with routing key "alerts". The account gets exactly that, so a host's
// credentials reach no other host's queue and cannot delete or flood the event exchange with
// other routing keys.
//
// The tool leaves two kinds of account alone, so that a mistyped -user cannot demote anyone:
// the service's own (-service-user) and any account with a tag (administrator, management,
// monitoring, ...), which a host's account never has. The tags are read with `rabbitmqctl
// list_users --formatter json` before anything changes: rabbitmqctl has no way to ask about one
// account, and its table output cannot be read safely (a name may hold a tab or a line end),
// while its JSON escapes them. The list takes about 40 bytes per account, so its cap of 16 MiB
// holds some 400,000 accounts.
//
// Each step is one rabbitmqctl run through the process runner, bounded in time and output.
// rabbitmqctl writes its reasons on standard error, which the runner discards, so failures are
// told by its exit status (sysexits: 67 no such user, 69 node unreachable, 75 timeout).
#include "server/broker_account.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "common/server_id.h"
#include "server/registration.h"

namespace quorvel::server {
namespace {

constexpr ProcessLimits kCtlLimits{std::chrono::seconds(60), 64 * 1024};
constexpr ProcessLimits kListLimits{std::chrono::seconds(60), 16 * 1024 * 1024};
constexpr int kNoSuchUser = 67;         // EX_NOUSER
constexpr int kNodeUnreachable = 69;    // EX_UNAVAILABLE
constexpr int kCtlTimeout = 75;         // EX_TEMPFAIL
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxServiceUser = 1024;

std::vector<std::string> ctlArgs(const Rabbitmqctl& ctl, std::vector<std::string> command) {
  std::vector<std::string> args = ctl.leadingArgs;
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::string failureText(const std::string& command, const Result<ProcessOutcome>& outcome) {
  std::string text = "rabbitmqctl " + command + " failed: ";
  if (!outcome) return text + outcome.error().text;
  text += outcome->errorText();
  if (outcome->signal == 0 && outcome->stoppedBy == ProcessStop::kNone) {
    if (outcome->exitStatus == kNodeUnreachable) text += " (the broker node cannot be reached)";
    if (outcome->exitStatus == kCtlTimeout) text += " (the broker did not answer in time)";
  }
  return text;
}

bool exitedWith(const Result<ProcessOutcome>& outcome, int status) {
  return outcome && outcome->stoppedBy == ProcessStop::kNone && outcome->signal == 0 &&
         outcome->exitStatus == status;
}

// Runs one command; on failure writes the dated line and returns false.
bool runStep(const Rabbitmqctl& ctl, ProcessRunner& runner, const Console& console,
             std::vector<std::string> command) {
  std::string name = command.front();
  auto outcome = runner.run(ctl.program, ctlArgs(ctl, std::move(command)), kCtlLimits);
  if (outcome && outcome->succeeded()) return true;
  writeFatal(console, failureText(name, outcome));
  return false;
}

// A tag as the broker gave it, safe for one log line.
std::string printable(std::string text) {
  for (char& c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

// Applies accountRefusal to the account as the broker has it. False after the dated line of a
// refusal or of a failure to tell; otherwise `exists` says whether the broker has the account.
bool mayChange(AccountChange change, const AccountTarget& target, const Rabbitmqctl& ctl, ProcessRunner& runner,
               const Console& console, bool& exists) {
  // The service's own account is refused by its name alone, before anything runs.
  if (auto refusal = accountRefusal(change, target.user, target.serviceUser, std::nullopt)) {
    writeFatal(console, *refusal);
    return false;
  }
  auto listed = runner.run(ctl.program, ctlArgs(ctl, {"list_users", "--formatter", "json", "--silent"}), kListLimits);
  if (!listed || !listed->succeeded()) {
    writeFatal(console, failureText("list_users", listed) + "; nothing was changed");
    return false;
  }
  auto existing = findAccount(listed->output, target.user);
  if (!existing) {
    writeFatal(console, existing.error().text + "; nothing was changed");
    return false;
  }
  if (auto refusal = accountRefusal(change, target.user, target.serviceUser, *existing)) {
    writeFatal(console, *refusal);
    return false;
  }
  exists = existing->has_value();
  return true;
}

}  // namespace

AccountPermissions hostPermissions(std::string_view serverId) {
  const std::string queue = "^rpc_" + std::string(serverId) + "$";
  return {queue, "^(amq\\.default|logs_topic)$", queue, "logs_topic", "^alerts$", "^alerts$"};
}

bool isServerId(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isAccountName(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isVhostName(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) return false;
  }
  return true;
}

std::string defaultAccountName(std::string_view serverId) { return "host-" + std::string(serverId); }

bool isServiceUserName(std::string_view text) {
  if (text.empty() || text.size() > kMaxServiceUser) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<std::optional<ExistingAccount>> findAccount(std::string_view listUsersJson, std::string_view user) {
  using Json = nlohmann::json;
  const Json doc = Json::parse(listUsersJson.begin(), listUsersJson.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return fail("rabbitmqctl list_users printed no list of accounts");
  std::optional<ExistingAccount> found;
  for (const Json& entry : doc) {
    if (!entry.is_object()) return fail("rabbitmqctl list_users printed an entry that is not an account");
    auto name = entry.find("user");
    auto tags = entry.find("tags");
    if (name == entry.end() || !name->is_string() || tags == entry.end() || !tags->is_array()) {
      return fail("rabbitmqctl list_users printed an account without its name or its tags");
    }
    if (name->get_ref<const std::string&>() != user) continue;
    if (!found) found.emplace();
    for (const Json& tag : *tags) {
      if (!tag.is_string()) return fail("rabbitmqctl list_users printed a tag of " + std::string(user) + " that is not a text");
      found->tags.push_back(tag.get<std::string>());
    }
  }
  return found;
}

std::optional<std::string> accountRefusal(AccountChange change, std::string_view user, std::string_view serviceUser,
                                          const std::optional<ExistingAccount>& existing) {
  const std::string head = std::string(change == AccountChange::kMake ? "Refusing to make or change account "
                                                                        : "Refusing to revoke account ") +
                           std::string(user) + ": ";
  if (!serviceUser.empty() && user == serviceUser) {
    return head + "it is the service's own account (-service-user); nothing was changed";
  }
  if (existing && !existing->tags.empty()) {
    std::string tags;
    for (const auto& tag : existing->tags) tags += (tags.empty() ? "" : ", ") + printable(tag);
    return head + "it has the tags " + tags +
           " and a host's account has none, so it belongs to a person or to the service; nothing was changed";
  }
  return std::nullopt;
}

Result<std::string> generatePassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62
  constexpr unsigned kUnbiased = 256 - 256 % kAlphabetSize; // bytes at or above are drawn again
  std::string password;
  unsigned char bytes[64];
  // Each round keeps about 97 % of its bytes; a few rounds always suffice.
  for (int round = 0; round < 16 && password.size() < 32; ++round) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the random number generator failed");
    for (unsigned char b : bytes) {
      if (b < kUnbiased && password.size() < 32) password.push_back(kAlphabet[b % kAlphabetSize]);
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (password.size() < 32) return fail("the random number generator failed");
  return password;
}

Result<std::string> passwordFromInput(std::string_view input) {
  if (input.ends_with("\r\n")) {
    input.remove_suffix(2);
  } else if (input.ends_with('\n')) {
    input.remove_suffix(1);
  }
  if (input.empty()) return fail("the password on standard input is empty");
  if (input.size() > kMaxPassword) return fail("the password on standard input is longer than 1024 bytes");
  for (char c : input) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("the password on standard input holds a control character or a second line");
  }
  if (input.front() == ' ' || input.back() == ' ') {
    return fail("the password on standard input starts or ends with a blank");
  }
  return std::string(input);
}

int makeAccount(const AccountTarget& target, std::string_view password, const Rabbitmqctl& ctl,
                ProcessRunner& runner, const Console& console) {
  bool exists = false;
  if (!mayChange(AccountChange::kMake, target, ctl, runner, console, exists)) return 1;

  // rabbitmqctl reads one line; the line end is not part of the password.
  std::string input = std::string(password) + "\n";
  auto cleanse = [&input] { OPENSSL_cleanse(input.data(), input.size()); };

  auto changed = runner.runWithInput(ctl.program, ctlArgs(ctl, {"change_password", target.user}), input, kCtlLimits);
  bool created = false;
  if (exitedWith(changed, kNoSuchUser)) {
    auto added = runner.runWithInput(ctl.program, ctlArgs(ctl, {"add_user", target.user}), input, kCtlLimits);
    if (!added || !added->succeeded()) {
      cleanse();
      writeFatal(console, failureText("add_user", added));
      return 1;
    }
    created = true;
  } else if (!changed || !changed->succeeded()) {
    cleanse();
    writeFatal(console, failureText("change_password", changed));
    return 1;
  }
  cleanse();

  // The account has no tags: a new one gets none, and one that has any was refused above.
  const AccountPermissions p = hostPermissions(target.serverId);
  if (!runStep(ctl, runner, console,
               {"set_permissions", "-p", target.vhost, target.user, p.configure, p.write, p.read})) {
    return 1;
  }
  if (!runStep(ctl, runner, console,
               {"set_topic_permissions", "-p", target.vhost, target.user, p.topicExchange, p.topicWrite,
                p.topicRead})) {
    return 1;
  }

  console.err << (created ? "Created account " : "Changed the password of account ") << target.user
              << " for rpc_" << target.serverId << " on vhost " << target.vhost
              << "; put these lines in the host's /etc/quorvel/network-agent.conf:\n";
  console.err.flush();
  console.out << "rabbit_user=" << target.user << "\n"
              << "rabbit_password=" << password << "\n";
  console.out.flush();
  return 0;
}

int revokeAccount(const AccountTarget& target, const Rabbitmqctl& ctl, ProcessRunner& runner,
                  const Console& console) {
  bool exists = false;
  if (!mayChange(AccountChange::kRevoke, target, ctl, runner, console, exists)) return 1;
  if (!exists) {
    writeFatal(console, "No broker account " + target.user);
    return 1;
  }
  auto deleted = runner.run(ctl.program, ctlArgs(ctl, {"delete_user", target.user}), kCtlLimits);
  if (exitedWith(deleted, kNoSuchUser)) {
    writeFatal(console, "No broker account " + target.user);
    return 1;
  }
  if (!deleted || !deleted->succeeded()) {
    writeFatal(console, failureText("delete_user", deleted));
    return 1;
  }
  console.out << "Deleted account " << target.user << "\n";
  console.out.flush();
  return 0;
}

}  // namespace quorvel::server
