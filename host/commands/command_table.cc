#include "host/commands/command_table.h"

#include <string.h>

#include <algorithm>
#include <iostream>

#include "host/base/options.h"
#include "host/commands/accounts.h"
#include "host/commands/build_info.h"
#include "host/commands/call.h"
#include "host/commands/search.h"
#include "host/commands/serve.h"
#include "host/commands/thumbnails.h"

namespace quarn_host {
namespace {

constexpr char kVersionUsage[] =
    "usage: webapi-host version\n"
    "Prints the version, the commit it was built from and the versions of\n"
    "the libraries it was built with (as --version does).";

CommandDoc VersionDoc() { return {kVersionUsage, {}}; }

int RunVersionCommand(int argc, char** argv) {
  if (argc > 1) {
    const bool help =
        strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    (help ? std::cout : std::cerr) << CommandHelp(VersionDoc());
    return help ? 0 : 2;
  }
  std::cout << VersionText();
  return 0;
}

// Text for roff: backslashes and hyphens as themselves, and no line taken
// for a request.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The usage's first line without "usage: ", and the rest (what the
// command does) joined into one paragraph.
void SplitUsage(const std::string& usage, std::string* synopsis,
                std::string* description) {
  const size_t end = usage.find('\n');
  *synopsis = usage.substr(0, end);
  if (synopsis->rfind("usage: ", 0) == 0) *synopsis = synopsis->substr(7);
  description->clear();
  if (end == std::string::npos) return;
  for (char c : usage.substr(end + 1)) *description += c == '\n' ? ' ' : c;
}

std::string Header(const std::string& name, const std::string& summary) {
  return ".TH " + Upper(Roff(name)) +
         " 1 \"\" \"webapi-host\" \"User Commands\"\n" + ".SH NAME\n" +
         Roff(name) + " \\- " + Roff(summary) + "\n";
}

std::string ProgramPage() {
  std::string page =
      Header("webapi-host", "serve the module's web APIs outside the platform");
  page +=
      ".SH SYNOPSIS\n.B webapi-host\n.I COMMAND\n[\\fIOPTION\\fR]...\n.br\n"
      ".B webapi-host \\-\\-help\n.br\n.B webapi-host \\-\\-version\n";
  page +=
      ".SH DESCRIPTION\n"
      "Loads the module the way the platform's web\\-API host does and "
      "serves its requests: one from the command line, or a local web "
      "server with a page that browses a folder.\n"
      "Each command's options are listed by\n.B webapi-host\n.I COMMAND\n"
      ".B \\-\\-help\nand in its own page.\n";
  page += ".SH COMMANDS\n";
  for (const Command& command : Commands()) {
    page += ".TP\n.B " + Roff(command.name) + "\n" + Roff(command.summary) +
            "; see\n.BR webapi-host-" + Roff(command.name) + " (1).\n";
  }
  page += ".SH SEE ALSO\n";
  std::string see;
  for (const Command& command : Commands()) {
    if (!see.empty()) see += ",\n";
    see += ".BR webapi-host-" + Roff(command.name) + " (1)";
  }
  return page + see + "\n";
}

std::string CommandPage(const Command& command) {
  const CommandDoc doc = command.doc();
  std::string synopsis, description;
  SplitUsage(doc.usage, &synopsis, &description);
  std::string page =
      Header(std::string("webapi-host-") + command.name, command.summary);
  page += ".SH SYNOPSIS\n.nf\n" + Roff(synopsis) + "\n.fi\n";
  page += ".SH DESCRIPTION\n" + Roff(description) + "\n";
  page += ".SH OPTIONS\n";
  for (const quarn::OptionRow& row : doc.rows) {
    page += ".TP\n.B " + Roff(quarn::OptionSynopsis(row)) + "\n" +
            Roff(quarn::OptionMeaning(row)) + "\n";
  }
  page += ".TP\n.B \\-\\-help\nthis help, on standard output\n";
  page += ".SH SEE ALSO\n.BR webapi-host (1)\n";
  return page;
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"call", "run one request through the module and print what it did",
       RunCallCommand, kCallNotRun, CallDoc},
      {"serve",
       "serve the module on a local web server over a folder, with a page",
       RunServeCommand, kServeNotStarted, ServeDoc},
      {"thumbnails",
       "fill the thumbnail cache for every picture beneath a folder",
       RunThumbnailsCommand, kThumbnailsNotRun, ThumbnailsDoc},
      {"index", "build or refresh the search index of the root",
       RunIndexCommand, kSearchUsage, IndexDoc},
      {"search", "print the hits of one query, one path a line",
       RunSearchCommand, kSearchUsage, SearchDoc},
      {"accounts", "make the system accounts serve runs its processes as",
       RunAccountsCommand, 2, AccountsDoc},
      {"version", "print the version, the commit and the libraries' versions",
       RunVersionCommand, 2, VersionDoc},
  };
  return commands;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : Commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string ProgramHelp() {
  std::string help =
      "usage: webapi-host COMMAND [OPTION]...\n"
      "Serves the module's web APIs outside the platform.\n\ncommands:\n";
  size_t width = 0;
  for (const Command& command : Commands()) {
    width = std::max(width, strlen(command.name));
  }
  for (const Command& command : Commands()) {
    help += "  " + std::string(command.name) +
            std::string(width + 2 - strlen(command.name), ' ') +
            command.summary + "\n";
  }
  help +=
      "\n'webapi-host COMMAND --help' lists a command's options;\n"
      "'webapi-host --version' prints the version.\n";
  return help;
}

std::string VersionText() {
  std::string text = std::string("webapi-host ") + kBuildVersion + "\n" +
                     "commit " + kBuildCommit + "\nbuilt with:\n";
  for (size_t i = 0; i < kBuildLibraryCount; ++i) {
    text += std::string("  ") + kBuildLibraries[i].name + " " +
            kBuildLibraries[i].version + "\n";
  }
  return text;
}

std::vector<std::string> ManPageNames() {
  std::vector<std::string> names = {"webapi-host"};
  for (const Command& command : Commands()) {
    names.push_back(std::string("webapi-host-") + command.name);
  }
  return names;
}

bool ManPage(const std::string& name, std::string* page) {
  if (name == "webapi-host") {
    *page = ProgramPage();
    return true;
  }
  const std::string prefix = "webapi-host-";
  if (name.rfind(prefix, 0) != 0) return false;
  const Command* command = FindCommand(name.substr(prefix.size()));
  if (command == nullptr) return false;
  *page = CommandPage(*command);
  return true;
}

}  // namespace quarn_host
