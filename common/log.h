// The agent's one process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time; a message without a final line end gets
// one. Writes are serialised, so lines from different tasks never interleave.
//
// One message is one line, whatever it carries: messages hold outside text (request bodies,
// PBX command output, error texts that quote a peer), so the logger itself escapes every
// control character but the final line end ("\n", "\r", "\t", else "\xHH"), and every byte
// that is not part of well-formed UTF-8 or encodes a C1 control ("\xHH" per byte). Nothing
// outside can start a line of its own or move a terminal's cursor, and the journal keeps the
// line as text. Other bytes, the backslash included, are written as they are.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quorvel::log {

// Writes one message (the prefix such as " [*] " is part of it).
void line(std::string_view message);

// printf-style convenience for the system's fixed patterns (" [!] %s: %s" and the like).
[[gnu::format(printf, 1, 2)]] void printf(const char* format, ...);

// The formatted line for a message at a given local time; pure, for tests.
std::string formatLine(const std::tm& localTime, std::string_view message);

// Redirects the log to another descriptor (tests); -1 restores standard error.
void setFd(int fd);

}  // namespace quorvel::log
