// The writer of the alert configuration, fed documents built from arbitrary bytes (texts from
// the database, the mount table or a request that need not be UTF-8). Properties: writing
// never fails, the text written is one JSON object that reads back, every number and switch
// comes back unchanged, and every text that was valid UTF-8 comes back byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/alert_config_json.h"
#include "fuzz/check.h"

namespace {

using namespace quorvel::alarms;

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text) {
  // Walks one sequence per pass: the lead byte gives the length and its payload bits, then each
  // continuation byte adds six bits to `cp`. Empty text is valid.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only encode values below 0x80 (C1 BF would be
    // 0x7F), so two-byte forms need no overlong check further down.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      // Reached by a stray continuation byte (80 to BF), by C0 or C1, and by F5 to FF.
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this must come before the loop, which
    // reads up to `text[i + length - 1]`.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // For E2 82 AC, `cp` goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, an overlong form, and F4
    // 90 80 80 to 0x110000, past the last code point.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// Texts must come back when they were valid UTF-8; others were replaced, so only their
// presence is checked.
void checkText(const std::string& written, const std::string& read) {
  if (validUtf8(written)) FUZZ_CHECK(read == written);
}

// An absent list and a present but empty one are different results, and the harness later checks
// that the difference survives the round trip. `make` runs once per item, in order, since each
// call takes more bytes from `in`.
template <typename T, typename Make>
List<T> makeList(FuzzedDataProvider& in, Make make) {
  if (!in.ConsumeBool()) return std::nullopt;
  std::vector<T> items(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (T& item : items) item = make();
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // When the bytes run out, the provider keeps answering with false, empty texts and the lowest
  // integer, so even empty input builds a complete configuration, with its lists absent.
  FuzzedDataProvider in(data, size);
  AlertConfig config;
  config.Email = in.ConsumeRandomLengthString(64);
  config.Partitions = makeList<PartitionItem>(in, [&] {
    // Braced initialisation evaluates left to right, so the same input always yields the same
    // item.
    return PartitionItem{in.ConsumeRandomLengthString(32), in.ConsumeIntegral<std::int64_t>()};
  });
  config.Processes = makeList<ProcessItem>(in, [&] { return ProcessItem{in.ConsumeRandomLengthString(32), in.ConsumeBool()}; });
  config.Routes = makeList<RouteItem>(in, [&] {
    RouteItem item;
    item.Route = in.ConsumeRandomLengthString(32);
    item.Open_threshold = in.ConsumeIntegral<std::int64_t>();
    item.Closed_threshold = in.ConsumeIntegral<std::int64_t>();
    item.Last_minutes = in.ConsumeIntegral<std::int64_t>();
    item.Block = in.ConsumeIntegral<std::int64_t>();
    item.Enabled = in.ConsumeBool();
    return item;
  });
  config.OpenHours = makeList<OpenItem>(in, [&] {
    return OpenItem{in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>(),
                    in.ConsumeIntegral<std::int64_t>()};
  });
  config.Backup = BackupItem{in.ConsumeBool(), in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>(),
                             in.ConsumeRandomLengthString(64)};
  config.WebLogin = in.ConsumeBool();

  auto written = encodeAlertConfig(config);
  FUZZ_CHECK(written.has_value());
  auto read = decodeAlertConfig(*written);
  FUZZ_CHECK(read.has_value());

  checkText(config.Email, read->Email);
  // Presence is compared before the blocks below, which test only `config` and then dereference
  // the list in `read`.
  FUZZ_CHECK(config.Partitions.has_value() == read->Partitions.has_value());
  FUZZ_CHECK(config.Processes.has_value() == read->Processes.has_value());
  FUZZ_CHECK(config.Routes.has_value() == read->Routes.has_value());
  // These items hold only integers, so the lists can be compared whole, presence included.
  FUZZ_CHECK(config.OpenHours == read->OpenHours);
  if (config.Partitions) {
    FUZZ_CHECK(config.Partitions->size() == read->Partitions->size());
    for (std::size_t i = 0; i < config.Partitions->size(); ++i) {
      checkText((*config.Partitions)[i].Mount, (*read->Partitions)[i].Mount);
      FUZZ_CHECK((*config.Partitions)[i].Alarm_threshold == (*read->Partitions)[i].Alarm_threshold);
    }
  }
  if (config.Processes) {
    FUZZ_CHECK(config.Processes->size() == read->Processes->size());
    for (std::size_t i = 0; i < config.Processes->size(); ++i) {
      checkText((*config.Processes)[i].Process, (*read->Processes)[i].Process);
      FUZZ_CHECK((*config.Processes)[i].Enabled == (*read->Processes)[i].Enabled);
    }
  }
  if (config.Routes) {
    FUZZ_CHECK(config.Routes->size() == read->Routes->size());
    for (std::size_t i = 0; i < config.Routes->size(); ++i) {
      RouteItem expected = (*config.Routes)[i];
      const RouteItem& got = (*read->Routes)[i];
      checkText(expected.Route, got.Route);
      // With the text taken over from `got`, the whole-item comparison covers the remaining fields
      // even when the route was not valid UTF-8.
      expected.Route = got.Route;
      FUZZ_CHECK(expected == got);
    }
  }
  checkText(config.Backup.Components, read->Backup.Components);
  FUZZ_CHECK(config.Backup.Enabled == read->Backup.Enabled && config.Backup.DayOfWeek == read->Backup.DayOfWeek &&
             config.Backup.MinuteOfDay == read->Backup.MinuteOfDay);
  FUZZ_CHECK(config.WebLogin == read->WebLogin);
  return 0;
}
