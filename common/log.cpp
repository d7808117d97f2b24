#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/files.h"

namespace quorvel::log {
namespace {

std::mutex gMutex;
std::atomic<int> gFd{STDERR_FILENO};
std::atomic<bool> gJournal{false};  // gFd is the journal's stream: lines carry their priority

// The whole of `text` as one decimal number.
template <typename T>
bool parseWhole(std::string_view text, T& value) {
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && stop == text.data() + text.size();
}

// Length of the well-formed UTF-8 sequence at the start of `text` that encodes a character
// from U+00A0 up, or 0 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF;
// U+0080 to U+009F are the C1 controls).
std::size_t printableUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate: ED A0 80 would decode to U+D800.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t take = 1;
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80 && (take = printableUtf8(text)) != 0) {
      out.append(text.substr(0, take));
    } else {
      // A failed printableUtf8 left take at 0, which would keep the loop on this byte for ever.
      // Just one byte is escaped, so decoding resumes at the next one.
      take = 1;
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    text.remove_prefix(take);
  }
}

}  // namespace

std::string formatLine(const std::tm& t, std::string_view message) {
  // Six ints of up to 11 characters, six separators and the terminator need 73 bytes at most.
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out(stamp);
  out.reserve(out.size() + message.size() + 1);
  appendEscaped(out, message);
  out.push_back('\n');
  return out;
}

Priority priorityOf(std::string_view message) {
  return message.starts_with(" [!] ") || message.starts_with("[!] ") ? Priority::kWarning : Priority::kInfo;
}

void line(std::string_view message) { line(priorityOf(message), message); }

void line(Priority priority, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string text;
  if (gJournal.load()) {
    switch (priority) {
      case Priority::kInfo: break;
      case Priority::kNotice: text = "<5>"; break;
      case Priority::kWarning: text = "<4>"; break;
      case Priority::kError: text = "<3>"; break;
    }
  }
  text += formatLine(local, message);
  std::lock_guard lock(gMutex);
  (void)writeAll(gFd.load(), text);  // nowhere left to report a failing log
}

void printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring consumes a va_list, so it runs on a copy and args stays fresh for the real
  // formatting.
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(size));
  }
  va_end(args);
  line(text);
}

void setFd(int fd) {
  gFd.store(fd < 0 ? STDERR_FILENO : fd);
  gJournal.store(false);
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parseWhole(text.substr(0, colon), device) || !parseWhole(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

void detectJournal() { gJournal.store(isJournalStream(::getenv("JOURNAL_STREAM"), gFd.load())); }

}  // namespace quorvel::log
