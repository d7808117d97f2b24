// A small owning wrapper around one librabbitmq connection over TLS.
//
// librabbitmq is not thread-safe: an AmqpConnection must be used by one task at a time.
// The agent's Broker gives it to a single I/O task; the command-line client uses it from
// its only thread. Every library status is turned into an Error at this boundary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "amqp/dead_letter.h"
#include "common/result.h"

namespace quorvel::amqp {

struct AmqpEndpoint {
  std::string host;  // a name (every address it stands for is tried) or a numeric address
  int port = 5671;
  std::string vhost = "/";
  std::string user;
  std::string password;
  std::string caFile;    // trusted roots: exactly the certificates in this PEM file
  std::string certFile;  // client certificate (PEM)
  std::string keyFile;   // its private key (PEM)
  int heartbeatSeconds = 10;
  std::chrono::seconds connectTimeout{30};  // TCP, TLS and AMQP handshakes together
};

// Reply code of a refusal for want of a permission (ACCESS_REFUSED); Error::code carries it.
inline constexpr int kAccessRefused = 403;

// Every address a broker name stands for, as numeric text in the resolver's order (duplicates
// dropped); a numeric host is its own only address.
Result<std::vector<std::string>> resolveBrokerHost(const std::string& host);

// "host:port", or "[host]:port" for an IPv6 address: how a broker address is shown.
std::string hostAndPort(const std::string& host, int port);

// The time the next address gets: what is left of the connect limit shared evenly among the
// `addressesLeft` addresses not tried yet, so time that a refused address left unused passes on.
std::chrono::milliseconds addressShare(std::chrono::milliseconds remaining, std::size_t addressesLeft);

// Properties we send or read. An empty text means "not set".
struct MessageProps {
  std::string contentType;
  std::string correlationId;
  std::string replyTo;
  std::string userId;  // the broker refuses a publication whose user_id is not the publisher's account
};

struct AmqpMessage {
  std::string body;
  MessageProps props;
  DeadLetterHeaders deadLetter;  // the headers a broker adds when it dead-letters a message
  std::string exchange;
  std::string routingKey;
  uint64_t deliveryTag = 0;
};

// What one wait on the connection brought.
struct NothingYet {};      // the wait timed out
struct ChannelClosed {     // the broker closed the channel (a channel-level error)
  std::string reason;
  uint16_t channel = 0;    // which one
};
struct ConsumerCancelled {};  // the broker cancelled our consumer; the channel stays open
// Publisher confirms on a channel in confirm mode (confirmSelect): the broker took
// responsibility for the publication numbered `deliveryTag` (counting from 1 on that channel),
// or for all up to it when `multiple` is set.
struct PublishAcked {
  uint16_t channel = 0;
  uint64_t deliveryTag = 0;
  bool multiple = false;
};
// The broker could not take them (an internal error, or a queue that rejects publications when
// full); they are not routed and must be sent again to be delivered.
struct PublishNacked {
  uint16_t channel = 0;
  uint64_t deliveryTag = 0;
  bool multiple = false;
};
using AmqpEvent =
    std::variant<NothingYet, AmqpMessage, ChannelClosed, ConsumerCancelled, PublishAcked, PublishNacked>;

// One entry of a queue's declaration arguments ("x-message-ttl" and the like).
struct QueueArgument {
  std::string key;
  std::variant<std::string, int64_t> value;
};

// Told about each address that connect gives up on while another is still to be tried: the
// address as hostAndPort shows it, and why.
using AddressNote = std::function<void(const std::string& address, const std::string& why)>;

// Reads the endpoint's CA file and client certificate pair and checks them as connect does
// before it tries an address: the error names the file and why (its errno, no PEM certificate
// or key in it, a pass phrase, a key that does not belong to the certificate, only one of the
// two given), never the key's content.
Status checkTlsFiles(const AmqpEndpoint& endpoint);

class AmqpConnection {
 public:
  // Opens the socket, runs the TLS handshake (peer and host name verified) and logs in.
  // The CA file and the client pair are read first (checkTlsFiles); an empty certFile and
  // keyFile mean no client certificate. A CA file that cannot be used ends the try; a client
  // pair that cannot be used is left out, the broker decides whether it takes us without one,
  // and a failure then says why the pair was left out. A failure names its cause: the file and why, OpenSSL's
  // verdict on the broker's certificate and which certificate it was, the alert with which the
  // broker refused ours, or the address that could not be reached and the kernel's reason.
  // The certificate is checked against the host: a name against its DNS entries, a numeric
  // address against its IP address entries.
  // The addresses of a host name are tried in a random order, the TCP, TLS and AMQP handshakes
  // of each within its addressShare of endpoint.connectTimeout; a refusal, an address still
  // silent at the end of its share or a failed handshake moves on to the next address (and
  // `note` hears of it), a login the broker refuses (403, 530) does not, since every node of a
  // cluster would refuse it the same way. Everything ends within endpoint.connectTimeout.
  static Result<AmqpConnection> connect(const AmqpEndpoint& endpoint, const AddressNote& note = {});

  AmqpConnection(AmqpConnection&&) noexcept;
  AmqpConnection& operator=(AmqpConnection&&) noexcept;
  ~AmqpConnection();

  Status openChannel(uint16_t channel);
  // Returns the queue name the broker confirmed (its own for an empty name).
  Result<std::string> declareQueue(uint16_t channel, const std::string& name, bool durable, bool autoDelete,
                                   bool exclusive, const std::vector<QueueArgument>& arguments = {});
  // A refusal by the broker closes the channel; the error carries its reply code.
  Status declareExchange(uint16_t channel, const std::string& name, const std::string& type, bool durable,
                         bool autoDelete);
  // Passive declaration: succeeds when the exchange exists, and needs no configure right.
  Status checkExchange(uint16_t channel, const std::string& name);
  Status bindQueue(uint16_t channel, const std::string& queue, const std::string& exchange,
                   const std::string& routingKey);
  // Registers a consumer with explicit acknowledgement; returns the consumer tag.
  Result<std::string> consume(uint16_t channel, const std::string& queue, bool noAck);
  Status publish(uint16_t channel, const std::string& exchange, const std::string& routingKey,
                 const std::string& body, const MessageProps& props);
  Status ack(uint16_t channel, uint64_t deliveryTag);
  // Puts the channel in confirm mode: from now on the broker confirms every publication on it
  // (PublishAcked or PublishNacked from wait()), numbering them from 1 in the order published.
  Status confirmSelect(uint16_t channel);
  // Deletes a queue whether or not it is empty or consumed; its consumers are cancelled.
  Status deleteQueue(uint16_t channel, const std::string& name);
  // Sends one heartbeat frame now.
  Status sendHeartbeat();
  // The heartbeat interval the broker agreed to, in seconds; 0 when heartbeats are off.
  int heartbeatSeconds() const;

  // Waits up to `timeout` for the next delivery or channel event. The library also sends and
  // checks heartbeats inside, but only when its own timers are due at that moment.
  // An error means the connection is gone.
  Result<AmqpEvent> wait(std::chrono::milliseconds timeout);

  // True when a frame or unparsed data is buffered, so that the next wait() cannot block.
  bool hasBuffered() const;
  int fd() const;

  // Sends connection.close and waits briefly for the answer.
  void close();

 private:
  struct State;
  explicit AmqpConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::amqp
