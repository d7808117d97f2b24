#include "common/curl.h"

namespace quorvel {
namespace {

struct BodySink {
  std::string* body;
  std::size_t cap;
  bool over = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  const std::size_t n = size * count;
  if (n > sink->cap - sink->body->size()) {
    sink->over = true;
    return 0;  // anything short of n ends the transfer
  }
  sink->body->append(data, n);
  return n;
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

Status CurlEasy::perform(std::string& body, std::size_t maxBody) {
  errors_->front() = '\0';
  BodySink sink{&body, maxBody > body.max_size() - body.size() ? body.max_size() : body.size() + maxBody};
  if (auto ok = set(CURLOPT_ERRORBUFFER, errors_->data()); !ok) return ok;
  if (auto ok = set(CURLOPT_WRITEFUNCTION, &appendBody); !ok) return ok;
  if (auto ok = set(CURLOPT_WRITEDATA, &sink); !ok) return ok;
  // An announced length over the cap fails before the body is read.
  if (auto ok = set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody)); !ok) return ok;
  const CURLcode rc = curl_easy_perform(handle_.get());
  if (rc == CURLE_OK) return {};
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return fail("answer larger than " + std::to_string(maxBody) + " bytes");
  return fail(errors_->front() != '\0' ? std::string(errors_->data()) : std::string(curl_easy_strerror(rc)));
}

Status CurlEasy::perform() {
  errors_->front() = '\0';
  if (auto ok = set(CURLOPT_ERRORBUFFER, errors_->data()); !ok) return ok;
  const CURLcode rc = curl_easy_perform(handle_.get());
  if (rc == CURLE_OK) return {};
  return fail(errors_->front() != '\0' ? std::string(errors_->data()) : std::string(curl_easy_strerror(rc)));
}

long CurlEasy::responseCode() const {
  long code = 0;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

}  // namespace quorvel
