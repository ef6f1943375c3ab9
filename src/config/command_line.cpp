#include "config/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>

#include "base/secrets.h"
#include "config/options_table.h"
#include "config/startup_checks.h"
#include "config/value_grammar.h"

namespace velmor::config {

namespace {

constexpr const char* DESCRIPTION =
    "Velmor: a multi-threaded in-memory key-value server speaking RESP2 and RESP3";

std::string upper_id(std::string_view name) {
  std::string id = options::id_of(name);
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return id;
}

// Why the configuration file's reader refuses the option's value given on
// the command line, or nothing: the two read a value by one rule. What it
// takes is stored in its form (a word of a list in lower case, "no" for the
// full-sync guard as "off"). A value the start's own checks refuse is left to
// them, so that it is refused by the text a file's value gets.
std::optional<std::string> read_as_the_file_reads(const options::OptionDef& def, std::string text,
                                                  Config& config) {
  if (!def.has_directive) return std::nullopt;
  if (def.kind == options::Kind::host_port) {
    // Each occurrence is one line's worth; the list stays as given.
    const std::vector<std::string>& words = *config.replicaof;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
      Config scratch;
      DirectiveResult r =
          scratch.apply_directive(def.name, {words[i], words[i + 1]}, {}, DirectiveReach::option_set_only);
      if (r.is_refused()) return r.text;
    }
    return std::nullopt;
  }
  // The file writes the slow log's off as -1; the help shows it as all ones.
  if (def.kind == options::Kind::threshold && config.slowlog_log_slower_than == UINT64_MAX) text = "-1";
  DirectiveResult r = config.apply_directive(def.name, {text}, {}, DirectiveReach::option_set_only);
  if (!r.is_refused()) return std::nullopt;
  Config alone;
  options::store_value(def, alone, text);
  if (startup_checks::check_options(alone).fatal) return std::nullopt;
  return r.text;
}

// The older name of --replica-priority: an option of the parser, though no
// row of the option table.
constexpr std::string_view SLAVE_PRIORITY = "slave-priority";

// The option an argument names ("--port 1", "--port=1", "-h"), without its
// dashes and value; empty for a word that names none.
std::string_view option_named(std::string_view arg) {
  if (arg == "-h") return "help";
  if (arg == "-V") return "version";
  if (arg.size() < 3 || arg.rfind("--", 0) != 0) return {};
  return arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
}

bool known_option(std::string_view name) {
  return name == "help" || name == "version" || name == SLAVE_PRIORITY || options::find(name) != nullptr;
}

// An argument that holds a secret's value, or may hold part of one.
struct Hidden {
  std::string shown;   // "(hidden)", or "--requirepass=(hidden)"
  std::string option;  // the secret option it belongs to: "--requirepass"
};

// Each argument as a refusal may show it. A secret's value, and every word
// after it up to the next option the parser knows (the rest of a password
// with a blank, left unquoted), is shown as the marker, "--requirepass=pw"
// as "--requirepass=(hidden)"; any other argument (nothing here) as it is.
// A secret's name starts such a run even where it is no option here
// (--primaryauth).
std::vector<std::optional<Hidden>> hidden_forms(const std::vector<std::string>& args) {
  std::vector<std::optional<Hidden>> out(args.size());
  std::string secret;  // the secret option whose words run now, or empty
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = option_named(args[i]);
    if (!name.empty() && (known_option(name) || base::is_secret_setting(name))) {
      secret = base::is_secret_setting(name) ? "--" + std::string(name) : std::string();
      if (!secret.empty() && args[i].find('=') != std::string::npos) {
        out[i] = Hidden{secret + "=" + std::string(base::HIDDEN), secret};
      }
      continue;
    }
    if (!secret.empty()) out[i] = Hidden{std::string(base::HIDDEN), secret};
  }
  return out;
}

// The words CLI11 did not expect, each hidden where it is, or may be part
// of, a secret's value.
std::vector<std::string> shown_extras(const std::vector<std::string>& args, std::vector<std::string> extras) {
  const std::vector<std::optional<Hidden>> hidden = hidden_forms(args);
  std::vector<std::pair<std::string, std::string>> to_hide;  // word as given, as shown
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (hidden[i]) to_hide.emplace_back(args[i], hidden[i]->shown);
  }
  for (std::string& word : extras) {
    auto it = std::find_if(to_hide.begin(), to_hide.end(), [&](const auto& h) { return h.first == word; });
    if (it == to_hide.end()) continue;
    word = std::move(it->second);
    to_hide.erase(it);
  }
  return extras;
}

// CLI11 reports failures by exception; they stay inside this function.
std::variant<CommandLine, CommandLineExit> parse(std::vector<std::string> args) {
  CLI::App app(DESCRIPTION, "velmor");
  app.set_version_flag("-V,--version", std::string("velmor ") + VELMOR_VERSION);
  app.get_formatter()->column_width(44);

  // Values land here as typed; the option's rule has already checked them.
  std::deque<std::string> values;
  std::vector<std::string> replicaof;
  std::vector<std::pair<const options::OptionDef*, CLI::Option*>> defined;

  auto checker = [](const options::OptionDef* def) {
    return CLI::Validator(
        [def](std::string& text) {
          // A flag given alone arrives as the empty text: it means on.
          if (def->kind == options::Kind::flag && text.empty()) return std::string();
          return options::check_value(*def, text);
        },
        "", "");
  };

  for (const options::OptionDef& def : options::all()) {
    std::string flag = "--" + std::string(def.name);
    std::string help(def.help);
    CLI::Option* opt;
    switch (def.kind) {
      case options::Kind::flag:
        // On alone, or followed by the words the configuration file takes
        // (--protected-mode no, --protected-mode=no): a setting whose default
        // is on can be turned off here too. No option takes a positional
        // argument, so a word after a flag can only be its value.
        values.emplace_back();
        opt = app.add_option(flag, values.back(), help + " [default: " + std::string(def.default_text) + "]")
                  ->expected(0, 1)
                  ->type_name("[yes|no]")
                  ->check(checker(&def));
        break;
      case options::Kind::host_port:
        opt = app.add_option(flag, replicaof, help)
                  ->type_size(2)
                  ->expected(1, CLI::detail::expected_max_vector_size)
                  ->type_name("HOST PORT")
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
      default:
        values.emplace_back();
        opt = app.add_option(flag, values.back(), help)
                  ->type_name(upper_id(def.name))
                  ->default_str(std::string(def.default_text))
                  ->check(checker(&def));
    }
    if (def.hidden) opt->group("");
    defined.emplace_back(&def, opt);
  }
  // The older name of --replica-priority, accepted but not listed.
  const options::OptionDef* priority = options::find("replica-priority");
  values.emplace_back();
  std::string& slave_priority = values.back();
  CLI::Option* slave_opt = app.add_option("--" + std::string(SLAVE_PRIORITY), slave_priority, "")
                               ->type_name("REPLICA_PRIORITY")
                               ->check(checker(priority))
                               ->group("");

  // "--name=" gives the empty value, as "--name ''" does; the parser would
  // take the next argument for it instead.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() > 3 && args[i].rfind("--", 0) == 0 && args[i].back() == '=' &&
        args[i].find('=') == args[i].size() - 1) {
      args[i].pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    // The same message, with no word of a secret in it.
    std::ostringstream out, err;
    const CLI::ExtrasError shown(app.get_name(), shown_extras(args, app.remaining()));
    int status = app.exit(shown, out, err);
    return CommandLineExit{status == 0 ? 0 : 2, out.str(), err.str()};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    return CommandLineExit{status == 0 ? 0 : 2, out.str(), err.str()};
  }

  CommandLine result;
  std::size_t next_value = 0;
  for (auto [def, opt] : defined) {
    std::string* value = nullptr;
    if (def->kind != options::Kind::host_port) value = &values[next_value++];
    if (opt->count() == 0) continue;
    result.given.push_back(options::id_of(def->name));
    std::string text;
    if (def->kind == options::Kind::host_port) {
      result.options.replicaof = replicaof;
    } else {
      text = def->kind == options::Kind::flag && value->empty() ? "yes" : *value;
      options::store_value(*def, result.options, text);
    }
    if (std::optional<std::string> refusal = read_as_the_file_reads(*def, text, result.options)) {
      return CommandLineExit{2, "", "--" + std::string(def->name) + ": " + *refusal +
                                        "\nRun with --help for more information.\n"};
    }
  }
  if (slave_opt->count() > 0) {
    options::store_value(*priority, result.options, slave_priority);
    if (!given_on_command_line(result.given, "replica_priority")) result.given.push_back("replica_priority");
  }
  return result;
}

}  // namespace

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
  const std::vector<std::optional<Hidden>> hidden = hidden_forms(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_valid_utf8(args[i])) continue;
    std::string which = "'" + to_utf8_lossy(args[i]) + "'";
    if (hidden[i] && hidden[i]->shown == base::HIDDEN) {
      which = std::string(base::HIDDEN) + " after '" + hidden[i]->option + "'";
    } else if (hidden[i]) {
      which = "'" + hidden[i]->shown + "'";
    }
    return CommandLineExit{2, "", "Invalid UTF-8 in argument " + which + "\nRun with --help for more information.\n"};
  }
  return parse(args);
}

std::variant<CommandLine, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

}  // namespace velmor::config
