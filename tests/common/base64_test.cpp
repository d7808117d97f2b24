/*
 * Checks base64 encoding and two ways of decoding: decodeBase64 accepts a text as a whole or gives
 * nullopt, while decodeBase64Prefix keeps what was decoded before the first fault. Both decoders
 * work in groups of four characters, and the tables place faults at different points of a group to
 * show where each one stops.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

TEST(Base64Encode, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* want;
  };
  // RFC 4648 section 10, plus bytes that use "+" and "/".
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.want) << "input " << c.bytes;
  // 300 bytes become 400 characters, well past the 76 columns at which MIME encoders break lines.
  EXPECT_EQ(base64Encode(std::string(300, 'x')).find('\n'), std::string::npos) << "no line breaks";
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  struct Case {
    const char* why;
    std::string text;
    // In "QR==" the two letters stand for 010000 010001. The first eight bits are 01000001, the
    // letter A, and the four left over are ignored although they are not zero. Expected bytes that
    // include zeros are built with a length, since a plain literal would end at the first one.
    std::optional<std::string> want;
  } cases[] = {
      {"two pads", "QQ==", "A"},
      {"one pad", "QUI=", "AB"},
      {"no pad", "QUJD", "ABC"},
      {"all of the alphabet's extra characters", "+/+/", std::string("\xfb\xff\xbf", 3)},
      {"zero bytes are data", "AAA=", std::string("\0\0", 2)},
      {"unused bits are not checked", "QR==", "A"},
      {"padding left out", "QQ", std::nullopt},
      {"three pads", "Q===", std::nullopt},
      {"pad in the middle", "QQ==QQ==", std::nullopt},
      {"pad before data", "QQ=A", std::nullopt},
      {"URL alphabet", "-_8=", std::nullopt},
      {"a blank", "QU I", std::nullopt},
      {"a line end", "QUJD\n", std::nullopt},
      {"only pads", "====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.want) << c.why;
}

TEST(DecodeBase64Prefix, KeepsTheWholeGroupsBeforeTheFirstFault) {
  struct Case {
    const char* why;
    std::string text;
    // A group with a fault is dropped as a whole: "aHR0cDov!2g=" has two good groups of three
    // bytes, so the result is "http:/". An empty result can therefore mean empty input or a fault
    // in the first group.
    std::string want;
  } cases[] = {
      {"valid text whole", "aHR0cDovL2g=", "http://h"},
      {"bad character in the third group", "aHR0cDov!2g=", "http:/"},
      {"a trailing partial group", "aHR0cDo", "htt"},
      {"a line end after valid text", "aHR0\n", "htt"},
      {"nothing valid", "!!!!aHR0", ""},
      {"padding ends the text", "QQ==aHR0", "A"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64Prefix(c.text), c.want) << c.why;
}

}  // namespace
}  // namespace quorvel
