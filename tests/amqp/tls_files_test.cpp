// The CA file and the client pair that connect reads before it tries any address: each fault is
// named by its file and reason, and no byte of a key ever reaches the text. The certificates are
// made here; the handshakes with them run against the harness's broker
// (tests/e2e/agent_startup_test.cpp).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "amqp/connection.h"
#include "tests/support/temp_dir.h"

namespace quorvel::amqp {
namespace {

using test::TempDir;

// OpenSSL counts references to a key, and X509_set_pubkey takes one of its own, so a certificate
// stays valid whichever of the two is released first.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
// Freeing a memory BIO also frees its buffer, so text has to be copied out before the owner goes
// out of scope.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, which is not NUL-terminated. The
// copy is therefore made by length, and it outlives the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// PEM of the key, optionally under a pass phrase.
std::string keyPem(EVP_PKEY* key, const char* passphrase = nullptr) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write the key in the clear; with a cipher the key is encrypted
  // under the pass phrase.
  const EVP_CIPHER* cipher = passphrase == nullptr ? nullptr : EVP_aes_128_cbc();
  // The cast is needed because OpenSSL declares this parameter as non-const unsigned char; a null
  // pass phrase stays null.
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase));
  const int passLength = passphrase == nullptr ? 0 : static_cast<int>(std::string(passphrase).size());
  // The two null arguments are the pass phrase callback and its data. They can stay empty because
  // the pass phrase, when there is one, is given directly.
  EXPECT_EQ(PEM_write_bio_PrivateKey(out.get(), key, cipher, pass, passLength, nullptr, nullptr), 1);
  return drain(out.get());
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509(out.get(), cert), 1);
  return drain(out.get());
}

// The certificate names itself as issuer and is signed with the key it certifies. Signing comes
// last because the signature covers every field set before it.
Cert selfSigned(EVP_PKEY* key, const char* commonName) {
  Cert cert(X509_new());
  // X.509 counts versions from zero, so 2 stands for version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets are in seconds from now: valid at once and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This is the certificate's own name object, so adding to it changes the subject directly.
  // X509_set_issuer_name copies the name, which is why it has to follow the CN entry.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  return cert;
}

// Two key pairs and their self-signed certificates, written as the files of an endpoint.
class TlsFiles : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every test gets new keys and files of its own.
  void SetUp() override {
    Key key(EVP_RSA_gen(1024));  // small: only the parsing is tested here
    Key other(EVP_RSA_gen(1024));
    // A fatal failure here keeps the test body from running, and returns before a null key can
    // reach selfSigned.
    ASSERT_TRUE(key && other);
    Cert cert = selfSigned(key.get(), "quorvel-agent");
    Cert otherCert = selfSigned(other.get(), "another-agent");
    keyText_ = keyPem(key.get());
    ca_ = dir_.write("ca.pem", certPem(cert.get()));
    cert_ = dir_.write("client.pem", certPem(cert.get()));
    key_ = dir_.write("client.key", keyText_, 0600);
    otherKey_ = dir_.write("other.key", keyPem(other.get()), 0600);
    // The first certificate belongs to key_, the second to the other key. The second did not sign
    // the first, so a pass with this file shows that the links of a chain are not checked at this
    // point.
    chained_ = dir_.write("chained.pem", certPem(cert.get()) + certPem(otherCert.get()));
    // The same key as in key_, so the pass phrase is all that sets this file apart from a usable
    // one.
    lockedKey_ = dir_.write("locked.key", keyPem(key.get(), "pass phrase"), 0600);
  }

  // An empty path stands for a file that is not given, which is how the cases with half a client
  // pair are built.
  AmqpEndpoint endpoint(std::string ca, std::string cert, std::string key) const {
    AmqpEndpoint e;
    e.caFile = std::move(ca);
    e.certFile = std::move(cert);
    e.keyFile = std::move(key);
    return e;
  }

  TempDir dir_;
  std::string keyText_;
  // These are paths, whereas keyText_ holds the content of the key file, kept to search the error
  // texts for it.
  std::string ca_, cert_, key_, otherKey_, chained_, lockedKey_;
};

TEST_F(TlsFiles, UsableFilesPass) {
  struct Case {
    const char* why;
    AmqpEndpoint endpoint;
  } cases[] = {
      {"CA, certificate and its key", endpoint(ca_, cert_, key_)},
      {"no client pair at all: none is offered", endpoint(ca_, "", "")},
      {"a certificate followed by its chain", endpoint(ca_, chained_, key_)},
      {"a CA file of several certificates", endpoint(chained_, cert_, key_)},
  };
  for (const auto& c : cases) {
    Status checked = checkTlsFiles(c.endpoint);
    EXPECT_TRUE(checked) << c.why << ": " << (checked ? "" : checked.error().text);
  }
}

TEST_F(TlsFiles, EachFaultIsNamedByItsFileAndReason) {
  const std::string missing = dir_.file("missing.pem");
  const std::string empty = dir_.write("empty.pem", "");
  const std::string text = dir_.write("text.pem", "not a certificate\n");
  // 1048577 bytes, a single byte over 1 MiB, so the case sits right at the edge of the limit.
  const std::string big = dir_.write("big.pem", std::string((1 << 20) + 1, 'x'));
  const std::string fifo = dir_.file("fifo.pem");
  // Checked because without the FIFO the path would simply be missing, and its case would fail for
  // another reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.path().string();
  struct Case {
    const char* why;
    AmqpEndpoint endpoint;
    std::string error;  // the whole text, or its start when `prefix`
    // Set by one case only, where the text continues after the part given here and the rest is not
    // compared.
    bool prefix = false;
  } cases[] = {
      {"CA file missing", endpoint(missing, cert_, key_),
       "cannot load CA certificate " + missing + ": No such file or directory"},
      {"CA file is a directory", endpoint(directory, cert_, key_),
       "cannot load CA certificate " + directory + ": Is a directory"},
      {"CA file empty", endpoint(empty, cert_, key_), "cannot load CA certificate " + empty + ": the file is empty"},
      {"CA file of plain text", endpoint(text, cert_, key_),
       "cannot load CA certificate " + text + ": no PEM certificate in it"},
      {"CA file holding a key only", endpoint(key_, cert_, key_),
       "cannot load CA certificate " + key_ + ": no PEM certificate in it"},
      // Opened without waiting for a writer, and refused: a start never hangs on it.
      {"CA path is a FIFO", endpoint(fifo, cert_, key_), "cannot load CA certificate " + fifo + ": not a regular file"},
      {"CA file over 1 MiB", endpoint(big, cert_, key_), "cannot load CA certificate " + big + ": larger than 1 MiB"},
      {"client certificate missing", endpoint(ca_, missing, key_),
       "cannot load client certificate " + missing + ": No such file or directory"},
      {"client certificate file holds the key", endpoint(ca_, key_, key_),
       "cannot load client certificate " + key_ + ": no PEM certificate in it"},
      {"client key missing", endpoint(ca_, cert_, missing),
       "cannot load client key " + missing + ": No such file or directory"},
      {"client key file is a directory", endpoint(ca_, cert_, directory),
       "cannot load client key " + directory + ": Is a directory"},
      {"client key of plain text", endpoint(ca_, cert_, text),
       "cannot load client key " + text + ": no PEM private key in it"},
      {"client key file holds the certificate", endpoint(ca_, cert_, cert_),
       "cannot load client key " + cert_ + ": no private key that OpenSSL can read in it", true},
      // OpenSSL would otherwise ask on the terminal, and a start under systemd would hang there.
      {"client key under a pass phrase", endpoint(ca_, cert_, lockedKey_),
       "cannot load client key " + lockedKey_ + ": it is protected by a pass phrase, which we cannot give"},
      {"client key of another certificate", endpoint(ca_, cert_, otherKey_),
       "client key " + otherKey_ + " does not match client certificate " + cert_ + " (key values mismatch)"},
      {"a certificate without its key", endpoint(ca_, cert_, ""),
       "client certificate " + cert_ + " is given without its client key"},
      {"a key without its certificate", endpoint(ca_, "", key_),
       "client key " + key_ + " is given without its client certificate"},
  };
  // One line of the key's base64 body: no error text may hold it.
  const std::string keyLine = keyText_.substr(keyText_.find('\n') + 1, 64);
  for (const auto& c : cases) {
    Status checked = checkTlsFiles(c.endpoint);
    // Fatal, because the next line reads the error, and a Status that passed has none.
    ASSERT_FALSE(checked) << c.why;
    const std::string& error = checked.error().text;
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.why << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.why;
    }
    // Searched for in every case, not just those about the client key: key_ is also handed over as
    // the CA file and as the client certificate, and its content must not show up in those errors
    // either.
    EXPECT_EQ(error.find(keyLine), std::string::npos) << c.why << ": the key reached the text";
  }
}

}  // namespace
}  // namespace quorvel::amqp
