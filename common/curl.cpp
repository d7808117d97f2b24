#include "common/curl.h"

#include <climits>
#include <mutex>

#include "common/shared_library.h"

namespace quorvel {

// The libcurl functions the programs call, looked up once when the library is opened.
struct CurlApi {
  SharedLibrary library;
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_escape) easyEscape = nullptr;
  decltype(&curl_free) freeMemory = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

namespace {

constexpr const char* kSoname = "libcurl.so.4";

// Opens libcurl, looks up its functions and runs curl_global_init, which is not thread-safe:
// it runs here, under the lock of loadedCurl, before any handle exists.
Result<CurlApi> openCurl() {
  // Never unloaded: libcurl and the TLS libraries below it keep global state and exit handlers
  // that would point into unmapped memory.
  auto library = SharedLibrary::open(kSoname, SharedLibrary::Lifetime::kProcess);
  if (!library) return fail("libcurl is not available: " + library.error().text);
  CurlApi api{std::move(*library)};
  Status ok = api.library.bind("curl_global_init", api.globalInit);
  if (ok) ok = api.library.bind("curl_easy_init", api.easyInit);
  if (ok) ok = api.library.bind("curl_easy_setopt", api.easySetopt);
  if (ok) ok = api.library.bind("curl_easy_perform", api.easyPerform);
  if (ok) ok = api.library.bind("curl_easy_getinfo", api.easyGetinfo);
  if (ok) ok = api.library.bind("curl_easy_strerror", api.easyStrerror);
  if (ok) ok = api.library.bind("curl_easy_cleanup", api.easyCleanup);
  if (ok) ok = api.library.bind("curl_easy_escape", api.easyEscape);
  if (ok) ok = api.library.bind("curl_free", api.freeMemory);
  if (ok) ok = api.library.bind("curl_slist_append", api.slistAppend);
  if (ok) ok = api.library.bind("curl_slist_free_all", api.slistFreeAll);
  if (!ok) return fail("libcurl is not available: " + ok.error().text);
  if (const CURLcode rc = api.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(std::string("libcurl cannot be initialised: ") + api.easyStrerror(rc));
  }
  return api;
}

// The first caller opens libcurl; callers that race it wait on the lock. A failure is not
// kept, so that the next transfer tries again (the package may have been repaired meanwhile).
// What was opened is never freed: it is reachable for the life of the process and no handle
// can outlive it, even during exit.
Result<const CurlApi*> loadedCurl() {
  static std::mutex mutex;
  static const CurlApi* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded == nullptr) {
    auto api = openCurl();
    if (!api) return tl::unexpected(api.error());
    loaded = new CurlApi(std::move(*api));
  }
  return loaded;
}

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

void CurlSlistFree::operator()(curl_slist* list) const {
  // A list exists only once libcurl is loaded, and loaded it stays.
  if (auto api = loadedCurl()) (*api)->slistFreeAll(list);
}

Result<CurlSlist> curlHeaders(std::initializer_list<const char*> lines) {
  auto api = loadedCurl();
  if (!api) return tl::unexpected(api.error());
  CurlSlist list;
  for (const char* line : lines) {
    curl_slist* head = (*api)->slistAppend(list.get(), line);
    if (head == nullptr) return fail("out of memory");
    if (!list) list.reset(head);  // a longer list keeps its head
  }
  return list;
}

Result<std::string> curlEscape(std::string_view text) {
  auto api = loadedCurl();
  if (!api) return tl::unexpected(api.error());
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("text too long to escape");
  std::unique_ptr<char, decltype((*api)->freeMemory)> escaped(
      (*api)->easyEscape(nullptr, text.data(), static_cast<int>(text.size())), (*api)->freeMemory);
  if (!escaped) return fail("out of memory");
  return std::string(escaped.get());
}

void CurlEasy::Deleter::operator()(CURL* curl) const { api->easyCleanup(curl); }

CurlEasy::CurlEasy(const CurlApi& api, CURL* raw)
    : api_(&api),
      setopt_(api.easySetopt),
      handle_(raw, Deleter{&api}),
      errors_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {}

Result<CurlEasy> CurlEasy::create() {
  auto api = loadedCurl();
  if (!api) return tl::unexpected(api.error());
  CURL* raw = (*api)->easyInit();
  if (raw == nullptr) return fail("curl_easy_init failed");
  return CurlEasy(**api, raw);
}

Status CurlEasy::checked(CURLcode rc) const {
  if (rc != CURLE_OK) return fail(api_->easyStrerror(rc));
  return {};
}

// The error of a transfer: libcurl's detailed message when it gave one, else its code's text.
Status CurlEasy::performed(CURLcode rc) const {
  if (rc == CURLE_OK) return {};
  return fail(errors_->front() != '\0' ? std::string(errors_->data()) : std::string(api_->easyStrerror(rc)));
}

Status CurlEasy::perform(std::string& body, std::size_t maxBody) {
  errors_->front() = '\0';
  BodySink sink{&body, maxBody > body.max_size() - body.size() ? body.max_size() : body.size() + maxBody};
  if (auto ok = set(CURLOPT_ERRORBUFFER, errors_->data()); !ok) return ok;
  if (auto ok = set(CURLOPT_WRITEFUNCTION, &appendBody); !ok) return ok;
  if (auto ok = set(CURLOPT_WRITEDATA, &sink); !ok) return ok;
  // An announced length over the cap fails before the body is read.
  if (auto ok = set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody)); !ok) return ok;
  const CURLcode rc = api_->easyPerform(handle_.get());
  if (rc != CURLE_OK && (sink.over || rc == CURLE_FILESIZE_EXCEEDED)) {
    return fail("answer larger than " + std::to_string(maxBody) + " bytes");
  }
  return performed(rc);
}

Status CurlEasy::perform() {
  errors_->front() = '\0';
  if (auto ok = set(CURLOPT_ERRORBUFFER, errors_->data()); !ok) return ok;
  return performed(api_->easyPerform(handle_.get()));
}

Status setTransferBasics(CurlEasy& curl, const std::string& url, CurlSchemes schemes, std::chrono::seconds connect) {
  const char* allowed = schemes == CurlSchemes::kHttpsOnly ? "https" : "http,https";
  Status ok = curl.set(CURLOPT_URL, url.c_str());
  if (ok) ok = curl.set(CURLOPT_PROTOCOLS_STR, allowed);
  if (ok) ok = curl.set(CURLOPT_REDIR_PROTOCOLS_STR, allowed);
  if (ok) ok = curl.set(CURLOPT_FOLLOWLOCATION, 1L);
  if (ok) ok = curl.set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (ok) ok = curl.set(CURLOPT_NOSIGNAL, 1L);
  if (ok) ok = curl.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect.count()));
  return ok;
}

long CurlEasy::responseCode() const {
  long code = 0;
  if (api_->easyGetinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

}  // namespace quorvel
