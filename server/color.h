// Colour formatters of the link tool's terminal output. A formatter is made from a template
// holding one "%s": it writes its values as text one after another and returns the template
// with that text in place of the "%s". The codes are written, terminal or not, unless the
// environment sets NO_COLOR (coloursWanted).
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::server {

class Color {
 public:
  // `format` must hold "%s" exactly once.
  constexpr explicit Color(std::string_view format)
      : before_(format.substr(0, format.find("%s"))), after_(format.substr(format.find("%s") + 2)) {}

  template <typename... Values>
  std::string operator()(const Values&... values) const {
    std::ostringstream text;
    (text << ... << values);
    std::string out(before_);
    out += text.str();
    out += after_;
    return out;
  }

  // The same values without the codes: what any formatter writes when colours are off.
  template <typename... Values>
  static std::string plain(const Values&... values) {
    std::ostringstream text;
    (text << ... << values);
    return text.str();
  }

 private:
  std::string_view before_;
  std::string_view after_;
};

// Bold in one foreground colour, then back to normal.
inline constexpr Color Black{"\33[1;30m%s\33[0m"};
inline constexpr Color Red{"\33[1;31m%s\33[0m"};
inline constexpr Color Green{"\33[1;32m%s\33[0m"};
inline constexpr Color Yellow{"\33[1;33m%s\33[0m"};
inline constexpr Color Purple{"\33[1;34m%s\33[0m"};
inline constexpr Color Magenta{"\33[1;35m%s\33[0m"};
inline constexpr Color Teal{"\33[1;36m%s\33[0m"};
inline constexpr Color White{"\33[1;37m%s\33[0m"};

// The same formatters under the names of what they mark.
inline constexpr const Color& Fata = Red;
inline constexpr const Color& Warn = Yellow;
inline constexpr const Color& Info = Teal;

// Whether colour codes are written, given the value of NO_COLOR (nullptr when it is not set):
// any non-empty value turns them off, as the NO_COLOR convention has it.
inline bool coloursWanted(const char* noColor) { return noColor == nullptr || *noColor == '\0'; }

}  // namespace quorvel::server
