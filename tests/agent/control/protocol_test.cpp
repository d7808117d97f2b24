/*
 * Checks the control protocol on plain strings, with no connection involved. The tests follow a
 * request from raw chunks that RequestReader gathers into one line, through parseRequest into a
 * ControlRequest, and on to the answer that encodeAnswer writes and decodeAnswer reads back.
 * Requests and answers go through both directions, so a change to one side of the format alone
 * fails here. Refused requests are matched by a fragment of the error text, which leaves the rest
 * of the wording free to change.
 */
#include "agent/control/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

TEST(ParseRequest, TakesEachCommandWithItsArgument) {
  struct Case {
    std::string line;
    ControlRequest want;
  };
  // The values of want are the command, the number, the trunk id and the all flag, in this order.
  // Fields a command does not use stay empty or false, so the comparison also proves that nothing
  // leaked into them.
  const std::vector<Case> cases = {
      {R"({"command":"status"})", {Command::kStatus, "", "", false}},
      {R"({"command":"blocks","extra":[1,2]})", {Command::kBlocks, "", "", false}},  // other keys ignored
      {R"({"command":"check"})", {Command::kCheck, "", "", false}},
      {R"({"command":"outbox"})", {Command::kOutbox, "", "", false}},
      {R"({"command":"test-route","number":"+44 20*#"})", {Command::kTestRoute, "+44 20*#", "", false}},
      {R"({"command":"unblock","trunk":"12"})", {Command::kUnblock, "", "12", false}},
      {R"({"command":"unblock","trunk":"pj_sip-3"})", {Command::kUnblock, "", "pj_sip-3", false}},
      {R"({"command":"unblock","all":true})", {Command::kUnblock, "", "", true}},
      {R"({"command":"unblock","trunk":"7","all":false})", {Command::kUnblock, "", "7", false}},
  };
  for (const Case& c : cases) {
    auto parsed = parseRequest(c.line);
    // The message after << is built on failure alone, so error() is not called on a request that
    // parsed.
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, c.want) << c.line;
    // What the tool sends is what the agent reads.
    std::string sent = encodeRequest(*parsed);
    // The line end belongs to the framing, not to the request, so it is checked and cut off before
    // the text is parsed again.
    ASSERT_EQ(sent.back(), '\n');
    sent.pop_back();
    EXPECT_EQ(parseRequest(sent), *parsed) << sent;
  }
}

TEST(ParseRequest, RefusesWhatIsNoRequest) {
  struct Case {
    std::string line;
    std::string error;  // a part of the error text
  };
  // The \n in the test-route number stands in a raw string, so it is a JSON escape of two
  // characters that becomes a control character once parsed. The lengths 81 and 65 lie one above
  // the limits of 80 and 64.
  const std::vector<Case> cases = {
      {"", "no JSON"},
      {"status", "no JSON"},
      {R"({"command":"status")", "no JSON"},  // cut short
      {R"(["status"])", "no JSON object"},
      {R"("status")", "no JSON object"},
      {R"({})", "names no command"},
      {R"({"command":7})", "names no command"},
      {R"({"command":"reboot"})", "unknown command \"reboot\""},
      {R"({"command":"STATUS"})", "unknown command"},
      {R"({"command":"test-route"})", "needs a number"},
      {R"({"command":"test-route","number":44})", "needs a number"},
      {R"({"command":"test-route","number":""})", "empty"},
      {R"({"command":"test-route","number":")" + std::string(81, '1') + R"("})", "longer than 80"},
      {R"({"command":"test-route","number":"12\n34"})", "control character"},
      {R"({"command":"unblock"})", "either a trunk id or all"},
      {R"({"command":"unblock","trunk":"7","all":true})", "either a trunk id or all"},
      {R"({"command":"unblock","all":false})", "either a trunk id or all"},
      {R"({"command":"unblock","all":"yes"})", "not true or false"},
      {R"({"command":"unblock","trunk":7})", "no text"},
      {R"({"command":"unblock","trunk":""})", "empty"},
      {R"({"command":"unblock","trunk":"7 0"})", "only letters"},  // would reach the CLI command
      {R"({"command":"unblock","trunk":"../7"})", "only letters"},
      {R"({"command":"unblock","trunk":")" + std::string(65, '7') + R"("})", "longer than 64"},
  };
  for (const Case& c : cases) {
    auto parsed = parseRequest(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << c.line << ": " << parsed.error().text;
  }
}

TEST(Answer, CarriesTheResultOrTheError) {
  const Json result = {{"running", true}, {"blocks", 2}};
  const std::string ok = encodeAnswer(result);
  EXPECT_EQ(ok, R"({"ok":true,"result":{"running":true,"blocks":2}})" "\n");
  EXPECT_EQ(decodeAnswer(ok), result);

  const std::string no = encodeAnswer(fail("unknown trunk 9"));
  EXPECT_EQ(no, R"({"ok":false,"error":"unknown trunk 9"})" "\n");
  ASSERT_FALSE(decodeAnswer(no));
  EXPECT_EQ(decodeAnswer(no).error().text, "unknown trunk 9");

  // Invalid UTF-8 from outside (a trunk's name) still makes valid JSON.
  EXPECT_TRUE(decodeAnswer(encodeAnswer(Json("caf\xe9"))));

  // Besides broken JSON this holds a result without ok, an ok of the wrong type and a success
  // without its result; none may pass for an answer.
  for (const char* bad : {"", "garbage", "[]", R"({"result":1})", R"({"ok":"yes"})", R"({"ok":true})"}) {
    EXPECT_FALSE(decodeAnswer(bad)) << bad;
  }
  EXPECT_EQ(decodeAnswer(R"({"ok":false})").error().text, "the agent gave no reason");
}

TEST(RequestReader, EndsAtTheLineEndOrTheEndOfInput) {
  RequestReader split;
  // The split falls inside a key, so the chunks have to be joined before the text means anything.
  EXPECT_EQ(split.add(R"({"comm)"), RequestReader::State::kMore);
  EXPECT_EQ(split.add("and\":\"status\"}\r\nignored after the line"), RequestReader::State::kComplete);
  EXPECT_EQ(split.line(), R"({"command":"status"})") << "\\r\\n ends it as \\n does";
  EXPECT_EQ(split.add("more"), RequestReader::State::kComplete) << "nothing is added after the line";
  EXPECT_EQ(split.line(), R"({"command":"status"})");

  RequestReader unterminated;
  unterminated.add("{}");
  EXPECT_EQ(unterminated.end(), RequestReader::State::kComplete);
  EXPECT_EQ(unterminated.line(), "{}");

  RequestReader nothing;
  EXPECT_EQ(nothing.end(), RequestReader::State::kEmpty);
}

TEST(RequestReader, RefusesMoreThanItsCap) {
  // 4 + 4 bytes fill the cap of 8; the line end is not counted.
  RequestReader exact(8);
  EXPECT_EQ(exact.add("1234"), RequestReader::State::kMore);
  EXPECT_EQ(exact.add("5678\n"), RequestReader::State::kComplete) << "exactly the cap";
  EXPECT_EQ(exact.line(), "12345678");

  RequestReader over(8);
  EXPECT_EQ(over.add("12345"), RequestReader::State::kMore);
  EXPECT_EQ(over.add("6789"), RequestReader::State::kTooLong) << "one byte more, across two reads";
  EXPECT_TRUE(over.line().empty()) << "nothing kept";
  // Too long is final: a later line end or end of input must not turn the refused bytes into a
  // complete request.
  EXPECT_EQ(over.add("\n"), RequestReader::State::kTooLong);
  EXPECT_EQ(over.end(), RequestReader::State::kTooLong);

  RequestReader defaults;
  // No line end is in this input, so the refusal cannot wait for one.
  EXPECT_EQ(defaults.add(std::string(kMaxRequestBytes + 1, 'x')), RequestReader::State::kTooLong);
}

}  // namespace
}  // namespace quorvel::control
