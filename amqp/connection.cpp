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
//    ignores unless it is configured for SNI;
//  - the library's own certificate check knows DNS entries only, so a numeric broker address
//    never matched a certificate's IP address entry; OpenSSL's verification parameters do
//    the check instead, for names and addresses alike;
//  - an address's share of the connect limit covers its AMQP login too: a peer that takes
//    the TLS handshake and then never speaks would otherwise hold the login for all the time
//    left, and the next address would never be tried.
#include "amqp/connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/unique_fd.h"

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

// How a broker's close of a channel or the connection reads in an error text.
std::string exceptionText(int code, amqp_bytes_t reason) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + bytesToString(reason) + "\"";
}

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
        return exceptionText(m->reply_code, m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return exceptionText(m->reply_code, m->reply_text);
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
  bool final = false;    // the broker refused the login: every node of a cluster would
  bool network = false;  // the address could not be reached: the text needs the address
};

std::string secondsText(std::chrono::milliseconds ms) {
  const auto tenths = std::max<std::chrono::milliseconds::rep>(ms.count(), 0) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// ---- The TLS files: read once per connect, by us rather than by librabbitmq ----------------
// The library's loaders answer every fault with "a SSL error occurred". Here each file is read
// with its errno and parsed with OpenSSL's reason, and a certificate and key that do not belong
// together are named before any address is tried; a pair the endpoint names is never left out.
// Only a file's name and the reason reach an error text, never a byte of the key.

constexpr std::size_t kTlsFileMax = 1 << 20;  // bytes; a CA bundle of every public root is 0.2 MiB

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The earliest reason in this thread's OpenSSL error queue, which is emptied; "" when none.
std::string opensslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return {};
  if (const char* reason = ERR_reason_error_string(first); reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

// A name as RFC 2253 writes it ("CN=localhost,O=Quorvel Test"), control characters escaped, so
// that a peer's certificate cannot put a line break into our log.
std::string nameText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || name == nullptr || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  std::string text(data, static_cast<std::size_t>(std::max(length, 0L)));
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

std::string timeText(const ASN1_TIME* time) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || time == nullptr || ASN1_TIME_print(out.get(), time) != 1) return "?";
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(length, 0L)));
}

// "\"CN=quorvel-agent,O=Quorvel\" issued by \"CN=Quorvel CA,O=Quorvel\"".
std::string certificateText(X509* cert) {
  return "\"" + nameText(X509_get_subject_name(cert)) + "\" issued by \"" + nameText(X509_get_issuer_name(cert)) +
         "\"";
}

// Our keys have no pass phrase: without this OpenSSL would ask for one on the terminal.
int refusePassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The whole content of one of the endpoint's PEM files; `what` names it in the error.
Result<std::string> readTlsFile(const std::string& what, const std::string& path) {
  auto failed = [&](const std::string& why) { return fail("cannot load " + what + " " + path + ": " + why); };
  // O_NONBLOCK: a FIFO planted at the path must not hold the start for ever (it is refused below).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failed(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kTlsFileMax) {
      OPENSSL_cleanse(content.data(), content.size());
      return failed("larger than " + std::to_string(kTlsFileMax >> 20) + " MiB");
    }
  }
  if (content.empty()) return failed("the file is empty");
  return content;
}

// Why a file holds no `what` ("certificate", "private key") that OpenSSL can read: plain words
// when it holds no PEM block of that kind, else OpenSSL's reason ("unsupported", "bad decrypt").
std::string parseFailure(const std::string& content, const std::string& what) {
  const std::string reason = opensslReason();
  if (content.find("-----BEGIN ") == std::string::npos || reason == "no start line") return "no PEM " + what + " in it";
  return "no " + what + " that OpenSSL can read in it" + (reason.empty() ? "" : ": " + reason);
}

// The trusted roots and our certificate pair, as connect hands them to each address's context.
struct TlsFiles {
  std::vector<X509Ptr> roots;
  X509Ptr clientCert;  // none when the endpoint names neither a certificate nor a key
  std::vector<X509Ptr> clientChain;
  EvpPkeyPtr clientKey;
  std::string caShown;      // the CA file and the subject of its first root, for error texts
  std::string clientShown;  // the certificate's file, subject and issuer, for error texts
  std::string clientUnusable;  // why a configured client pair was left out; empty: none was
};

// Reads the client certificate and its key into `files` (left without them on failure).
Status loadClientPair(const AmqpEndpoint& endpoint, TlsFiles& files);

Result<TlsFiles> loadTlsFiles(const AmqpEndpoint& endpoint) {
  ERR_clear_error();
  TlsFiles files;
  auto ca = readTlsFile("CA certificate", endpoint.caFile);
  if (!ca) return tl::unexpected(ca.error());
  {
    BioPtr in(BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size())));
    bool asked = false;
    std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> infos(
        in == nullptr ? nullptr : PEM_X509_INFO_read_bio(in.get(), nullptr, refusePassphrase, &asked));
    if (infos == nullptr) {
      return fail("cannot load CA certificate " + endpoint.caFile + ": " + parseFailure(*ca, "certificate"));
    }
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509 != nullptr && X509_up_ref(info->x509) == 1) files.roots.emplace_back(info->x509);
    }
    ERR_clear_error();
    if (files.roots.empty()) {
      return fail("cannot load CA certificate " + endpoint.caFile + ": no PEM certificate in it");
    }
    files.caShown = endpoint.caFile + " (\"" + nameText(X509_get_subject_name(files.roots.front().get())) + "\"" +
                    (files.roots.size() > 1 ? " and " + std::to_string(files.roots.size() - 1) + " more)" : ")");
  }

  // A pair that cannot be used is left out and the broker decides whether it takes us without
  // one; most refuse, and their refusal then names what was wrong with the pair.
  if (auto pair = loadClientPair(endpoint, files); !pair) {
    files.clientCert.reset();
    files.clientChain.clear();
    files.clientKey.reset();
    files.clientUnusable = pair.error().text;
  }
  return files;
}

Status loadClientPair(const AmqpEndpoint& endpoint, TlsFiles& files) {
  const bool wantCert = !endpoint.certFile.empty();
  const bool wantKey = !endpoint.keyFile.empty();
  if (!wantCert && !wantKey) return {};
  if (!wantKey) return fail("client certificate " + endpoint.certFile + " is given without its client key");
  if (!wantCert) return fail("client key " + endpoint.keyFile + " is given without its client certificate");

  auto certText = readTlsFile("client certificate", endpoint.certFile);
  if (!certText) return tl::unexpected(certText.error());
  {
    BioPtr in(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
    bool asked = false;
    files.clientCert.reset(in == nullptr ? nullptr : PEM_read_bio_X509_AUX(in.get(), nullptr, refusePassphrase, &asked));
    if (files.clientCert == nullptr) {
      return fail("cannot load client certificate " + endpoint.certFile + ": " +
                  parseFailure(*certText, "certificate"));
    }
    // What follows the certificate is the chain up to the CA, as SSL_CTX_use_certificate_chain_file reads it.
    while (X509* more = PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, &asked)) files.clientChain.emplace_back(more);
    ERR_clear_error();
  }

  auto keyText = readTlsFile("client key", endpoint.keyFile);
  if (!keyText) return tl::unexpected(keyText.error());
  {
    BioPtr in(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    bool asked = false;
    files.clientKey.reset(in == nullptr ? nullptr : PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassphrase, &asked));
    const std::string why = files.clientKey != nullptr ? std::string()
                            : asked ? "it is protected by a pass phrase, which we cannot give"
                                    : parseFailure(*keyText, "private key");
    OPENSSL_cleanse(keyText->data(), keyText->size());
    ERR_clear_error();
    if (files.clientKey == nullptr) return fail("cannot load client key " + endpoint.keyFile + ": " + why);
  }
  if (X509_check_private_key(files.clientCert.get(), files.clientKey.get()) != 1) {
    const std::string reason = opensslReason();
    return fail("client key " + endpoint.keyFile + " does not match client certificate " + endpoint.certFile + " (" +
                (reason.empty() ? "key values mismatch" : reason) + ")");
  }
  files.clientShown = endpoint.certFile + " (" + certificateText(files.clientCert.get()) + ")";
  return {};
}

}  // namespace

Status checkTlsFiles(const AmqpEndpoint& endpoint) {
  auto files = loadTlsFiles(endpoint);
  if (!files) return tl::unexpected(files.error());
  if (!files->clientUnusable.empty()) return fail(files->clientUnusable);
  return {};
}

namespace {

// Puts the files into one address's context (each object's reference count goes up).
Status useTlsFiles(const TlsFiles& files, SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& root : files.roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) return fail("cannot use the CA certificate: " + opensslReason());
  }
  if (files.clientCert == nullptr) return {};
  if (SSL_CTX_use_certificate(ctx, files.clientCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, files.clientKey.get()) != 1) {
    return fail("cannot use the client certificate " + files.clientShown + ": " + opensslReason());
  }
  for (const X509Ptr& link : files.clientChain) {
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
      return fail("cannot use the chain of the client certificate " + files.clientShown + ": " + opensslReason());
    }
  }
  return {};
}

// ---- What OpenSSL saw of one address's handshakes -------------------------------------------
// librabbitmq says that verification failed or that "a SSL error occurred", never why. The
// verification and info callbacks keep the reasons in a TlsWatch that the context's ex_data
// slot points to while openAt runs (and to nothing after, when the callbacks do nothing).
struct TlsWatch {
  int verifyError = X509_V_OK;  // the first reason the broker's certificate failed our check
  int verifyDepth = 0;          // 0: the broker's own certificate; more: a CA above it in its chain
  std::string verifyCert;       // that certificate's subject and issuer
  std::string verifyDates;      // its validity, for a time fault
  bool handshakeStarted = false;  // the TCP connection stood and the TLS handshake began
  int alert = -1;                 // the first alert the broker sent that ends the connection
};

int watchSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

TlsWatch* watchOf(const SSL* ssl) {
  return ssl == nullptr ? nullptr : static_cast<TlsWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchSlot()));
}

int keepVerifyError(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  TlsWatch* watch =
      watchOf(static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
  if (watch == nullptr || watch->verifyError != X509_V_OK) return ok;
  watch->verifyError = X509_STORE_CTX_get_error(store);
  watch->verifyDepth = X509_STORE_CTX_get_error_depth(store);
  if (X509* cert = X509_STORE_CTX_get_current_cert(store); cert != nullptr) {
    watch->verifyCert = certificateText(cert);
    if (watch->verifyError == X509_V_ERR_CERT_HAS_EXPIRED) {
      watch->verifyDates = "valid until " + timeText(X509_get0_notAfter(cert));
    } else if (watch->verifyError == X509_V_ERR_CERT_NOT_YET_VALID) {
      watch->verifyDates = "valid from " + timeText(X509_get0_notBefore(cert));
    }
  }
  return ok;
}

void watchTls(const SSL* ssl, int where, int value) {
  TlsWatch* watch = watchOf(ssl);
  if (watch == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) watch->handshakeStarted = true;
  const int description = value & 0xff;
  if ((where & SSL_CB_READ_ALERT) != 0 && watch->alert < 0 && description != SSL_AD_CLOSE_NOTIFY &&
      description != SSL_AD_USER_CANCELLED) {
    watch->alert = value;
  }
}

// Why the broker's certificate failed our check: OpenSSL's reason and, but for a name or
// address the certificate does not carry, which certificate it was.
std::string verifyText(const TlsWatch& watch, const std::string& caShown) {
  std::string text = X509_verify_cert_error_string(watch.verifyError);
  if (watch.verifyError == X509_V_ERR_HOSTNAME_MISMATCH || watch.verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH ||
      watch.verifyCert.empty()) {
    return text;
  }
  text += watch.verifyDepth == 0 ? ": the broker's certificate "
                                 : ": certificate " + std::to_string(watch.verifyDepth) + " of the broker's chain ";
  text += watch.verifyCert;
  if (!watch.verifyDates.empty()) text += ", " + watch.verifyDates;
  switch (watch.verifyError) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      text += "; we trust only " + caShown;
      break;
    default:
      break;
  }
  return text;
}

// What the broker's alert says: most often that it refused our client certificate.
std::string alertText(const TlsWatch& watch, const TlsFiles& files, const std::string& reason) {
  const std::string alert = reason.find("alert") != std::string::npos
                                ? reason
                                : std::string("TLS alert \"") + SSL_alert_desc_string_long(watch.alert) + "\"";
  switch (watch.alert & 0xff) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      if (!files.clientUnusable.empty()) {
        return "the broker wants a client certificate and ours was left out (" + files.clientUnusable + "): " + alert;
      }
      if (files.clientCert == nullptr) return "the broker wants a client certificate and none is configured: " + alert;
      return "the broker refused our client certificate " + files.clientShown + ": " + alert;
    default:
      return "the broker ended the TLS session: " + alert;
  }
}

// Why a TCP connection to `address` fails. librabbitmq says only "a socket error occurred" (it
// reads the reason with SO_ERROR and drops it), so a connection of our own asks the kernel
// again, by `deadline`. Empty when that one got through or had no answer in time.
std::string tcpFailure(const std::string& address, int port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::strerror(errno);
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return std::strerror(errno);
  for (;;) {
    pollfd waiting{fd.get(), POLLOUT, 0};
    const auto left = std::clamp<std::chrono::milliseconds::rep>(until(deadline).count(), 0, 60000);
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::strerror(errno);
  return error == 0 ? std::string() : std::strerror(error);
}

// One address, on a connection state of its own: the TCP, TLS and AMQP handshakes together
// by `shareEnd`. The library's own host name check is off: it would check the certificate
// against the text it was given to open, one of a name's addresses, and it knows DNS entries
// only. OpenSSL's peer verification checks instead (SSL_new copies the context's verification
// parameters): a host name against the certificate's DNS entries, a numeric host against its
// IP address entries, so that a certificate for another name or address fails like one of
// another CA.
tl::expected<ConnectionPtr, Refusal> openAt(const AmqpEndpoint& endpoint, const TlsFiles& files,
                                             const std::string& address, SteadyClock::time_point shareEnd) {
  auto refused = [](std::string text) { return tl::unexpected(Refusal{Error(std::move(text)), false}); };
  auto unreached = [](std::string text) { return tl::unexpected(Refusal{Error(std::move(text)), false, true}); };
  const auto share = until(shareEnd);
  ConnectionPtr conn(amqp_new_connection());
  if (conn == nullptr) return refused("out of memory");
  amqp_socket_t* socket = amqp_ssl_socket_new(conn.get());
  if (socket == nullptr) return refused("cannot create TLS socket");

  const bool numeric = address == endpoint.host;  // resolveBrokerHost: a numeric host is its only address
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (ctx == nullptr) return refused("cannot set the TLS peer check");
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const int checked = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
  if (checked != 1) return refused("cannot set the TLS peer check for " + endpoint.host);
  if (Status used = useTlsFiles(files, ctx); !used) return refused(used.error().text);

  TlsWatch watch;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, keepVerifyError);  // the library checks the result itself
  SSL_CTX_set_info_callback(ctx, watchTls);
  SSL_CTX_set_ex_data(ctx, watchSlot(), &watch);
  struct Unwatch {
    SSL_CTX* ctx;
    ~Unwatch() { SSL_CTX_set_ex_data(ctx, watchSlot(), nullptr); }
  } unwatch{ctx};
  // What the broker's alert or a failed handshake left in OpenSSL's queue: "tlsv1 alert unknown ca".
  auto tlsCause = [&](std::string text) {
    const std::string reason = opensslReason();
    if (watch.alert >= 0) return text + ": " + alertText(watch, files, reason);
    return reason.empty() ? text : text + ": " + reason;
  };
  ERR_clear_error();
  timeval openTimeout = toTimeval(share);
  int opened = amqp_socket_open_noblock(socket, address.c_str(), endpoint.port, &openTimeout);
  if (opened == AMQP_STATUS_TIMEOUT) {
    if (!watch.handshakeStarted) return unreached("no TCP connection within its share of " + secondsText(share));
    return unreached("no TLS handshake within its share of " + secondsText(share));
  }
  if (opened == AMQP_STATUS_SOCKET_ERROR) {
    const std::string why = tcpFailure(address, endpoint.port, shareEnd);
    return unreached(why.empty() ? statusText(opened) : statusText(opened) + ": " + why);
  }
  if (opened == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && watch.verifyError != X509_V_OK) {
    return refused(statusText(opened) + ": " + verifyText(watch, files.caShown));
  }
  if (opened == AMQP_STATUS_SSL_ERROR || opened == AMQP_STATUS_SSL_CONNECTION_FAILED) {
    return refused(tlsCause(statusText(opened)));
  }
  if (opened != AMQP_STATUS_OK) return refused(statusText(opened));
  int fd = amqp_socket_get_sockfd(socket);
  unsigned userTimeout = kTcpUserTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);

  // The login gets what the handshakes left of the share: a peer that took TLS and then stays
  // silent costs its share and no more.
  timeval handshake = toTimeval(until(shareEnd));
  if (handshake.tv_sec == 0 && handshake.tv_usec == 0) {
    return unreached("no AMQP answer within its share of " + secondsText(share));
  }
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
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && login.library_error == AMQP_STATUS_TIMEOUT) {
      return unreached("no AMQP answer within its share of " + secondsText(share));
    }
    // Under TLS 1.3 the broker judges our certificate after the handshake: its alert ends the login.
    Refusal refusal{Error(login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? tlsCause(replyText(login))
                                                                                : replyText(login)),
                    false};
    if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      // ACCESS_REFUSED (account or password) and NOT_ALLOWED (the vhost) are the cluster's answer.
      refusal.error.code = static_cast<amqp_connection_close_t*>(login.reply.decoded)->reply_code;
      refusal.final = refusal.error.code == AMQP_ACCESS_REFUSED || refusal.error.code == AMQP_NOT_ALLOWED;
    }
    return tl::unexpected(std::move(refusal));
  }
  return conn;
}

amqp_field_value_t fieldOf(const std::variant<std::string, int64_t>& value) {
  amqp_field_value_t field{};
  if (const auto* text = std::get_if<std::string>(&value)) {
    field.kind = AMQP_FIELD_KIND_UTF8;
    field.value.bytes = viewBytes(*text);
  } else {
    field.kind = AMQP_FIELD_KIND_I64;
    field.value.i64 = std::get<int64_t>(value);
  }
  return field;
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

std::string hostAndPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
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

Result<AmqpConnection> AmqpConnection::connect(const AmqpEndpoint& endpoint, const AddressNote& note) {
  const auto deadline = SteadyClock::now() + endpoint.connectTimeout;
  // A file that cannot be used is the same at every address: named before any is tried.
  auto files = loadTlsFiles(endpoint);
  if (!files) return tl::unexpected(files.error());
  // A client pair that was left out is part of why a try failed, wherever it ended.
  auto failed = [&files](Error error) {
    if (!files->clientUnusable.empty() && error.text.find(files->clientUnusable) == std::string::npos) {
      error.text += " (client certificate left out: " + files->clientUnusable + ")";
    }
    return tl::unexpected(std::move(error));
  };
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
    auto conn = openAt(endpoint, *files, address, SteadyClock::now() + share);
    if (conn) {
      auto state = std::make_unique<State>();
      state->conn = conn->release();
      // From here on each RPC (declarations, close) gets the full limit of its own.
      timeval rpc = toTimeval(std::chrono::duration_cast<std::chrono::milliseconds>(endpoint.connectTimeout));
      amqp_set_rpc_timeout(state->conn, &rpc);
      return AmqpConnection(std::move(state));
    }
    if (conn.error().final) return failed(std::move(conn.error().error));
    last = std::move(conn.error().error);
    if (count == 1) {
      // The one address is shown where the text is about reaching it, as it is for each of several.
      if (conn.error().network) last.text = hostAndPort(address, endpoint.port) + ": " + last.text;
      continue;
    }
    const std::string shown = hostAndPort(address, endpoint.port);
    if (note && tried < count) note(shown, last.text);
    last.text = shown + ": " + last.text;
  }
  if (count == 1) return failed(std::move(last));
  last.text = "no broker address answered (" + std::to_string(tried) +
              (tried == count ? "" : " of " + std::to_string(count)) + " tried): " + last.text;
  return failed(std::move(last));
}

Status AmqpConnection::openChannel(uint16_t channel) {
  amqp_channel_open(state_->conn, channel);
  return state_->check("channel.open", channel);
}

Result<std::string> AmqpConnection::declareQueue(uint16_t channel, const std::string& name, bool durable,
                                                 bool autoDelete, bool exclusive,
                                                 const std::vector<QueueArgument>& arguments) {
  std::vector<amqp_table_entry_t> entries;
  for (const QueueArgument& argument : arguments) {
    entries.push_back(amqp_table_entry_t{viewBytes(argument.key), fieldOf(argument.value)});
  }
  const amqp_table_t table{static_cast<int>(entries.size()), entries.data()};
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_->conn, channel, viewBytes(name), /*passive=*/0,
                                                   durable, exclusive, autoDelete, table);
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
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) message.deadLetter = readDeadLetterHeaders(p.headers);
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
      std::string reason = exceptionText(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return AmqpEvent(ChannelClosed{std::move(reason), frame.channel});
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string reason = exceptionText(m->reply_code, m->reply_text);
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
