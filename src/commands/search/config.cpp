// FT.CONFIG HELP, GET and SET: the search settings table seen and changed by
// name. Every reply is built while the table's mutex is held, so one reply
// never mixes values from before and after another client's SET.
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/settings/settings.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace settings = ::velmor::search::settings;

// An argument as an upper-cased word; bytes that are not UTF-8 read as the
// empty word, which names no setting and matches no pattern.
std::string config_word(std::string_view arg) {
  return base::is_valid_utf8(arg) ? base::ascii_upper(arg) : std::string();
}

bool config_selects(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  return base::glob::matches(pattern, name);
}

Reply config_help(std::string_view pattern, bool all) {
  std::vector<rw::Frame> rows;
  settings::visit([&](const settings::Setting& s, const std::string& value) {
    if (!all && !config_selects(pattern, s.name)) return;
    rows.push_back(rw::resp_array({rw::resp_bulk(s.name), rw::resp_bulk("Description"), rw::resp_bulk(s.help),
                                   rw::resp_bulk("Value"), rw::resp_bulk(value)}));
  });
  return rw::resp_array(std::move(rows));
}

Reply config_get(std::string_view pattern, uint8_t protocol) {
  std::vector<rw::Frame> out;
  settings::visit([&](const settings::Setting& s, const std::string& value) {
    if (!config_selects(pattern, s.name)) return;
    if (protocol >= 3) {
      out.push_back(rw::resp_bulk(s.name));
      out.push_back(rw::resp_bulk(value));
    } else {
      out.push_back(rw::resp_array({rw::resp_bulk(s.name), rw::resp_bulk(value)}));
    }
  });
  return protocol >= 3 ? rw::resp_map(std::move(out)) : rw::resp_array(std::move(out));
}

Reply config_set(std::string_view name_arg, std::string_view value_arg) {
  const std::string name = config_word(name_arg);
  const std::string_view value = base::is_valid_utf8(value_arg) ? value_arg : std::string_view();
  Reply reply;
  settings::set_from_command(name, value, [&](settings::SetOutcome outcome) {
    switch (outcome) {
      case settings::SetOutcome::Ok: reply = rw::resp_simple("OK"); break;
      case settings::SetOutcome::NoSuchSetting: reply = rw::resp_error("Invalid option"); break;
      case settings::SetOutcome::StemLenTooSmall:
        reply = rw::resp_error("Minimum stem length cannot be lower than 2");
        break;
      case settings::SetOutcome::BadValue:
        reply = rw::resp_error("Bad arguments for " + name + ": Could not convert argument to expected type");
        break;
    }
  });
  return reply;
}

}  // namespace

MaybeReply ft_config(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string sub = argv.size() >= 2 ? config_word(argv[1]) : std::string();
  if (sub == "HELP") return config_help(argv.size() >= 3 ? config_word(argv[2]) : std::string(), argv.size() < 3);
  if (sub == "GET") {
    if (argv.size() < 3) return rw::resp_error("ERR wrong number of arguments for 'FT.CONFIG|GET' command");
    return config_get(config_word(argv[2]), ctx.protocol);
  }
  if (sub == "SET") {
    if (argv.size() < 4) return rw::resp_error("ERR wrong number of arguments for 'FT.CONFIG|SET' command");
    return config_set(argv[2], argv[3]);
  }
  return rw::resp_error("Unknown subcommand");
}

}  // namespace velmor::commands::search
