// librabbitmq 0.11 behind a value-returning interface.
//
// Points learnt from measuring the library against the broker:
//  - the broker address is never handed to amqp_parse_url: host, port, vhost "/", user and
//    password go to the connect and login calls separately, so a password may hold
//    "@ : / #" and the vhost is "/" rather than "";
//  - heartbeats are only serviced inside the library's own calls, and only when its timers
//    are due at that moment; a caller that sleeps between calls sends them itself
//    (sendHeartbeat) and watches what arrives;
//  - publishing can block for ever on a silent peer (the library waits for the socket
//    without a limit); TCP_USER_TIMEOUT makes the kernel fail a socket whose data stays
//    unacknowledged, or whose peer keeps a zero window, for longer than the limit. Older
//    kernels ignore the zero-window case, so the broker also measures progress itself;
//  - a broker name is resolved here rather than by the library, which tries a name's
//    addresses in the resolver's order under one deadline for all (a silent first address
//    took the whole limit, and every host sat on the same node) and checks the certificate
//    against whatever text it was given to open, here a numeric address. With a numeric
//    address as the library's host, librabbitmq sends that address as SNI, which RabbitMQ
//    ignores unless it is configured for SNI.
#include "amqp/connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <random>
#include <utility>

namespace quorvel::amqp {
namespace {

constexpr int kFrameMax = 131072;                  // what the broker proposes; it takes the smaller
constexpr unsigned kTcpUserTimeoutMs = 25 * 1000;  // unacknowledged data older than this fails

timeval toTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string bytesToString(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t viewBytes(const std::string& text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

std::string statusText(int status) { return amqp_error_string2(status); }

std::string replyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return statusText(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" + bytesToString(m->reply_text) + "\"";
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" + bytesToString(m->reply_text) + "\"";
      }
      return "server exception";
  }
  return "unknown reply";
}

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
}

struct ConnectionDeleter {
  void operator()(amqp_connection_state_t conn) const { amqp_destroy_connection(conn); }
};
using ConnectionPtr = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

// How the try at one address failed, and whether another address is worth a try.
struct Refusal {
  Error error;
  bool final = false;  // the broker refused the login: every node of a cluster would
};

// One address, on a connection state of its own: the TCP and TLS handshakes within `share`,
// the AMQP handshake by the overall `deadline`. For a numeric host `address` is the host itself
// and the library checks the certificate against it, as ever. For a host name it is one of the
// name's addresses, which the library would check the certificate against; so its check is off
// and OpenSSL's peer verification checks the name instead (SSL_new copies the context's
// verification parameters): a certificate for another name fails it like one of another CA.
tl::expected<ConnectionPtr, Refusal> openAt(const AmqpEndpoint& endpoint, const std::string& address,
                                             std::chrono::milliseconds share, SteadyClock::time_point deadline) {
  auto refused = [](std::string text) { return tl::unexpected(Refusal{Error(std::move(text)), false}); };
  ConnectionPtr conn(amqp_new_connection());
  if (conn == nullptr) return refused("out of memory");
  amqp_socket_t* socket = amqp_ssl_socket_new(conn.get());
  if (socket == nullptr) return refused("cannot create TLS socket");

  const bool byName = address != endpoint.host;
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, byName ? 0 : 1);
  if (byName) {
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (ctx == nullptr || X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), endpoint.host.c_str(), 0) != 1) {
      return refused("cannot set the TLS host name check");
    }
  }
  if (int rc = amqp_ssl_socket_set_cacert(socket, endpoint.caFile.c_str()); rc != AMQP_STATUS_OK) {
    return refused("cannot load CA certificate " + endpoint.caFile + ": " + statusText(rc));
  }
  // An unusable client pair is left out: the broker decides whether it accepts us.
  (void)amqp_ssl_socket_set_key(socket, endpoint.certFile.c_str(), endpoint.keyFile.c_str());

  timeval openTimeout = toTimeval(share);
  if (int rc = amqp_socket_open_noblock(socket, address.c_str(), endpoint.port, &openTimeout);
      rc != AMQP_STATUS_OK) {
    return refused(statusText(rc));
  }
  int fd = amqp_socket_get_sockfd(socket);
  unsigned userTimeout = kTcpUserTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);

  timeval handshake = toTimeval(until(deadline));
  if (handshake.tv_sec == 0 && handshake.tv_usec == 0) return refused("connection timed out");
  amqp_set_handshake_timeout(conn.get(), &handshake);
  amqp_set_rpc_timeout(conn.get(), &handshake);
  // The library's default properties plus one capability: without "consumer_cancel_notify"
  // the broker drops a consumer whose queue was deleted without a word, and we would wait
  // for requests that can never come.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t login = amqp_login_with_properties(conn.get(), endpoint.vhost.c_str(), 0, kFrameMax,
                                                      endpoint.heartbeatSeconds, &properties, AMQP_SASL_METHOD_PLAIN,
                                                      endpoint.user.c_str(), endpoint.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    Refusal refusal{Error(replyText(login)), false};
    if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      // ACCESS_REFUSED (account or password) and NOT_ALLOWED (the vhost) are the cluster's answer.
      refusal.error.code = static_cast<amqp_connection_close_t*>(login.reply.decoded)->reply_code;
      refusal.final = refusal.error.code == AMQP_ACCESS_REFUSED || refusal.error.code == AMQP_NOT_ALLOWED;
    }
    return tl::unexpected(std::move(refusal));
  }
  return conn;
}

std::string withPort(const std::string& address, int port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

Result<std::vector<std::string>> resolveBrokerHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    ::freeaddrinfo(found);
    return std::vector<std::string>{host};
  }
  // No AI_ADDRCONFIG: it would hide the loopback addresses of a host that has nothing else.
  hints.ai_flags = 0;
  found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(statusText(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED) + " for " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  if (addresses.empty()) return fail(statusText(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED) + " for " + host);
  return addresses;
}

std::chrono::milliseconds addressShare(std::chrono::milliseconds remaining, std::size_t addressesLeft) {
  if (addressesLeft == 0 || remaining.count() <= 0) return std::chrono::milliseconds(0);
  return remaining / static_cast<std::chrono::milliseconds::rep>(addressesLeft);
}

struct AmqpConnection::State {
  amqp_connection_state_t conn = nullptr;
  bool closed = false;

  ~State() {
    if (conn != nullptr) amqp_destroy_connection(conn);
  }

  Status check(const char* what, uint16_t channel) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
    // A channel-level refusal leaves the channel half-closed; finish the close so the
    // connection stays usable for the caller's error handling.
    int code = 0;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      code = static_cast<amqp_channel_close_t*>(reply.reply.decoded)->reply_code;
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      code = static_cast<amqp_connection_close_t*>(reply.reply.decoded)->reply_code;
    }
    Error error(std::string(what) + ": " + replyText(reply));
    error.code = code;
    return tl::unexpected(std::move(error));
  }
};

AmqpConnection::AmqpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
AmqpConnection::AmqpConnection(AmqpConnection&&) noexcept = default;
AmqpConnection& AmqpConnection::operator=(AmqpConnection&&) noexcept = default;
AmqpConnection::~AmqpConnection() = default;

Result<AmqpConnection> AmqpConnection::connect(const AmqpEndpoint& endpoint) {
  const auto deadline = SteadyClock::now() + endpoint.connectTimeout;
  auto addresses = resolveBrokerHost(endpoint.host);
  if (!addresses) return tl::unexpected(addresses.error());
  // A fresh order per start spreads a fleet over the nodes, and lets it past a silent one.
  std::mt19937 engine(std::random_device{}());
  std::shuffle(addresses->begin(), addresses->end(), engine);

  const std::size_t count = addresses->size();
  std::size_t tried = 0;
  Error last("connection timed out");
  for (const std::string& address : *addresses) {
    const auto share = addressShare(until(deadline), count - tried);
    if (share.count() <= 0) break;
    ++tried;
    auto conn = openAt(endpoint, address, share, deadline);
    if (conn) {
      auto state = std::make_unique<State>();
      state->conn = conn->release();
      // From here on each RPC (declarations, close) gets the full limit of its own.
      timeval rpc = toTimeval(std::chrono::duration_cast<std::chrono::milliseconds>(endpoint.connectTimeout));
      amqp_set_rpc_timeout(state->conn, &rpc);
      return AmqpConnection(std::move(state));
    }
    if (conn.error().final) return tl::unexpected(std::move(conn.error().error));
    last = std::move(conn.error().error);
    if (count > 1) last.text = withPort(address, endpoint.port) + ": " + last.text;
  }
  if (count == 1) return tl::unexpected(std::move(last));
  last.text = "no broker address answered (" + std::to_string(tried) +
              (tried == count ? "" : " of " + std::to_string(count)) + " tried): " + last.text;
  return tl::unexpected(std::move(last));
}

Status AmqpConnection::openChannel(uint16_t channel) {
  amqp_channel_open(state_->conn, channel);
  return state_->check("channel.open", channel);
}

Result<std::string> AmqpConnection::declareQueue(uint16_t channel, const std::string& name, bool durable,
                                                 bool autoDelete, bool exclusive) {
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_->conn, channel, viewBytes(name), /*passive=*/0,
                                                   durable, exclusive, autoDelete, amqp_empty_table);
  if (auto st = state_->check("queue.declare", channel); !st) return tl::unexpected(st.error());
  if (ok == nullptr) return fail("queue.declare: no answer");
  return bytesToString(ok->queue);
}

Status AmqpConnection::declareExchange(uint16_t channel, const std::string& name, const std::string& type,
                                       bool durable, bool autoDelete) {
  amqp_exchange_declare(state_->conn, channel, viewBytes(name), viewBytes(type), /*passive=*/0, durable,
                        autoDelete, /*internal=*/0, amqp_empty_table);
  return state_->check("exchange.declare", channel);
}

Status AmqpConnection::checkExchange(uint16_t channel, const std::string& name) {
  amqp_exchange_declare(state_->conn, channel, viewBytes(name), amqp_empty_bytes, /*passive=*/1, /*durable=*/0,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return state_->check("exchange.declare", channel);
}

Status AmqpConnection::bindQueue(uint16_t channel, const std::string& queue, const std::string& exchange,
                                 const std::string& routingKey) {
  amqp_queue_bind(state_->conn, channel, viewBytes(queue), viewBytes(exchange), viewBytes(routingKey),
                  amqp_empty_table);
  return state_->check("queue.bind", channel);
}

Result<std::string> AmqpConnection::consume(uint16_t channel, const std::string& queue, bool noAck) {
  amqp_basic_consume_ok_t* ok = amqp_basic_consume(state_->conn, channel, viewBytes(queue), amqp_empty_bytes,
                                                   /*no_local=*/0, noAck, /*exclusive=*/0, amqp_empty_table);
  if (auto st = state_->check("basic.consume", channel); !st) return tl::unexpected(st.error());
  if (ok == nullptr) return fail("basic.consume: no answer");
  return bytesToString(ok->consumer_tag);
}

Status AmqpConnection::publish(uint16_t channel, const std::string& exchange, const std::string& routingKey,
                               const std::string& body, const MessageProps& props) {
  amqp_basic_properties_t p{};
  if (!props.contentType.empty()) {
    p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.content_type = viewBytes(props.contentType);
  }
  if (!props.correlationId.empty()) {
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    p.correlation_id = viewBytes(props.correlationId);
  }
  if (!props.replyTo.empty()) {
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    p.reply_to = viewBytes(props.replyTo);
  }
  if (!props.userId.empty()) {
    p._flags |= AMQP_BASIC_USER_ID_FLAG;
    p.user_id = viewBytes(props.userId);
  }
  int rc = amqp_basic_publish(state_->conn, channel, viewBytes(exchange), viewBytes(routingKey), /*mandatory=*/0,
                              /*immediate=*/0, &p, viewBytes(body));
  if (rc != AMQP_STATUS_OK) return fail(statusText(rc));
  return {};
}

Status AmqpConnection::ack(uint16_t channel, uint64_t deliveryTag) {
  int rc = amqp_basic_ack(state_->conn, channel, deliveryTag, /*multiple=*/0);
  if (rc != AMQP_STATUS_OK) return fail(statusText(rc));
  return {};
}

Status AmqpConnection::confirmSelect(uint16_t channel) {
  amqp_confirm_select(state_->conn, channel);
  return state_->check("confirm.select", channel);
}

Status AmqpConnection::deleteQueue(uint16_t channel, const std::string& name) {
  amqp_queue_delete(state_->conn, channel, viewBytes(name), /*if_unused=*/0, /*if_empty=*/0);
  return state_->check("queue.delete", channel);
}

Status AmqpConnection::sendHeartbeat() {
  amqp_frame_t frame{};
  frame.frame_type = AMQP_FRAME_HEARTBEAT;
  frame.channel = 0;
  int rc = amqp_send_frame(state_->conn, &frame);
  if (rc != AMQP_STATUS_OK) return fail(statusText(rc));
  return {};
}

int AmqpConnection::heartbeatSeconds() const { return amqp_get_heartbeat(state_->conn); }

Result<AmqpEvent> AmqpConnection::wait(std::chrono::milliseconds timeout) {
  amqp_connection_state_t conn = state_->conn;
  amqp_maybe_release_buffers(conn);
  timeval tv = toTimeval(timeout);
  amqp_envelope_t envelope{};
  amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &tv, 0);

  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    AmqpMessage message;
    message.body = bytesToString(envelope.message.body);
    const amqp_basic_properties_t& p = envelope.message.properties;
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) message.props.contentType = bytesToString(p.content_type);
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) message.props.correlationId = bytesToString(p.correlation_id);
    if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) message.props.replyTo = bytesToString(p.reply_to);
    if (p._flags & AMQP_BASIC_USER_ID_FLAG) message.props.userId = bytesToString(p.user_id);
    message.exchange = bytesToString(envelope.exchange);
    message.routingKey = bytesToString(envelope.routing_key);
    message.deliveryTag = envelope.delivery_tag;
    amqp_destroy_envelope(&envelope);
    return AmqpEvent(std::move(message));
  }
  if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return fail(replyText(reply));
  if (reply.library_error == AMQP_STATUS_TIMEOUT) return AmqpEvent(NothingYet{});
  if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE) return fail(statusText(reply.library_error));

  // A frame other than a delivery is waiting: read it and see what the broker wants.
  amqp_frame_t frame{};
  timeval zero{};
  int rc = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
  if (rc == AMQP_STATUS_TIMEOUT) return AmqpEvent(NothingYet{});
  if (rc != AMQP_STATUS_OK) return fail(statusText(rc));
  if (frame.frame_type != AMQP_FRAME_METHOD) return AmqpEvent(NothingYet{});

  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      std::string reason = "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
                           bytesToString(m->reply_text) + "\"";
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return AmqpEvent(ChannelClosed{std::move(reason), frame.channel});
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string reason = "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" +
                           bytesToString(m->reply_text) + "\"";
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      state_->closed = true;
      return fail(reason);
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker cancelled our consumer (its queue went away): no more deliveries.
      return AmqpEvent(ConsumerCancelled{});
    case AMQP_BASIC_ACK_METHOD: {
      auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      return AmqpEvent(PublishAcked{frame.channel, m->delivery_tag, m->multiple != 0});
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      return AmqpEvent(PublishNacked{frame.channel, m->delivery_tag, m->multiple != 0});
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // We never publish with mandatory set, but read the returned content off the wire
      // all the same so the next frame is not mistaken for it.
      amqp_message_t message{};
      amqp_rpc_reply_t r = amqp_read_message(conn, frame.channel, &message, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&message);
      else return fail(replyText(r));
      return AmqpEvent(NothingYet{});
    }
    default:
      return AmqpEvent(NothingYet{});
  }
}

bool AmqpConnection::hasBuffered() const {
  return amqp_frames_enqueued(state_->conn) || amqp_data_in_buffer(state_->conn);
}

int AmqpConnection::fd() const { return amqp_socket_get_sockfd(amqp_get_socket(state_->conn)); }

void AmqpConnection::close() {
  if (state_ == nullptr || state_->closed) return;
  state_->closed = true;
  amqp_connection_close(state_->conn, AMQP_REPLY_SUCCESS);
}

}  // namespace quorvel::amqp
