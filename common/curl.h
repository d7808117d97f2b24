// One libcurl easy handle in RAII, shared by the agent's HTTP requests and the link tool's
// form posts. curl_global_init runs once, before the first handle, from whichever task gets
// there first; each request gets a handle of its own (no connection reuse: both programs make
// a few requests an hour). Every body read into memory has a cap, so that an answer cannot
// grow the process without bound.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace quorvel {

// Cap of a body when the caller names none: far above any answer the programs expect.
inline constexpr std::size_t kDefaultBodyCap = std::size_t{1} << 20;

// A header list handed to CURLOPT_HTTPHEADER; it must outlive the transfer.
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

class CurlEasy {
 public:
  static Result<CurlEasy> create();

  template <typename T>
  Status set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return {};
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
  struct Deleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  explicit CurlEasy(CURL* raw);

  std::unique_ptr<CURL, Deleter> handle_;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> errors_;  // fixed address for libcurl
};

}  // namespace quorvel
