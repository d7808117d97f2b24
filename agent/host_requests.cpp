// The host rows of the command table. Two choices are worth a note:
//
// - The public address is searched for by a hand scan equivalent to the pattern
//   [0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3} (leftmost match, greedy groups): a group
//   other than the last must be followed by a dot, so it is exactly the run of digits where it
//   starts, while the last group takes up to three digits. That is one pass over the body with
//   at most 15 characters looked at per start position and no pattern to compile or share.
// - libcurl is used through one easy handle per request (common/curl.h).
#include "agent/host_requests.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <random>

#include "common/curl.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel::agent {
namespace {

constexpr std::chrono::seconds kConnectLimit{30};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the candidate that starts at `start`, or 0 when none does.
std::size_t candidateAt(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  for (int group = 0; group < 4; ++group) {
    std::size_t run = 0;
    while (pos + run < text.size() && isDigit(text[pos + run])) ++run;
    if (run == 0) return 0;
    if (group == 3) return pos + std::min<std::size_t>(run, 3) - start;
    if (run > 3 || pos + run >= text.size() || text[pos + run] != '.') return 0;
    pos += run + 1;
  }
  return 0;
}

}  // namespace

const std::vector<std::string>& builtinEchoServices() {
  static const std::vector<std::string> services = {
      "checkip.amazonaws.com", "icanhazip.com",         "ifconfig.me/ip",      "ipecho.net/plain",
      "api.ipify.org",         "ident.me",              "ipinfo.io/ip",        "checkip.dyndns.org",
      "myip.dnsomatic.com",    "whatismyip.akamai.com", "wtfismyip.com/text",  "ifconfig.co/ip",
      "ip.tyk.nu",
  };
  return services;
}

int getTimezoneOffset(std::chrono::system_clock::time_point now) {
  ::tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

Result<std::string> getResponse(const std::string& url, const std::string& user, const std::string& password,
                                std::chrono::milliseconds limit, std::size_t maxBody) {
  auto curl = CurlEasy::create();
  if (!curl) return tl::unexpected(curl.error());
  Status ok = setTransferBasics(*curl, url, CurlSchemes::kHttpAndHttps, kConnectLimit);
  if (ok) ok = curl->set(CURLOPT_HTTPGET, 1L);
  if (ok) ok = curl->set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Identity only: a compressed answer is read as the bytes sent, so a small bomb stays small.
  if (ok) ok = curl->set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (ok && !user.empty() && !password.empty()) {
    ok = curl->set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    if (ok) ok = curl->set(CURLOPT_USERNAME, user.c_str());
    if (ok) ok = curl->set(CURLOPT_PASSWORD, password.c_str());
  }
  if (!ok) return tl::unexpected(ok.error());
  std::string body;
  if (auto done = curl->perform(body, maxBody); !done) return tl::unexpected(done.error());
  return body;
}

std::optional<std::string> findIPv4(std::string_view body) {
  for (std::size_t start = 0; start < body.size(); ++start) {
    if (!isDigit(body[start])) continue;
    const std::size_t length = candidateAt(body, start);
    if (length == 0) continue;

    std::string_view rest = body.substr(start, length);
    std::string canonical;
    for (int group = 0; group < 4; ++group) {
      const std::size_t dot = rest.find('.');
      const std::string_view digits = rest.substr(0, dot);
      int value = 0;
      for (char c : digits) value = value * 10 + (c - '0');
      if (value > 255) return std::nullopt;
      if (group > 0) canonical += '.';
      canonical += std::to_string(value);
      rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    }
    return canonical;
  }
  return std::nullopt;
}

std::string getExternalIP(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  std::vector<std::string> order = urls.empty() ? builtinEchoServices() : urls;
  thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(order.begin(), order.end(), random);

  for (const auto& entry : order) {
    const std::string url = "http://" + entry;
    auto body = getResponse(url, "", "", limit, kEchoBodyCap);
    if (!body) {
      log::printf("%s - %s", url.c_str(), body.error().text.c_str());
      continue;
    }
    if (auto address = findIPv4(*body)) return *address;
  }
  return "0.0.0.0";
}

std::string runExternalScript(ProcessRunner& runner, const std::string& name, const std::vector<std::string>& args,
                              const std::string& scriptDir) {
  // A plain file name only, so that the path cannot leave the script directory.
  if (!isPlainFileName(name)) return {};
  std::string path = scriptDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;

  auto outcome = runner.run(path, args, kScriptLimits);
  if (!outcome) {
    log::printf("[!] %s: %s", "", outcome.error().text.c_str());
    return {};
  }
  switch (outcome->stoppedBy) {
    case ProcessStop::kTimeLimit:
      log::printf("[!] %s: %s after %lld s; replying with the %zu bytes printed", "", outcome->errorText().c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kScriptLimits.time).count()),
                  outcome->output.size());
      break;
    case ProcessStop::kOutputCap:
      // A partial listing could pass for a whole one; an empty reply cannot.
      log::printf("[!] %s: %s at %zu bytes; replying empty", "", outcome->errorText().c_str(), kScriptLimits.output);
      return {};
    case ProcessStop::kNone:
      if (!outcome->succeeded()) log::printf("[!] %s: %s", "", outcome->errorText().c_str());
      break;
  }
  return std::move(outcome->output);
}

}  // namespace quorvel::agent
