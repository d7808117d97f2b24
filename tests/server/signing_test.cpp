#include "server/signing.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "common/files.h"

namespace quorvel::server {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// One 2048-bit test key for the whole suite, with its PEM forms.
struct TestKey {
  EvpPkey key;
  std::string pkcs1Pem;  // "RSA PRIVATE KEY"
  std::string pkcs8Pem;  // "PRIVATE KEY"
};

const TestKey& testKey() {
  static const TestKey made = [] {
    TestKey k;
    k.key.reset(EVP_RSA_gen(2048));
    Bio one(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(one.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs1Pem = bioText(one.get());
    Bio eight(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(eight.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs8Pem = bioText(eight.get());
    return k;
  }();
  return made;
}

// Checks an RSASSA-PKCS1-v1_5 SHA-1 signature with the public half of the test key.
bool verifies(std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, testKey().key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The body lines of a PEM text, replaced by `body`.
std::string withBody(const std::string& pem, std::string_view body) {
  size_t start = pem.find('\n') + 1;
  size_t end = pem.find("-----END");
  return pem.substr(0, start) + std::string(body) + pem.substr(end);
}

TEST(SignSha1, VerifiesAndIsDeterministic) {
  const auto& k = testKey();
  auto parsed = parseRsaPrivateKeyPem(k.pkcs1Pem);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;

  auto first = signSha1(parsed->get(), "2d5f0c7e9a3b41c8");
  auto second = signSha1(parsed->get(), "2d5f0c7e9a3b41c8");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), 256u) << "as long as the 2048-bit modulus";
  EXPECT_EQ(*first, *second) << "PKCS #1 v1.5 signatures are deterministic";
  EXPECT_TRUE(verifies("2d5f0c7e9a3b41c8", *first)) << "the public key verifies it";
  EXPECT_FALSE(verifies("2d5f0c7e9a3b41c8\n", *first)) << "a line end would be part of the signed text";

  auto empty = signSha1(parsed->get(), "");
  ASSERT_TRUE(empty.has_value()) << "an empty server key is signed like any other";
  EXPECT_TRUE(verifies("", *empty));
}

TEST(ParseRsaPrivateKeyPem, AcceptedForms) {
  const auto& pem = testKey().pkcs1Pem;
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"as written", pem},
      {"without the final line end", pem.substr(0, pem.size() - 1)},
      {"text before the block is skipped", "host key of pbx1\n\n" + pem},
      {"a second block after the first is ignored", pem + testKey().pkcs8Pem},
  };
  auto reference = signSha1(parseRsaPrivateKeyPem(pem)->get(), "key");
  ASSERT_TRUE(reference.has_value());
  for (const auto& c : cases) {
    auto parsed = parseRsaPrivateKeyPem(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.why << ": " << parsed.error().text;
    EXPECT_EQ(signSha1(parsed->get(), "key").value_or(""), *reference) << c.why << ": the same key is read";
  }
}

TEST(ParseRsaPrivateKeyPem, RefusedForms) {
  const auto& k = testKey();
  auto openssh = readWholeFile(QUORVEL_TEST_FIXTURES "/server/openssh_rsa_host_key");
  ASSERT_TRUE(openssh.has_value()) << openssh.error().text;
  // The PKCS #8 body under an "RSA PRIVATE KEY" label.
  std::string pkcs8Body = k.pkcs8Pem.substr(k.pkcs8Pem.find('\n') + 1);
  pkcs8Body = pkcs8Body.substr(0, pkcs8Body.find("-----END"));
  // A real PKCS #1 body without its second Base64 line (64 characters, 48 bytes of DER).
  std::string body = k.pkcs1Pem.substr(k.pkcs1Pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string truncated = body.substr(0, 65) + body.substr(130);

  struct Case {
    const char* why;
    std::string text;
    std::string wantPrefix;  // the whole text for the two fixed messages
  };
  const Case cases[] = {
      {"empty file", "", std::string(kNoPemBlock)},
      {"no PEM block at all", "ssh-rsa AAAAB3Nza root@pbx\n", std::string(kNoPemBlock)},
      {"block without an end line", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", std::string(kNoPemBlock)},
      {"body that is not Base64", withBody(k.pkcs1Pem, "!!!!\n"), std::string(kNoPemBlock)},
      {"OpenSSH-format private key", *openssh, std::string(kWrongKeyType)},
      {"PKCS #8 private key", k.pkcs8Pem, std::string(kWrongKeyType)},
      {"label compared exactly", "-----BEGIN rsa private key-----\nAAAA\n-----END rsa private key-----\n",
       std::string(kWrongKeyType)},
      {"PKCS #8 content under the PKCS #1 label", withBody(k.pkcs1Pem, pkcs8Body), "invalid PKCS #1 RSA private key"},
      {"garbage content", withBody(k.pkcs1Pem, "AAAA\n"), "invalid PKCS #1 RSA private key"},
      {"content missing a line", withBody(k.pkcs1Pem, truncated), "invalid PKCS #1 RSA private key"},
  };
  for (const auto& c : cases) {
    auto parsed = parseRsaPrivateKeyPem(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.why;
    if (c.wantPrefix == kNoPemBlock || c.wantPrefix == kWrongKeyType) {
      EXPECT_EQ(parsed.error().text, c.wantPrefix) << c.why;
    } else {
      EXPECT_EQ(parsed.error().text.rfind(c.wantPrefix, 0), 0u) << c.why << ": " << parsed.error().text;
    }
  }
}

}  // namespace
}  // namespace quorvel::server
