// The tool's entry: options through the shared parser with the tool's own usage printer, the
// three combination rules in their fixed order, then one request. Every way out returns its
// exit status here, so main() ends the process in one place.
#include "server/command_line.h"

#include <string>

#include "server/color.h"
#include "server/registration.h"

namespace quorvel::server {

const OptionTable& serverOptions() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. chooseRequest and runServer look options up by these names.
  static const OptionTable table = {
      {"link", OptionKind::kText, "Link key issued by the portal", {}},
      {"email", OptionKind::kText, "E-mail address of the portal account", {}},
      {"unlink", OptionKind::kSwitch, "Unlink this server from its portal account", {}},
  };
  return table;
}

void printUsage(std::ostream& err, std::string_view program, std::string_view portalHost, bool colour) {
  // Both branches write the values the same way, so the coloured and the plain usage differ in the
  // codes alone.
  const auto paint = [colour](const Color& color, const auto&... values) {
    return colour ? color(values...) : Color::plain(values...);
  };
  err << paint(White, "\nThis program lets you link or unlink your PBX server from your account\non ")
      << paint(Yellow, "https://", portalHost, " portal.\n\n")
      << "Usage of " << program << ":\n\n"
      << paint(Green, "  --link ") << paint(Info, "[LINKKEY]") << paint(Green, " --email ")
      << paint(Info, "[MY.QUORVEL EMAIL ADDRESS]") << " " << "\n"
      << "  \tLink this server to the corresponding account on " << portalHost << "\n  \tportal\n\n"
      << paint(Green, "  -unlink\n")
      << "  \tUnlink this server from its associated account in " << portalHost << "\n  \tportal\n"
      << "\n";
  err.flush();
}

std::optional<Request> chooseRequest(const ParsedOptions& options) {
  const bool link = !options.text("link").empty();
  const bool email = !options.text("email").empty();
  const bool unlink = options.isSet("unlink");
  // From here on, a link key implies an e-mail address, which linkServer takes without checking
  // again.
  if (link && !email) return std::nullopt;
  if (unlink && link) return std::nullopt;
  // An e-mail address alone passes the first two rules and is refused by this one.
  if (!unlink && !link) return std::nullopt;
  // Exactly one of link and unlink is true by now, so testing one settles the request.
  return unlink ? Request::kUnlink : Request::kLink;
}

int runServer(int argc, const char* const* argv, const ServerConfig& config, const Console& console) {
  // The parser and the refused combination below share this printer, so both give the same text.
  auto usage = [&config, &console](std::ostream& err, std::string_view program) {
    printUsage(err, program, config.portalHost, console.colour);
  };
  auto options = parseCommandLine(serverOptions(), argc, argv, console.err, usage);
  // The parser was handed the error stream and the usage printer, so only its status is passed on
  // here.
  if (!options) return options.error().status;

  auto request = chooseRequest(*options);
  if (!request) {
    // A caller may start a program with no arguments at all; the name is then empty rather than
    // read from a null pointer.
    usage(console.err, argc > 0 && argv[0] != nullptr ? argv[0] : "");
    return 1;
  }
  if (*request == Request::kUnlink) return unlinkServer(config, console);
  return linkServer(config, console, options->text("link"), options->text("email"));
}

}  // namespace quorvel::server
