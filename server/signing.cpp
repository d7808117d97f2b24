// Key parsing and signing for the unlink request, all through OpenSSL.
//
// The PEM block is read with OpenSSL's PEM reader (which skips text before the first
// "-----BEGIN" line and hands back the block's type) and its DER content is decoded strictly as
// a PKCS #1 RSAPrivateKey with a decoder limited to that structure: a PKCS #8 key placed in an
// "RSA PRIVATE KEY" block is refused rather than silently accepted. Decoded key bytes are wiped
// before they are freed.
#include "server/signing.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

namespace quorvel::server {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree>;

struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree>;

// Key bytes from the encoder, cleansed on release.
struct SecretBytes {
  unsigned char* data = nullptr;
  size_t length = 0;

  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_clear_free(data, length); }
};

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// The three buffers PEM_read_bio_ex hands out; the key bytes are cleansed before release.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    if (data != nullptr) OPENSSL_cleanse(data, static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The oldest error OpenSSL queued, with the queue emptied; `fallback` when none was queued.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : std::string(fallback) + ": " + text;
}

}  // namespace

Result<EvpPkey> parseRsaPrivateKeyPem(std::string_view fileBytes) {
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(fileBytes.data(), static_cast<int>(fileBytes.size())));
  if (!bio) return fail(opensslError("cannot read the private key"));

  PemBlock block;
  if (PEM_read_bio_ex(bio.get(), &block.name, &block.header, &block.data, &block.length,
                      PEM_FLAG_EAY_COMPATIBLE) != 1) {
    ERR_clear_error();
    return fail(std::string(kNoPemBlock));
  }
  if (std::string_view(block.name) != "RSA PRIVATE KEY") return fail(std::string(kWrongKeyType));

  EVP_PKEY* raw = nullptr;
  DecoderCtx decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR,
                                                   nullptr, nullptr));
  if (!decoder) return fail(opensslError("cannot set up the PKCS #1 decoder"));
  const unsigned char* in = block.data;
  size_t left = static_cast<size_t>(block.length);
  int decoded = OSSL_DECODER_from_data(decoder.get(), &in, &left);
  EvpPkey key(raw);
  if (decoded != 1 || !key) return fail(opensslError("invalid PKCS #1 RSA private key"));
  if (left != 0) return fail("invalid PKCS #1 RSA private key: trailing data");

  // OpenSSL 3.0's DER decoders take a PKCS #8 PrivateKeyInfo for any requested structure, so
  // the key is encoded back as PKCS #1: only a block that held exactly that encoding passes.
  EncoderCtx encoder(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  SecretBytes again;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &again.data, &again.length) != 1) {
    return fail(opensslError("invalid PKCS #1 RSA private key"));
  }
  if (again.length != static_cast<size_t>(block.length) ||
      CRYPTO_memcmp(again.data, block.data, again.length) != 0) {
    return fail("invalid PKCS #1 RSA private key: not an RSAPrivateKey structure");
  }
  return key;
}

Result<std::string> signSha1(EVP_PKEY* key, std::string_view message) {
  ERR_clear_error();
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(opensslError("cannot sign"));
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) {
    return fail(opensslError("cannot sign"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) return fail(opensslError("cannot sign"));
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, message.size()) !=
      1) {
    return fail(opensslError("cannot sign"));
  }
  signature.resize(size);
  return signature;
}

}  // namespace quorvel::server
