#include "common/curl.h"

namespace quorvel {
namespace {

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

CurlEasy::CurlEasy(CURL* raw) : handle_(raw), errors_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {}

Result<CurlEasy> CurlEasy::create() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
  CURL* raw = curl_easy_init();
  if (raw == nullptr) return fail("curl_easy_init failed");
  return CurlEasy(raw);
}

Status CurlEasy::perform(std::string& body) {
  if (auto ok = set(CURLOPT_WRITEFUNCTION, &appendBody); !ok) return ok;
  if (auto ok = set(CURLOPT_WRITEDATA, &body); !ok) return ok;
  return perform();
}

long CurlEasy::responseCode() const {
  long code = 0;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

Status CurlEasy::perform() {
  errors_->front() = '\0';
  if (auto ok = set(CURLOPT_ERRORBUFFER, errors_->data()); !ok) return ok;
  const CURLcode rc = curl_easy_perform(handle_.get());
  if (rc == CURLE_OK) return {};
  return fail(errors_->front() != '\0' ? std::string(errors_->data()) : std::string(curl_easy_strerror(rc)));
}

}  // namespace quorvel
