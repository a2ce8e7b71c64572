// velora-probe: one measurement from the command line, its result as JSON on standard
// output. Every command shares the parsing, the help, the exit statuses and the name
// look-up here, so that they behave alike.
#include <cstdio>
#include <exception>

#include "base/buildinfo.h"
#include "base/json.h"
#include "base/log.h"
#include "base/suggest.h"
#include "base/text.h"
#include "commands.h"
#include "netinfo/netinfo.h"
#include "netinfo/resolve.h"
#include "probe/icmp.h"
#include "scheduler/anchors.h"

namespace velora::probetool {
namespace {

// Turns the command line into a call of one registered command and provides the output helpers and
// look-up the commands share. main() takes out --verbose, answers help and version requests and
// finds the command in the table; runCommand() then sorts the remaining arguments into words and
// flags by the command's own description and calls its run function. Errors found on either level
// print a JSON object on standard output and an explanation on standard error, so a script can
// read the result in both cases.
constexpr const char* kTopUsage =
    "usage: velora-probe [--verbose] COMMAND [ARGS]\n"
    "run \"velora-probe --help\" for the list of commands\n";

constexpr const char* kExitStatus =
    "exit status: 0 the measurement succeeded; 1 what was measured failed (refused,\n"
    "unreachable, timed out, not found, a bad verdict), with \"error\" in the JSON and the\n"
    "reason on standard error; 2 the command line was wrong.\n";

// Shared by the help text and by usageError(). The space is added only when there are words, so a
// command without arguments leaves none at the end of the line.
std::string usageLine(const std::string& name, const Command& c) {
  return "velora-probe " + name + (c.words.empty() ? "" : " " + c.words);
}

std::string topHelp() {
  std::string out =
      "velora-probe runs one of Velora Monitor's measurements the way the agent makes it\n"
      "and prints the result as JSON on standard output, one object per line. Nothing is\n"
      "stored.\n\n"
      "usage: velora-probe [--verbose] COMMAND [ARGS]\n"
      "       velora-probe help COMMAND   (or COMMAND --help): its arguments and output\n\n"
      "commands:\n";
  // The table is a std::map, so commands are listed in alphabetical order, whatever order they
  // were registered in.
  for (const auto& [name, c] : commands()) {
    std::string head = name;
    for (const auto& w : c.needs) head += " " + w;
    out += "  " + head;
    // Pads the name column to 20 characters: "ping HOST" has 9 and gets 11 spaces. A name of 20 or
    // more still gets two spaces, and the test keeps the unsigned subtraction from wrapping.
    out += head.size() < 20 ? std::string(20 - head.size(), ' ') : std::string("  ");
    out += c.summary + "\n";
  }
  out +=
      "\nHOST is an IP address or a name; a name is looked up as the agent looks it up (the\n"
      "system resolver, the family the internet is measured over first) and the address\n"
      "used is printed as \"address\".\n"
      "--verbose writes the agent's log lines (such as the path verdict) to standard error;\n"
      "without it they go nowhere.\n\n";
  out += kExitStatus;
  return out;
}

// Builds the whole text from the command's registration, so a flag added there shows up here
// without further work. The options and details sections are left out when empty.
std::string commandHelp(const std::string& name, const Command& c) {
  std::string out = "usage: " + usageLine(name, c) + "\n\n" + c.summary + "\n";
  if (!c.flags.empty()) {
    out += "\noptions:\n";
    for (const auto& f : c.flags) {
      std::string head = f.name + (f.value.empty() ? "" : " " + f.value);
      out += "  " + head;
      out += head.size() < 20 ? std::string(20 - head.size(), ' ') : std::string("  ");
      out += f.help + "\n";
    }
  }
  if (!c.details.empty()) out += "\n" + c.details + "\n";
  out += "\n";
  out += kExitStatus;
  return out;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& [name, c] : commands()) names.push_back(name);
  // "help" is handled in main() and has no entry in the table, so it is added by hand to be
  // offered as a suggestion.
  names.push_back("help");
  return names;
}

// A word that is not a command: says so, names the nearest one, returns kUsage.
int unknownCommand(const std::string& word) {
  // The word comes straight from the command line and may hold bytes that are not UTF-8, so it is
  // cleaned before it goes into the JSON and the message.
  std::string why = "unknown command \"" + validUtf8(word, 64) + "\"";
  if (auto near = nearestWord(word, commandNames()); !near.empty())
    why += " — did you mean \"" + near + "\"?";
  printJSON({{"error", why}});
  std::fprintf(stderr, "velora-probe: %s\n%s", why.c_str(), kTopUsage);
  return kUsage;
}

// For a flag in the place of the command. There is no command whose usage could be shown, so the
// general usage is printed and usageError() is not used.
int unknownTopFlag(const std::string& flag) {
  std::string why = "unknown flag \"" + validUtf8(flag, 64) + "\"";
  if (auto near = nearestWord(flag, {"--help", "--verbose", "--version"}); !near.empty())
    why += " — did you mean \"" + near + "\"?";
  printJSON({{"error", why}});
  std::fprintf(stderr, "velora-probe: %s\n%s", why.c_str(), kTopUsage);
  return kUsage;
}

bool isHelp(const std::string& a) {
  return a == "--help" || a == "-h" || a == "-help";
}

// Parses a command's arguments against its flags and runs it.
int runCommand(const std::string& name, const Command& c, const std::vector<std::string>& argv) {
  Args args;
  bool optionsEnd = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" counts as a word. Anything else with a leading dash is read as a flag, even "-5",
    // unless it follows "--" or is taken as the value of the flag before it.
    if (optionsEnd || a == "-" || !a.starts_with("-")) {
      args.words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // Help ends the parsing at once, before missing words are noticed, so "tcp --help" works
    // without a host. An unknown flag ahead of it is still reported first.
    if (isHelp(a)) {
      std::fputs(commandHelp(name, c).c_str(), stdout);
      return kSucceeded;
    }
    std::string flag = a, value;
    bool inlineValue = false;
    // Splits at the first "=", so "--ca=a=b" gives the flag "--ca" the value "a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      flag = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // Points into c.flags, which does not change while the command runs. The names are collected
    // in the same pass for the suggestion.
    const Flag* known = nullptr;
    std::vector<std::string> names;
    for (const auto& f : c.flags) {
      names.push_back(f.name);
      if (f.name == flag) known = &f;
    }
    if (!known) {
      std::string why = "unknown flag \"" + validUtf8(flag, 64) + "\"";
      if (auto near = nearestWord(flag, names); !near.empty())
        why += " — did you mean \"" + near + "\"?";
      return usageError(name, why);
    }
    // An empty value name in the registration marks a switch. "--quick=1" is refused, and a plain
    // "--quick" is stored with an empty value, which has() still finds.
    if (known->value.empty()) {
      if (inlineValue) return usageError(name, flag + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= argv.size())
        return usageError(name, flag + " needs a value (" + known->value + ")");
      // Takes the next argument whatever it looks like and moves i past it, so it is not parsed a
      // second time.
      value = argv[++i];
    }
    // A repeated flag overwrites the earlier one: "--ttl 3 --ttl 5" gives 5.
    args.flags[flag] = value;
  }
  // The number of words present is also the index of the first one missing: tcp with only a host
  // has one word, and needs[1] is "PORT". Past this check and the next, a command can index words
  // up to the size of its needs.
  if (args.words.size() < c.needs.size())
    return usageError(name, c.needs[args.words.size()] + " is missing");
  if (args.words.size() > c.needs.size())
    return usageError(name,
                      "unexpected argument \"" + validUtf8(args.words[c.needs.size()], 64) + "\"");
  // Keeps the promise of JSON output when a command throws: the exception text becomes the "error"
  // of an otherwise empty object, with kFailed as the status.
  try {
    return c.run(args);
  } catch (const std::exception& e) {
    return failed(name, nlohmann::json::object(), std::string("internal error: ") + e.what());
  }
}

}  // namespace

std::map<std::string, Command>& commands() {
  // A local static is built on first use. The Register objects live in different source files,
  // whose start-up order is not fixed, so a plain global could be used before it was constructed.
  static std::map<std::string, Command> table;
  return table;
}

Result<int> intFlag(const Args& a, const std::string& flag, int fallback, int lo, int hi) {
  // The fallback is returned without a range check, which lets a caller choose one outside lo to
  // hi to recognise an absent option.
  if (!a.has(flag)) return fallback;
  auto v = intArg(a.value(flag), lo, hi);
  if (!v)
    return Error(flag + " takes a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", not \"" + validUtf8(a.value(flag), 64) + "\"");
  return *v;
}

void printJSON(const nlohmann::json& j) {
  std::printf("%s\n", dumpJSON(j).c_str());
  // Sends each line out at once even when standard output is a pipe, so a reader sees results as
  // they are made and ahead of the message on standard error that follows a failure.
  std::fflush(stdout);
}

int usageError(const std::string& name, const std::string& why) {
  printJSON({{"error", why}});
  // at() throws for an unknown name, so callers must pass the name their command is registered
  // under.
  const auto& c = commands().at(name);
  std::fprintf(stderr, "velora-probe %s: %s\nusage: %s\nrun \"velora-probe help %s\" for more\n",
               name.c_str(), why.c_str(), usageLine(name, c).c_str(), name.c_str());
  return kUsage;
}

int failed(const std::string& name, nlohmann::json j, const std::string& why) {
  std::string text = validUtf8(why);
  // Setting a key on an array or a string would throw, so anything that is not an object is
  // replaced by an empty one. The caller's object is untouched because j is passed by value.
  if (!j.is_object()) j = nlohmann::json::object();
  j["error"] = text;
  printJSON(j);
  std::fprintf(stderr, "velora-probe %s: %s\n", name.c_str(), text.c_str());
  return kFailed;
}

Result<IPAddr> resolveHost(const std::string& host) {
  // An address literal returns here and never reaches the system resolver.
  if (auto ip = probe::ParseAddr(host)) return *ip;
  const std::string shown = validUtf8(host, 253);
  if (host.empty()) return Error("the host is empty");
  auto addrs = netinfo::resolveHost(host);
  if (!addrs) return Error("cannot look up " + shown + ": " + validUtf8(addrs.error().text()));
  // Picks from the resolver's list with the measured family as the preference. The pick is text,
  // so it is parsed again, and one that does not parse is reported as the name having no address.
  auto picked = scheduler::pickIP(*addrs, netinfo::InternetFamily());
  auto ip = IPAddr::parse(picked);
  if (!ip) return Error(shown + " has no address");
  return *ip;
}

}  // namespace velora::probetool

int main(int argc, char** argv) {
  using namespace velora::probetool;
  std::vector<std::string> args;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // The "--" itself is passed on with all that follows: runCommand() needs it to stop looking
      // for flags, and a "--verbose" behind it stays an ordinary word.
      args.insert(args.end(), argv + i, argv + argc);
      break;
    }
    // Recognised both before and after the command name, and removed, so that no command has to
    // list it among its flags.
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    args.push_back(std::move(a));
  }
  // The probes log what the agent would log ("path: internet leaves via …"); on the
  // command line that is noise among the results unless asked for.
  if (!verbose) velora::log::setSinks({});

  if (args.empty()) {
    printJSON({{"error", "a command is needed"}});
    // The help goes to standard error here because nothing was asked for; standard output carries
    // only the JSON error.
    std::fprintf(stderr, "velora-probe: a command is needed\n\n%s", topHelp().c_str());
    return kUsage;
  }
  const std::string& first = args[0];
  if (isHelp(first) || first == "help") {
    // "help ping" shows that command's help. "help" alone, "help help" and "--help ping" all go on
    // to the general help below.
    if (first == "help" && args.size() > 1 && args[1] != "help") {
      auto it = commands().find(args[1]);
      if (it == commands().end()) return unknownCommand(args[1]);
      std::fputs(commandHelp(it->first, it->second).c_str(), stdout);
      return kSucceeded;
    }
    std::fputs(topHelp().c_str(), stdout);
    return kSucceeded;
  }
  if (first == "--version") {
    std::printf("velora-probe %s\n", velora::kVersion);
    return kSucceeded;
  }
  if (first.starts_with("-")) return unknownTopFlag(first);
  auto it = commands().find(first);
  if (it == commands().end()) return unknownCommand(first);
  // The command's own name is left out, so its first word becomes words[0].
  return runCommand(it->first, it->second, std::vector<std::string>(args.begin() + 1, args.end()));
}
