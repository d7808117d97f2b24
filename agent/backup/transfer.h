// The backup subsystem's HTTP transfers: an archive PUT from the backup directory and a file
// GET into it. Both speak http and https only, also after a redirect, so that an address from
// the service can neither overwrite (PUT to file://) nor copy (GET from file://) a local file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::backup {

struct TransferLimits {
  std::chrono::milliseconds stall{std::chrono::minutes(5)};  // no byte moved for this long: dropped
  std::chrono::seconds connect{300};  // a connection not made within this is given up
  std::uint64_t maxDownload = std::uint64_t{64} << 30;  // bytes of one download (64 GiB)
};

// Whether `name` is the temporary file of a download, ".download-<pid>-<n>" (see getFile).
bool isDownloadTemporary(std::string_view name);

// Sends the file at `path` as the body of a PUT to `url`, streamed from the file (a fixed
// 64 KiB buffer whatever its size), with its exact Content-Length and the Content-Type
// "application/gzip". A link or anything but a regular file at `path` is not sent. Success
// means the whole body went out and the server answered 2xx; anything else (no such file, a
// link, a refused or broken connection, a stall, an error status) is an error whose text says
// what happened.
Status putFile(const std::string& url, const std::string& path, const TransferLimits& limits = {});

// GETs `url` into `dir` + `name` (dir ends in "/"; name is a plain file name). The body goes
// to a new temporary file in `dir` that is renamed over the target only after a complete 2xx
// answer, so an error page or a broken transfer never replaces a file; the temporary file is
// removed on every failure. The new file gets mode 0666 less the process's umask and, when
// the system user `owner` exists, that user and its primary group.
Status getFile(const std::string& url, const std::string& dir, const std::string& name, const std::string& owner,
               const TransferLimits& limits = {});

}  // namespace quorvel::backup
