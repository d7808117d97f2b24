// What a delivery's headers say about dead-lettering.
//
// A queue may be declared so that the broker moves each message it drops (expired, rejected,
// over its length) into another queue, through any exchange the declaring account may write
// to; the message keeps its properties, the publisher's validated user_id among them, and the
// broker adds headers that say where it came from. Only those headers are read off a delivery,
// and only as far as they are text: header values are outside input, so each is cut at
// kHeaderValueMax bytes before anything else sees it, and everything else in the table stays
// unread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct amqp_table_t_;  // librabbitmq's field table

namespace quorvel::amqp {

// At most this many bytes of a header value are kept; a longer one is cut and ends in "...".
inline constexpr std::size_t kHeaderValueMax = 256;

// The headers with which a broker marks a message it dead-lettered.
inline constexpr std::array<std::string_view, 7> kDeadLetterKeys = {
    "x-death",
    "x-first-death-queue",
    "x-first-death-reason",
    "x-first-death-exchange",
    "x-last-death-queue",
    "x-last-death-reason",
    "x-last-death-exchange",
};

// One of kDeadLetterKeys on a delivery: the key, and its value when that is text (a string or
// a byte array), cut at kHeaderValueMax bytes. For "x-death", an array of one table per
// (queue, reason) to which the broker puts the newest in front, it is the "queue" of the last
// entry: the queue the message was first dead-lettered from.
struct DeadLetterHeader {
  std::string key;
  std::optional<std::string> text;  // empty optional: a value of another kind

  bool operator==(const DeadLetterHeader&) const = default;
};
using DeadLetterHeaders = std::vector<DeadLetterHeader>;

// The kDeadLetterKeys entries of a delivery's header table, in table order, each key once (its
// first entry).
DeadLetterHeaders readDeadLetterHeaders(const amqp_table_t_& headers);

// Whether the broker dead-lettered the delivery: nothing when none of the headers is there,
// else the queue it was first dead-lettered from as the headers give it
// (x-first-death-queue, else x-death, else x-last-death-queue; "" when none names one as text).
std::optional<std::string> deadLetterOrigin(const DeadLetterHeaders& headers);

}  // namespace quorvel::amqp
