// Whole-file reads, complete writes and durable whole-file writes.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel {

// A file name that stays inside its directory, so that a name from a request can be joined to
// it: not empty, not "." or "..", no "/" and no NUL (which would cut the path short where
// the checks no longer see it).
bool isPlainFileName(std::string_view name);

// The whole content of a regular file. A directory, a missing file or a read error is an
// error whose text names the path.
Result<std::string> readWholeFile(const std::string& path);

// Writes all of `data` to `fd`, going on after short writes and EINTR: 0, or the errno of the
// write that failed. It only calls write(2), so it allocates nothing and may run on any thread
// (the logger uses it).
[[nodiscard]] int writeAll(int fd, std::string_view data);

// How commitDurably puts the temporary file at its target.
enum class CommitMode {
  kReplace,       // rename(2) over whatever is there
  kFreeNameOnly,  // only while nothing is there, not even a link: EEXIST otherwise
};

// The step of commitDurably that failed and its errno.
struct CommitFailure {
  const char* step;  // "fsync", "close" or "rename"
  int error;
};

// Makes `temp`, a temporary file written through `file` in the target's directory, the file
// at `target`, so that a crash at any point leaves either the old target or the new one:
// fsync the file, close it (a delayed write error shows there), rename it to `target`, fsync
// the directory. On failure the temporary is removed and the target is left as it was.
tl::expected<void, CommitFailure> commitDurably(UniqueFd file, const std::string& temp, const std::string& target,
                                                CommitMode mode = CommitMode::kReplace);

// Creates `dir` and its missing parents, `dir` itself with mode 0700, when it does not exist;
// an existing directory is left as it is. The error names `dir`.
Status createPrivateDirectory(const std::string& dir);

// Replaces `path` with `content` so that a crash or a full disk at any point leaves either
// the old file or the new one, never a truncated mix: write a temporary file in the same
// directory, flush and fsync it, rename it over the target, fsync the directory. A new
// file gets `newFileMode`; an existing regular file keeps its mode and owner. A link at `path`
// is replaced, never followed: the file it names is neither written nor read for its mode.
Status writeFileDurably(const std::string& path, std::string_view content, unsigned newFileMode = 0644);

}  // namespace quorvel
