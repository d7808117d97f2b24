// The two backup requests from the service and the file reference they carry. Input: the
// request's fields separated by NUL bytes. Properties: a download name and a referenced file
// name always stay inside the backup directory (no "/" or NUL, not empty, "." or ".."); an
// upload is only asked for with an address that is strict Base64 of the second field and the
// third field as reference; a download address is the lenient decoding of the second field.
#include <string>
#include <vector>

#include "agent/backup/backup_requests.h"
#include "common/base64.h"
#include "common/files.h"
#include "fuzz/check.h"

namespace {

bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::backup;
  std::vector<std::string> fields;
  for (std::string_view piece : quorvel::fuzz::splitAtNul(quorvel::fuzz::asText(data, size))) fields.emplace_back(piece);

  const BackupLink link = parseBackupLink(fields);
  FUZZ_CHECK((link.verdict == BackupLink::Verdict::kIgnore) == (fields.size() < 2));
  if (link.verdict == BackupLink::Verdict::kUpload || link.verdict == BackupLink::Verdict::kNoFile) {
    const auto url = quorvel::decodeBase64(fields[1]);
    FUZZ_CHECK(url && *url == link.url);
    FUZZ_CHECK((link.verdict == BackupLink::Verdict::kUpload) == (fields.size() >= 3));
  }
  if (link.verdict == BackupLink::Verdict::kUpload) FUZZ_CHECK(link.fileRef == fields[2]);
  if (link.verdict == BackupLink::Verdict::kInvalidLink) FUZZ_CHECK(!quorvel::decodeBase64(fields[1]));

  if (auto download = parseDownloadBackup(fields)) {
    FUZZ_CHECK(plain(download->name) && download->name == fields[2]);
    FUZZ_CHECK(download->url == quorvel::decodeBase64Prefix(fields[1]));
  }
  for (const auto& field : fields) {
    if (auto name = referencedFileName(field)) FUZZ_CHECK(plain(*name));
    FUZZ_CHECK(quorvel::isPlainFileName(field) == plain(field));
  }
  return 0;
}
