// Form POSTs to the registration service through libcurl.
//
// The easy handle is common/curl.h's; the header list lives in a unique_ptr. libcurl's
// defaults already give what the tool needs: the distribution's CA bundle, peer and host name
// verification, and the proxy variables of the environment (https_proxy, no_proxy, ...).
// Only https is allowed, for the request and for redirects. There is no limit on the whole
// exchange, but a connection attempt is given up after 30 s and an exchange that stays silent
// for 120 s is dropped, so that an answer that never comes ends the tool instead of leaving
// it hanging.
#include "server/https_client.h"

#include <string_view>

#include "common/curl.h"

namespace quorvel::server {
namespace {

constexpr std::chrono::seconds kConnectLimit{30};
constexpr long kStallSeconds = 120;  // below 1 byte/s for this long: no answer

// curlEscape (curl_easy_escape) leaves exactly the unreserved bytes and writes a space as
// %20; forms want "+" for it. The scan goes escape by escape, so a literal "%20" in the text
// (escaped to %2520) stays as it is.
std::string formEscape(const std::string& text) {
  auto escaped = curlEscape(text);
  if (!escaped) return {};  // postForm cannot send either, and says why
  std::string_view in(*escaped);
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
  auto curl = CurlEasy::create();
  if (!curl) return fail("cannot create an HTTPS client: " + curl.error().text);
  auto headers = curlHeaders({"Content-Type: application/x-www-form-urlencoded"});
  if (!headers) return fail("cannot create an HTTPS client: " + headers.error().text);

  Status ok = setTransferBasics(*curl, url, CurlSchemes::kHttpsOnly, kConnectLimit);
  if (ok) ok = curl->set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (ok) ok = curl->set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (ok) ok = curl->set(CURLOPT_HTTPHEADER, headers->get());
  if (ok) ok = curl->set(CURLOPT_POSTFIELDS, body.c_str());
  if (ok) ok = curl->set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (!ok) return fail(url + ": " + ok.error().text);

  std::string answer;
  if (auto done = curl->perform(answer); !done) return fail(url + ": " + done.error().text);
  return answer;
}

}  // namespace quorvel::server
