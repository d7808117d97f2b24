// quorvel-rpc: plays the remote service against an agent.
//
//   quorvel-rpc --ca F --cert F --key F [--host H] [--port N] [--user U] --password-file F
//               --server-id ID [--timeout S] [--correlation-id X] [--no-reply-to] "request text"
//   quorvel-rpc ... --events N
//
// The first form sends the request to `rpc_<ID>` and prints the reply body and a line end; the
// second prints the next N events published on `logs_topic` with key "alerts", one per line, and
// says "listening" on standard error once its queue is bound (so a script can trigger the event
// after that). The password comes from --password-file or the environment variable
// QUORVEL_RPC_PASSWORD, never from the command line. Each request carries the --user account as
// its user_id (the broker checks it), which is what an agent with `service_user=` serves. Exit
// status 0 on success, 1 on timeout or error, 2 on a usage error.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/options.h"
#include "tools/rpc_client.h"

namespace {

using quorvel::OptionKind;
using quorvel::OptionTable;

const OptionTable kOptions = {
    {"ca", OptionKind::kText, "PEM file of the CA that signed the broker's certificate", {}},
    {"cert", OptionKind::kText, "client certificate (PEM)", {}},
    {"key", OptionKind::kText, "private key of the client certificate (PEM)", {}},
    {"host", OptionKind::kText, "broker host name, checked against its certificate (default localhost)", {}},
    {"port", OptionKind::kText, "broker TLS port (default 5671)", {}},
    {"user", OptionKind::kText, "broker user (default quorvel)", {}},
    {"password-file", OptionKind::kText, "file holding the broker password (else $QUORVEL_RPC_PASSWORD)", {}},
    {"server-id", OptionKind::kText, "the agent's server id; requests go to rpc_<id>", {}},
    {"timeout", OptionKind::kText, "seconds to wait for the reply or the events (default 30)", {}},
    {"correlation-id", OptionKind::kText, "correlation id of the request (default random)", {}},
    {"no-reply-to", OptionKind::kSwitch, "send the request without a reply-to and wait for nothing", {}},
    {"events", OptionKind::kText, "print the next N events of logs_topic/alerts instead", {}},
};

void usage(std::ostream& err, std::string_view program) {
  err << "Usage: " << program << " [options] \"request text\"\n"
      << "       " << program << " [options] --events N\n";
  quorvel::printDefaultUsage(kOptions, err, program);
}

int usageError(const std::string& text) {
  std::cerr << "quorvel-rpc: " << text << "\n";
  usage(std::cerr, "quorvel-rpc");
  return 2;
}

bool toNumber(const std::string& text, long& out) {
  try {
    size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size() && out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Over TLS the AMQP library does not keep a closed peer from raising SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = quorvel::parseCommandLine(kOptions, argc, argv, std::cerr, usage);
  if (!parsed) return parsed.error().status;
  const auto& opts = *parsed;

  quorvel::amqp::AmqpEndpoint endpoint;
  endpoint.host = opts.text("host").empty() ? "localhost" : opts.text("host");
  endpoint.user = opts.text("user").empty() ? "quorvel" : opts.text("user");
  endpoint.caFile = opts.text("ca");
  endpoint.certFile = opts.text("cert");
  endpoint.keyFile = opts.text("key");
  if (endpoint.caFile.empty()) return usageError("--ca is required");

  long port = 5671;
  if (!opts.text("port").empty() && (!toNumber(opts.text("port"), port) || port == 0 || port > 65535)) {
    return usageError("bad --port " + opts.text("port"));
  }
  endpoint.port = static_cast<int>(port);
  long timeoutSeconds = 30;
  if (!opts.text("timeout").empty() && !toNumber(opts.text("timeout"), timeoutSeconds)) {
    return usageError("bad --timeout " + opts.text("timeout"));
  }
  const std::chrono::milliseconds timeout = std::chrono::seconds(timeoutSeconds);

  if (std::string file = opts.text("password-file"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "quorvel-rpc: cannot read " << file << "\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    endpoint.password = text.str();
    if (!endpoint.password.empty() && endpoint.password.back() == '\n') endpoint.password.pop_back();
  } else if (const char* env = std::getenv("QUORVEL_RPC_PASSWORD")) {
    endpoint.password = env;
  } else {
    return usageError("give the password with --password-file or QUORVEL_RPC_PASSWORD");
  }

  long events = 0;
  const bool eventMode = !opts.text("events").empty();
  if (eventMode && (!toNumber(opts.text("events"), events) || events == 0)) {
    return usageError("bad --events " + opts.text("events"));
  }
  if (!eventMode) {
    if (opts.text("server-id").empty()) return usageError("--server-id is required");
    if (opts.rest.size() != 1) return usageError("give exactly one request text");
  }

  auto client = quorvel::rpc::RpcClient::connect(endpoint);
  if (!client) {
    std::cerr << "quorvel-rpc: cannot connect to " << endpoint.host << ":" << endpoint.port << ": "
              << client.error().text << "\n";
    return 1;
  }

  if (eventMode) {
    if (auto st = client->listenForEvents(); !st) {
      std::cerr << "quorvel-rpc: cannot listen for events: " << st.error().text << "\n";
      return 1;
    }
    std::cerr << "quorvel-rpc: listening" << std::endl;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (long i = 0; i < events; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto event = client->nextEvent(std::max(left, std::chrono::milliseconds(0)));
      if (!event) {
        std::cerr << "quorvel-rpc: " << event.error().text << "\n";
        return 1;
      }
      if (!event->has_value()) {
        std::cerr << "quorvel-rpc: " << i << " of " << events << " events within " << timeoutSeconds << " s\n";
        return 1;
      }
      std::cout << **event << std::endl;
    }
    client->close();
    return 0;
  }

  const std::string& request = opts.rest.front();
  if (opts.isSet("no-reply-to")) {
    if (auto st = client->send(opts.text("server-id"), request, opts.text("correlation-id")); !st) {
      std::cerr << "quorvel-rpc: " << st.error().text << "\n";
      return 1;
    }
    client->close();
    return 0;
  }
  auto reply = client->call(opts.text("server-id"), request, timeout, opts.text("correlation-id"));
  if (!reply) {
    std::cerr << "quorvel-rpc: " << reply.error().text << "\n";
    return 1;
  }
  std::cout << reply->body << std::endl;
  client->close();
  return 0;
}
