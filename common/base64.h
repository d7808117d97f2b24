// Base64 of the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding, as
// requests carry their encoded arguments and the link tool sends its signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// No line breaks.
std::string base64Encode(std::string_view bytes);

// Strict decoding: the length is a multiple of 4, every character is in the alphabet, and "="
// appears only as one or two final characters. White space anywhere is bad Base64. Unused
// bits of the last character are not checked.
std::optional<std::string> decodeBase64(std::string_view text);

// Lenient decoding: the bytes of the whole 4-character groups before the first group that is
// not strict Base64 (all of them for valid text). A final group with "=" padding counts.
std::string decodeBase64Prefix(std::string_view text);

}  // namespace quorvel
