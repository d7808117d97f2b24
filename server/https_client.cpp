// Form POSTs to the registration service through libcurl.
//
// The easy handle and the header list live in unique_ptrs with stateless deleters. libcurl's
// defaults already give what the tool needs: the distribution's CA bundle, peer and host name
// verification, and the proxy variables of the environment (https_proxy, no_proxy, ...).
// Only https is allowed, for the request and for redirects. There is no limit on the whole
// exchange, but a connection attempt is given up after 30 s and an exchange that stays silent
// for 120 s is dropped, so that an answer that never comes ends the tool instead of leaving
// it hanging.
#include "server/https_client.h"

#include <curl/curl.h>

#include <memory>

namespace quorvel::server {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 120;  // below 1 byte/s for this long: no answer

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// curl_easy_escape leaves exactly the unreserved bytes and writes a space as %20; forms want
// "+" for it. The scan goes escape by escape, so a literal "%20" in the text (escaped to
// %2520) stays as it is.
std::string formEscape(const std::string& text) {
  CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) return {};
  std::string_view in(escaped.get());
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && in.substr(i, 3) == "%20") {
      out += '+';
      i += 2;
    } else if (in[i] == '%') {
      out += in.substr(i, 3);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

void initCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

}  // namespace

std::string encodeForm(const Form& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += formEscape(key);
    body += '=';
    body += formEscape(value);
  }
  return body;
}

Result<std::string> postForm(const std::string& url, const std::string& body) {
  initCurlOnce();
  CurlEasy curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTPS client");

  char errorText[CURL_ERROR_SIZE] = {};
  std::string answer;
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  if (!headers) return fail("cannot create an HTTPS client");

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    return fail(url + ": " + reason);
  }
  return answer;
}

}  // namespace quorvel::server
