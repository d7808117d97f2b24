// Broker accounts of PBX hosts.
//
// A host needs little on the shared broker: it declares and consumes `rpc_<server id>`, sends
// replies through the default exchange (named "amq.default" in permission checks) and publishes
// events on `logs_topic` with routing key "alerts". The account gets exactly that, so a host's
// credentials reach no other host's queue and cannot delete or flood the event exchange with
// other routing keys.
//
// Each step is one rabbitmqctl run through the process runner, bounded in time and output.
// rabbitmqctl writes its reasons on standard error, which the runner discards, so failures are
// told by its exit status (sysexits: 67 no such user, 69 node unreachable, 75 timeout).
#include "server/broker_account.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/server_id.h"
#include "server/registration.h"

namespace quorvel::server {
namespace {

constexpr ProcessLimits kCtlLimits{std::chrono::seconds(60), 64 * 1024};
constexpr int kNoSuchUser = 67;         // EX_NOUSER
constexpr int kNodeUnreachable = 69;    // EX_UNAVAILABLE
constexpr int kCtlTimeout = 75;         // EX_TEMPFAIL
constexpr std::size_t kMaxPassword = 1024;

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

}  // namespace

AccountPermissions hostPermissions(std::string_view serverId) {
  const std::string queue = "^rpc_" + std::string(serverId) + "$";
  return {queue, "^(amq\\.default|logs_topic)$", queue, "logs_topic", "^alerts$", "^alerts$"};
}

std::string serverIdOfKey(std::string_view key) { return serverIdFromKey(key); }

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

  const AccountPermissions p = hostPermissions(target.serverId);
  // No tags: a rotated account that had been given management rights loses them.
  if (!runStep(ctl, runner, console, {"set_user_tags", target.user})) return 1;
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
