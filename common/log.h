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
//
// Under systemd standard error is the journal's stream, which stores every line at info unless
// the line starts with a priority of the kernel's form (sd-daemon(3)). detectJournal decides
// once at start-up whether the log's descriptor is that stream; only then does a notice line
// start with "<5>", a warning line with "<4>" and an error line with "<3>", the rest of it
// unchanged. Anywhere else (a
// terminal, a file, a pipe) the bytes are the same whatever the priority.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quorvel::log {

// Notice is for a normal event an administrator wants to find again (a trunk's limit put back);
// error is for the lines that end the process (agent/fatal.h logs them at it).
enum class Priority { kInfo, kNotice, kWarning, kError };

// The priority a message gets by its class: the failures the agent goes on after, written
// " [!] " or "[!] " at the start, are warnings; everything else is info.
Priority priorityOf(std::string_view message);

// Writes one message (the prefix such as " [*] " is part of it) at priorityOf(message).
void line(std::string_view message);
// Writes one message at `priority`.
void line(Priority priority, std::string_view message);

// printf-style convenience for the system's fixed patterns (" [!] %s: %s" and the like).
[[gnu::format(printf, 1, 2)]] void printf(const char* format, ...);

// The formatted line for a message at a given local time; pure, for tests.
std::string formatLine(const std::tm& localTime, std::string_view message);

// Redirects the log to another descriptor (tests); -1 restores standard error. Lines go out
// without priorities until detectJournal is called again.
void setFd(int fd);

// Whether `journalStream`, a JOURNAL_STREAM value ("<device>:<inode>" in decimal), names the
// file open at `fd`. Nothing else is accepted (no value, garbage, another file).
bool isJournalStream(const char* journalStream, int fd);

// Writes priorities from now on when the log's descriptor is the one JOURNAL_STREAM names.
void detectJournal();

}  // namespace quorvel::log
