// The start-up benchmark's baseline: the least a broker client of the agent's kind does before
// it can serve. It reads the same broker settings file, logs in over TLS with the client
// certificate, opens a channel, declares the request queue and the event exchange, registers
// a consumer, prints the agent's ready line and then sleeps until it is killed. Nothing else:
// no database, no configuration document, no tasks.
//
//   bare_client <queue>        (run by startup_bench inside the agent's sandbox)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/core/broker_settings.h"
#include "amqp/connection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_client <queue>\n");
    return 2;
  }
  using namespace quorvel;
  auto settings = core::readBrokerSettings(core::kBrokerSettingsFile);
  auto endpoint = settings ? core::brokerEndpoint(*settings) : tl::unexpected(settings.error());
  auto connection = endpoint ? amqp::AmqpConnection::connect(*endpoint) : tl::unexpected(endpoint.error());
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().text.c_str());
    return 1;
  }
  Status ok = connection->openChannel(1);
  if (ok) ok = connection->declareQueue(1, argv[1], false, true, false).map([](const std::string&) {});
  if (ok) ok = connection->declareExchange(1, "logs_topic", "topic", true, false);
  if (ok) ok = connection->consume(1, argv[1], false).map([](const std::string&) {});
  if (!ok) {
    std::fprintf(stderr, "declare: %s\n", ok.error().text.c_str());
    return 1;
  }
  std::fprintf(stderr, " [*] Awaiting requests\n");
  for (;;) ::pause();
}
