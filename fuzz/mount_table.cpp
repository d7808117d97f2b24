// The kernel's mount table as the agent reads it. Properties: a table that parses gives one
// mount per line whose four kept parts hold no blank and no line end, writing those mounts
// back as lines reads back equal, and the partition list holds each mount point once, none of
// them under the pseudo file systems or of an "rpc" device.
#include <string>

#include "agent/stats/disk_usage.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::stats;
  const std::string_view table = quorvel::fuzz::asText(data, size);

  auto mounts = parseMounts(table);
  if (!mounts) return 0;

  std::size_t lines = 0;
  for (std::string_view rest = table; !rest.empty(); ++lines) {
    const std::size_t end = rest.find('\n');
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  FUZZ_CHECK(mounts->size() == lines);

  std::string written;
  for (const Mount& mount : *mounts) {
    for (const std::string* part : {&mount.Device, &mount.Path, &mount.Filesystem, &mount.Flags}) {
      FUZZ_CHECK(part->find(' ') == std::string::npos && part->find('\n') == std::string::npos);
    }
    written += mount.Device + " " + mount.Path + " " + mount.Filesystem + " " + mount.Flags + " 0 0\n";
  }
  auto again = parseMounts(written);
  FUZZ_CHECK(again.has_value() && *again == *mounts);

  const auto partitions = partitionList(*mounts);
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const std::string& path = partitions[i];
    for (std::string_view prefix : {"/dev", "/proc", "/sys", "/run"}) FUZZ_CHECK(!path.starts_with(prefix));
    for (std::size_t k = 0; k < i; ++k) FUZZ_CHECK(partitions[k] != path);
    bool fromTable = false;
    for (const Mount& mount : *mounts) fromTable = fromTable || (mount.Path == path && !mount.Device.starts_with("rpc"));
    FUZZ_CHECK(fromTable);
  }
  return 0;
}
