#include <gtest/gtest.h>

#include <sstream>

#include "server/color.h"
#include "server/command_line.h"

namespace quorvel::server {
namespace {

TEST(Color, FormattersWrapTheirValues) {
  struct Case {
    const char* name;
    const Color& color;
    const char* code;
  };
  const Case cases[] = {
      {"Black", Black, "30"}, {"Red", Red, "31"},         {"Green", Green, "32"}, {"Yellow", Yellow, "33"},
      {"Purple", Purple, "34"}, {"Magenta", Magenta, "35"}, {"Teal", Teal, "36"},   {"White", White, "37"},
      {"Fata is Red", Fata, "31"}, {"Warn is Yellow", Warn, "33"}, {"Info is Teal", Info, "36"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color("a", 1, ' ', 2.5), std::string("\33[1;") + c.code + "ma1 2.5\33[0m")
        << c.name << ": values written one after another inside the codes";
    EXPECT_EQ(c.color(""), std::string("\33[1;") + c.code + "m\33[0m") << c.name << ": empty value keeps the codes";
  }
}

TEST(PrintUsage, ByteForByte) {
  std::ostringstream err;
  printUsage(err, "./quorvel-server", "portal.example.test");
  const std::string want =
      "\33[1;37m\nThis program lets you link or unlink your PBX server from your account\non \33[0m"
      "\33[1;33mhttps://portal.example.test portal.\n\n\33[0m"
      "Usage of ./quorvel-server:\n\n"
      "\33[1;32m  --link \33[0m\33[1;36m[LINKKEY]\33[0m\33[1;32m --email \33[0m\33[1;36m[MY.QUORVEL EMAIL ADDRESS]\33[0m \n"
      "  \tLink this server to the corresponding account on portal.example.test\n  \tportal\n\n"
      "\33[1;32m  -unlink\n\33[0m"
      "  \tUnlink this server from its associated account in portal.example.test\n  \tportal\n"
      "\n";
  EXPECT_EQ(err.str(), want);
}

TEST(PrintUsage, WithoutColoursTheSameTextWithoutCodes) {
  std::ostringstream coloured;
  printUsage(coloured, "quorvel-server", "portal.example.test");
  std::string stripped = coloured.str();
  for (std::size_t at; (at = stripped.find("\33[")) != std::string::npos;) stripped.erase(at, stripped.find('m', at) + 1 - at);
  std::ostringstream plain;
  printUsage(plain, "quorvel-server", "portal.example.test", false);
  EXPECT_EQ(plain.str(), stripped);
  EXPECT_EQ(plain.str().find('\33'), std::string::npos);
}

TEST(ColoursWanted, NoColorSetAndNotEmptyTurnsThemOff) {
  EXPECT_TRUE(coloursWanted(nullptr)) << "not set: the default, colours";
  EXPECT_TRUE(coloursWanted("")) << "set but empty counts as not set";
  EXPECT_FALSE(coloursWanted("1"));
  EXPECT_FALSE(coloursWanted("0")) << "any value, even 0";
}

TEST(ChooseRequest, CombinationRules) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::optional<Request> want;
  };
  const Case cases[] = {
      {"nothing given", {}, std::nullopt},
      {"link and email", {"-link", "K", "-email", "a@b"}, Request::kLink},
      {"link without email", {"-link", "K"}, std::nullopt},
      {"link with an empty email", {"-link", "K", "-email", ""}, std::nullopt},
      {"email alone", {"-email", "a@b"}, std::nullopt},
      {"unlink alone", {"-unlink"}, Request::kUnlink},
      {"unlink ignores the email", {"-unlink", "-email", "a@b"}, Request::kUnlink},
      {"unlink with link refused, email or not", {"-unlink", "-link", "K", "-email", "a@b"}, std::nullopt},
      {"unlink with an empty link is an unlink", {"-unlink", "-link="}, Request::kUnlink},
      {"an empty link counts as not given", {"-link=", "-email", "a@b"}, std::nullopt},
      {"unlink=false with link and email is a link", {"-unlink=false", "-link", "K", "-email", "a@b"}, Request::kLink},
  };
  for (const auto& c : cases) {
    auto options = parseOptions(serverOptions(), c.args);
    ASSERT_TRUE(options.has_value()) << c.why;
    EXPECT_EQ(chooseRequest(*options), c.want) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::server
