// The record of trunks the route guard has blocked, kept in a small file so that a restart of
// the agent (which happens on every loss of the broker) never forgets a trunk limit to put
// back, nor lets a blocked route be examined and blocked again with limit 0 as "the old value".
//
// One entry per blocked trunk and route. It is written durably before the trunk's limit is set
// to 0 and dropped once the limit is back. Entries written before "since" was recorded load
// with since 0 (not known).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::alarms {

inline constexpr const char* kTrunkBlocksFile = "/var/lib/quorvel/trunk-blocks.json";

struct TrunkBlock {
  std::string trunk;            // trunk id: the variable is OUTMAXCHANS_<trunk>
  std::string value;            // the limit to put back (may be empty, or backslash and blank)
  std::int64_t due = 0;         // Unix seconds at which the limit goes back: the block's end
  std::string route;            // the route whose alarm blocked the trunk
  std::int64_t routeUntil = 0;  // Unix seconds until which the route is not examined
  std::int64_t since = 0;       // Unix seconds at which the block began; 0: not known

  bool operator==(const TrunkBlock&) const = default;
};

// Pure: the file's JSON text and back. Decoding fails on anything but the form written (an
// object with a "blocks" list of complete entries; "since" may be missing).
std::string encodeTrunkBlocks(const std::vector<TrunkBlock>& blocks);
Result<std::vector<TrunkBlock>> decodeTrunkBlocks(std::string_view text);

// The file. Loading a missing file gives no blocks. A file that cannot be read or parsed is
// logged and renamed aside (to "<path>.broken-<unix seconds>") so that its content is kept
// for the administrator, and gives no blocks. Saving creates the directory (mode 0700) when
// needed and replaces the file durably; a failure is the error side.
std::vector<TrunkBlock> loadTrunkBlocks(const std::string& path, std::int64_t nowUnix);
Status saveTrunkBlocks(const std::string& path, const std::vector<TrunkBlock>& blocks);

}  // namespace quorvel::alarms
