// A few entries of about 100 bytes each; the file is rewritten whole through writeFileDurably
// (temporary file, fsync, rename, fsync of the directory) at each block and each restoration,
// so a crash at any moment leaves either the old list or the new one.
#include "agent/alarms/trunk_blocks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/core/json_field.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel::alarms {
namespace {

using Json = nlohmann::ordered_json;
using core::jsonField;

}  // namespace

// Entries keep the order given and ordered_json keeps the keys as inserted, so equal lists give
// equal bytes. An empty list becomes {"blocks":[]} and not an empty text, which decodeTrunkBlocks
// would refuse.
std::string encodeTrunkBlocks(const std::vector<TrunkBlock>& blocks) {
  Json list = Json::array();
  for (const TrunkBlock& b : blocks) {
    Json entry;
    entry["trunk"] = b.trunk;
    entry["value"] = b.value;
    entry["due"] = b.due;
    entry["route"] = b.route;
    entry["route_until"] = b.routeUntil;
    entry["since"] = b.since;
    list.push_back(std::move(entry));
  }
  Json doc;
  doc["blocks"] = std::move(list);
  // An indent of -1 keeps the document on one line. With the replace handler, bytes that are not
  // valid UTF-8 go out as U+FFFD; the default handler would throw instead.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// All or nothing: one bad entry fails the whole text, so a caller never gets a shortened list in
// which a trunk's old limit is silently lost.
Result<std::vector<TrunkBlock>> decodeTrunkBlocks(std::string_view text) {
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  const Json* list = jsonField(doc, "blocks");
  if (list == nullptr || !list->is_array()) return fail("no list of blocks");
  std::vector<TrunkBlock> blocks;
  for (const Json& entry : *list) {
    if (!entry.is_object()) return fail("a block that is not an object");
    auto textOf = [&](const char* key, std::string& out) {
      const Json* value = jsonField(entry, key);
      if (value == nullptr || !value->is_string()) return false;
      out = value->get<std::string>();
      return true;
    };
    auto intOf = [&](const char* key, std::int64_t& out) {
      const Json* value = jsonField(entry, key);
      if (value == nullptr || !value->is_number_integer()) return false;
      out = value->get<std::int64_t>();
      return true;
    };
    TrunkBlock b;
    // A missing since keeps the member's 0, but one that is present and not an integer fails the
    // entry like the other fields.
    if (!textOf("trunk", b.trunk) || !textOf("value", b.value) || !intOf("due", b.due) ||
        !textOf("route", b.route) || !intOf("route_until", b.routeUntil) ||
        (jsonField(entry, "since") != nullptr && !intOf("since", b.since))) {
      return fail("an incomplete block");
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<TrunkBlock> loadTrunkBlocks(const std::string& path, std::int64_t nowUnix) {
  std::error_code ec;
  // Only a clear answer that the path does not exist returns quietly. When the check itself fails,
  // ec is set and the read below is still tried, so that its error gets logged.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto text = readWholeFile(path);
  auto blocks = text ? decodeTrunkBlocks(*text) : tl::unexpected(text.error());
  if (blocks) return std::move(*blocks);

  const std::string aside = path + ".broken-" + std::to_string(nowUnix);
  log::line("[!] Trunk blocks unreadable: " + blocks.error().text + "; kept as " + aside);
  // A failed rename is only logged; the caller gets an empty list either way.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    log::line("[!] Trunk blocks: cannot rename " + path + ": " + std::strerror(errno));
  }
  return {};
}

Status saveTrunkBlocks(const std::string& path, const std::vector<TrunkBlock>& blocks) {
  // The directory has to exist before writeFileDurably can put its temporary file there.
  if (Status made = createPrivateDirectory(std::filesystem::path(path).parent_path().string()); !made) return made;
  return writeFileDurably(path, encodeTrunkBlocks(blocks), 0600);
}

}  // namespace quorvel::alarms
