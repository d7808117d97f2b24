// One libcurl easy handle in RAII, shared by the agent's HTTP requests and the link tool's
// form posts. Each request gets a handle of its own (no connection reuse: both programs make
// a few requests an hour). Every body read into memory has a cap, so that an answer cannot
// grow the process without bound.
//
// libcurl is not linked: it is opened at run time (common/shared_library.h) by the first
// request, since it and the libraries it pulls in would otherwise cost the idle agent about
// 2.1 MB. Every libcurl function is called through here; <curl/curl.h> gives the types and
// constants only. Without a usable libcurl, creating a handle, a header list or an escaped
// text fails with "libcurl is not available: <why>".
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

struct CurlApi;  // libcurl's functions, looked up when it is opened

// Cap of a body when the caller names none: far above any answer the programs expect.
inline constexpr std::size_t kDefaultBodyCap = std::size_t{1} << 20;

// Redirects that any transfer of the programs follows, at most.
inline constexpr long kMaxRedirects = 10;

// The schemes a transfer may use, for its address and for every redirect.
enum class CurlSchemes { kHttpAndHttps, kHttpsOnly };

class CurlEasy;

// What every transfer of the programs sets alike: the address, the schemes, redirects followed
// up to kMaxRedirects, no signals (the handles live on the programs' threads), and `connect` as
// the limit of the connection attempt.
Status setTransferBasics(CurlEasy& curl, const std::string& url, CurlSchemes schemes, std::chrono::seconds connect);

// A header list handed to CURLOPT_HTTPHEADER; it must outlive the transfer.
struct CurlSlistFree {
  void operator()(curl_slist* list) const;
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// A header list of `lines` ("Name: value"), in their order.
Result<CurlSlist> curlHeaders(std::initializer_list<const char*> lines);

// `text` URL-encoded by curl_easy_escape: letters, digits and "-._~" stay, every other byte
// becomes %XX.
Result<std::string> curlEscape(std::string_view text);

class CurlEasy {
 public:
  static Result<CurlEasy> create();

  template <typename T>
  Status set(CURLoption option, T value) {
    return checked(setopt_(handle_.get(), option, value));
  }

  // Performs the transfer, appending the answer body to `body`. A body of more than `maxBody`
  // bytes ends the transfer as an error ("answer larger than N bytes"), whether its length
  // was announced or not. Otherwise the error is libcurl's detailed message when it gave
  // one, else the text of its code.
  Status perform(std::string& body, std::size_t maxBody = kDefaultBodyCap);

  // Performs the transfer with the body callbacks the caller has set.
  Status perform();

  // HTTP status of the last answer received; 0 when none was.
  long responseCode() const;

 private:
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  struct Deleter {
    const CurlApi* api;
    void operator()(CURL* curl) const;
  };
  CurlEasy(const CurlApi& api, CURL* raw);
  Status checked(CURLcode rc) const;
  Status performed(CURLcode rc) const;

  const CurlApi* api_;
  Setopt setopt_;  // curl_easy_setopt, for set()
  std::unique_ptr<CURL, Deleter> handle_;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> errors_;  // fixed address for libcurl
};

}  // namespace quorvel
