// The tool's entry: options through the shared parser, the combination rules, the server id
// from the option or from the key file exactly as the agent derives it, the password generated
// or read from standard input, then one request. Every way out returns its exit status here.
#include "server/account_command_line.h"

#include <openssl/crypto.h>

#include <string>

#include "common/host_settings.h"
#include "common/server_id.h"
#include "server/registration.h"

namespace quorvel::server {
namespace {

// Bytes read from standard input at most: one more than a password may have, and its line end.
constexpr std::size_t kMaxInput = 1027;

Status checkServerId(std::string_view text) {
  if (isServerId(text)) return {};
  return fail("not ten lowercase hexadecimal digits");
}

Status checkUser(std::string_view text) {
  if (isAccountName(text)) return {};
  return fail("not 1 to 255 of A-Z a-z 0-9 . _ @ -, or starts with -");
}

Status checkServiceUser(std::string_view text) {
  if (isServiceUserName(text)) return {};
  return fail("empty, longer than 1024 bytes or holding a control character");
}

Status checkVhost(std::string_view text) {
  if (isVhostName(text)) return {};
  return fail("not 1 to 255 printable characters without blanks, or starts with -");
}

std::string readLimited(std::istream& in) {
  std::string text(kMaxInput, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

const OptionTable& accountOptions() {
  static const OptionTable table = {
      {"server-id", OptionKind::kText, "Server id of the host (ten hexadecimal digits)", checkServerId},
      {"key-file", OptionKind::kText, "A copy of the host's server key file; its server id is derived from it", {}},
      {"user", OptionKind::kText, "Account name (default host-<server id>)", checkUser},
      {"vhost", OptionKind::kText, "Virtual host (default /)", checkVhost},
      {"service-user", OptionKind::kText, "The service's own account, which is never made, changed or deleted", checkServiceUser},
      {"password-stdin", OptionKind::kSwitch, "Read the password from standard input instead of generating one", {}},
      {"revoke", OptionKind::kSwitch, "Delete the account", {}},
      {"rabbitmqctl", OptionKind::kText, "Path of rabbitmqctl (default /usr/sbin/rabbitmqctl)", {}},
  };
  return table;
}

void printAccountUsage(std::ostream& err, std::string_view program) {
  err << "\nThis program makes, rotates or revokes the broker account of one PBX host.\n\n"
      << "Usage of " << program << ":\n\n"
      << "  -server-id ID | -key-file PATH  [-user NAME] [-vhost VHOST] [-password-stdin]\n"
      << "  \tCreate the account, or change its password, and set its permissions;\n"
      << "  \tprint its lines of /etc/quorvel/network-agent.conf\n\n"
      << "  -server-id ID | -key-file PATH  [-user NAME] -revoke\n"
      << "  \tDelete the account\n\n"
      << "  -service-user NAME\n"
      << "  \tThe service's own account (the hosts' service_user=): refused as -user, as is\n"
      << "  \tany account that has a tag\n\n"
      << "  -rabbitmqctl PATH [-- RABBITMQCTL ARGUMENTS]\n"
      << "  \tThe rabbitmqctl to run (default /usr/sbin/rabbitmqctl) and arguments put before\n"
      << "  \teach of its commands, such as -n NODE\n"
      << "\n";
  err.flush();
}

std::optional<AccountRequest> chooseAccountRequest(const ParsedOptions& options) {
  const bool id = !options.text("server-id").empty();
  const bool key = !options.text("key-file").empty();
  const bool revoke = options.isSet("revoke");
  if (id == key) return std::nullopt;
  if (revoke && options.isSet("password-stdin")) return std::nullopt;
  return revoke ? AccountRequest::kRevoke : AccountRequest::kMake;
}

int runBrokerAccount(int argc, const char* const* argv, std::istream& in, ProcessRunner& runner,
                     const Console& console) {
  auto usage = [](std::ostream& err, std::string_view program) { printAccountUsage(err, program); };
  auto options = parseCommandLine(accountOptions(), argc, argv, console.err, usage);
  if (!options) return options.error().status;

  auto request = chooseAccountRequest(*options);
  if (!request) {
    usage(console.err, argc > 0 && argv[0] != nullptr ? argv[0] : "");
    return 1;
  }

  AccountTarget target;
  if (std::string keyFile = options->text("key-file"); !keyFile.empty()) {
    auto key = readServerKey(keyFile);
    if (!key) {
      writeFatal(console, "Cannot read the server key: " + key.error().text);
      return 1;
    }
    if (key->empty()) {
      writeFatal(console, "The server key file " + keyFile + " is empty");
      return 1;
    }
    target.serverId = serverIdFromKey(*key);
  } else {
    target.serverId = options->text("server-id");
  }
  target.user = options->text("user");
  if (target.user.empty()) target.user = defaultAccountName(target.serverId);
  if (std::string vhost = options->text("vhost"); !vhost.empty()) target.vhost = vhost;
  target.serviceUser = options->text("service-user");

  Rabbitmqctl ctl;
  if (std::string program = options->text("rabbitmqctl"); !program.empty()) ctl.program = program;
  ctl.leadingArgs = options->rest;

  if (*request == AccountRequest::kRevoke) return revokeAccount(target, ctl, runner, console);

  Result<std::string> password;
  if (options->isSet("password-stdin")) {
    std::string input = readLimited(in);
    password = passwordFromInput(input);
    OPENSSL_cleanse(input.data(), input.size());
  } else {
    password = generatePassword();
  }
  if (!password) {
    writeFatal(console, password.error().text);
    return 1;
  }
  int status = makeAccount(target, *password, ctl, runner, console);
  OPENSSL_cleanse(password->data(), password->size());
  return status;
}

}  // namespace quorvel::server
