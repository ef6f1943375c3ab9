// CLIENT and its filter reader.
#include "commands/server/client.h"
#include "commands/server/client_tracking.h"
#include "resp/errors.h"

#include <chrono>
#include <optional>
#include <vector>


#include "clients/registry.h"
#include "command_context/context.h"
#include "base/names.h"
#include "commands/server/server.h"
#include "commands/server/server_internal.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::commands::server {

namespace w = resp::write;
using clients::ClientFilter;
using clients::ClientType;

namespace {

// Text for CLIENT HELP only; dispatch does not consult it, so a subcommand added to
// `client_command` needs its own row here.
constexpr HelpRow CLIENT_HELP[] = {
    {"CACHING (YES|NO)", "Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes."},
    {"GETREDIR", "Return the client ID we are redirecting to when tracking is enabled."},
    {"GETNAME", "Return the name of the current connection."},
    {"ID", "Return the ID of the current connection."},
    {"INFO", "Return information about the current client connection."},
    {"KILL <ip:port>", "Kill connection made from <ip:port>."},
    {"KILL <option> <value> [<option> <value> [...]]",
     "Kill connections. Options are: ID, TYPE, USER, ADDR, LADDR, SKIPME, MAXAGE."},
    {"LIST [options ...]", "Return information about client connections. Options: TYPE, ID."},
    {"UNPAUSE", "Stop the current client pause, resuming traffic."},
    {"PAUSE <timeout> [WRITE|ALL]", "Suspend all, or just write, clients for <timeout> milliseconds."},
    {"REPLY (ON|OFF|SKIP)", "Control the replies sent to the current connection."},
    {"SETNAME <name>", "Assign the name <name> to the current connection."},
    {"SETINFO <option> <value>", "Set client meta attr. Options are: LIB-NAME, LIB-VER."},
    {"UNBLOCK <clientid> [TIMEOUT|ERROR]", "Unblock the specified blocked client."},
    {"TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]] [OPTIN] [OPTOUT] [NOLOOP]",
     "Control server assisted client side caching."},
    {"TRACKINGINFO", "Report tracking status for the current connection."},
    {"NO-EVICT (ON|OFF)", "Protect current client connection from eviction."},
    {"NO-TOUCH (ON|OFF)", "Will not touch LRU/LFU stats when this mode is on."},
};

// Turns arbitrary argument bytes into valid UTF-8, so that they can be compared as option words,
// kept in a filter or quoted in an error text.
std::string lossy(std::string_view bytes) {
  std::string out;
  clients::append_lossy_utf8(out, bytes);
  return out;
}

// Changes ASCII letters only ('a' is 97, 'A' is 65, hence 32); bytes of multi-byte characters pass
// through, and the locale plays no part.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Reading the number as signed lets zero and negative ids be refused in the same way as text that
// is no number: all give none.
std::optional<uint64_t> read_client_id(std::string_view s) {
  const auto v = base::read_signed(s);
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// Accepts 0x21 to 0x7e, which shuts out the space, control bytes, DEL and everything beyond ASCII.
// An empty string passes, and that is how SETNAME can clear a name.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string err(std::string_view text) { return w::resp_error(text); }

std::string wrong_args(std::string_view sub) { return err(resp::errors::wrong_arity("client|" + std::string(sub))); }

}  // namespace

// Reads option and value pairs in any order for both KILL and LIST. The string alternative is a
// finished error reply, to be sent as it is. A repeated ID adds to the list, while any other
// repeated option overwrites the earlier value. No arguments give a filter with only skipme set.
std::variant<ClientFilter, std::string> client_filter(const acl::Users& users, std::span<const std::string_view> args,
                                                      bool for_list) {
  ClientFilter f;
  // KILL spares the calling connection unless told SKIPME NO; LIST shows it unless told SKIPME
  // YES.
  f.skipme = !for_list;
  std::size_t i = 0;
  while (i < args.size()) {
    // Each option needs a value, so a lone trailing word is a syntax error whatever it says. This
    // check also makes reading args[i + 1] below valid.
    if (i + 1 >= args.size()) return err(resp::errors::SYNTAX);
    const std::string opt = upper(lossy(args[i]));
    const std::string_view value = args[i + 1];
    i += 2;
    if (opt == "ID") {
      const auto id = read_client_id(value);
      if (!id) return err("ERR client-id should be greater than 0");
      // `ids` stays unset until the first ID, which keeps "no ID option" apart from a list of ids.
      if (!f.ids) f.ids.emplace();
      f.ids->push_back(*id);
      // LIST takes a run of ids after one ID. In "ID 3 7 TYPE NORMAL" the loop adds 7, stops at
      // TYPE because it is no id, and leaves it to be read as the next option. KILL takes one id
      // per ID, so there "ID 3 7" leaves 7 as an option without a value, a syntax error.
      if (for_list) {
        while (i < args.size()) {
          const auto more = read_client_id(args[i]);
          if (!more) break;
          f.ids->push_back(*more);
          ++i;
        }
      }
    } else if (opt == "TYPE") {
      if (is_word(value, "NORMAL")) {
        f.client_type = ClientType::kNormal;
      } else if (is_word(value, "MASTER")) {
        f.client_type = ClientType::kMaster;
      } else if (is_word(value, "SLAVE") || is_word(value, "REPLICA")) {
        f.client_type = ClientType::kReplica;
      } else if (is_word(value, "PUBSUB")) {
        f.client_type = ClientType::kPubsub;
      } else {
        return err("ERR Unknown client type '" + lossy(value) + "'");
      }
    } else if (opt == "ADDR") {
      f.addr = lossy(value);
    } else if (opt == "LADDR") {
      f.laddr = lossy(value);
    } else if (opt == "USER") {
      std::string name = lossy(value);
      // The user must exist when the filter is read; an unknown name is an error here, not a
      // filter that matches nobody.
      const bool known = users.read_user(name, [](const acl::AclUser* u) { return u != nullptr; });
      if (!known) return err("ERR No such user '" + name + "'");
      f.user = std::move(name);
    } else if (opt == "MAXAGE") {
      // Two different errors: text that is no integer, and an integer below 1.
      const auto age = base::read_signed(value);
      if (!age) return err(resp::errors::NOT_INTEGER);
      if (*age <= 0) return err("ERR maxage should be greater than 0");
      f.maxage = static_cast<uint64_t>(*age);
    } else if (opt == "SKIPME") {
      if (is_word(value, "YES")) {
        f.skipme = true;
      } else if (is_word(value, "NO")) {
        f.skipme = false;
      } else {
        return err(resp::errors::SYNTAX);
      }
    } else {
      return err(resp::errors::SYNTAX);
    }
  }
  return f;
}

// Compares the upper-cased subcommand with one name after another, and the first match replies.
// Every path returns an encoded reply, errors included. State of the calling connection is read
// and changed through the registry under ctx.client_id.
std::string client_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return err(resp::errors::wrong_arity("client"));
  clients::ClientRegistryInner& reg = *ctx.services.registry;
  const std::string sub = upper(lossy(argv[1]));
  const std::size_t n = argv.size();

  if (sub == "ID") return w::resp_integer(static_cast<int64_t>(ctx.client_id));
  if (sub == "INFO") {
    const auto me = reg.get(ctx.client_id);
    // A connection the registry does not know gets an empty bulk string, not an error.
    return w::resp_bulk(me ? me->to_list_line() : std::string());
  }
  if (sub == "GETNAME") {
    const auto me = reg.get(ctx.client_id);
    // An unset name and an unknown connection both reply null.
    if (!me || me->name.empty()) return w::resp_null_bulk();
    return w::resp_bulk(me->name);
  }
  if (sub == "SETNAME") {
    if (n != 3) return wrong_args("setname");
    // Checked before the update, so a refused name leaves the current one in place.
    if (!printable(argv[2])) return err("ERR Client names cannot contain spaces, newlines or special characters.");
    std::string name(argv[2]);
    reg.update(ctx.client_id, [&](clients::ClientInfo& info) { info.name = std::move(name); });
    return w::resp_simple("OK");
  }
  if (sub == "SETINFO") {
    if (n < 4) return wrong_args("setinfo");
    const std::string opt = upper(lossy(argv[2]));
    if (opt != "LIB-NAME" && opt != "LIB-VER") return err("ERR Unrecognized option '" + lossy(argv[2]) + "'");
    if (!printable(argv[3]))
      return err(std::string("ERR ") + (opt == "LIB-NAME" ? "lib-name" : "lib-ver") +
                 " cannot contain spaces, newlines or special characters.");
    std::string value(argv[3]);
    const bool is_name = opt == "LIB-NAME";
    // One update serves both options: the conditional yields a reference to the chosen field, and
    // the value is moved into it.
    reg.update(ctx.client_id, [&](clients::ClientInfo& info) {
      (is_name ? info.lib_name : info.lib_ver) = std::move(value);
    });
    return w::resp_simple("OK");
  }
  if (sub == "KILL") {
    if (n < 3) return wrong_args("kill");
    // With exactly one argument, KILL takes it as an address. This form may hit the caller itself,
    // as skipme is off, and replies OK or an error where the option form replies a count.
    if (n == 3) {
      ClientFilter f;
      f.addr = lossy(argv[2]);
      f.skipme = false;
      return reg.kill_matching(f, ctx.client_id) > 0 ? w::resp_simple("OK") : err("ERR No such client");
    }
    auto f = client_filter(*ctx.services.users, argv.subspan(2), false);
    if (auto* e = std::get_if<std::string>(&f)) return std::move(*e);
    // Matching nobody is no error in this form: the reply is 0.
    return w::resp_integer(static_cast<int64_t>(reg.kill_matching(std::get<ClientFilter>(f), ctx.client_id)));
  }
  if (sub == "LIST") {
    // A bare CLIENT LIST passes an empty span, which the filter reader accepts.
    auto f = client_filter(*ctx.services.users, argv.subspan(2), true);
    if (auto* e = std::get_if<std::string>(&f)) return std::move(*e);
    return w::resp_bulk(reg.list_lines(std::get<ClientFilter>(f), ctx.client_id));
  }
  if (sub == "PAUSE") {
    // The length test comes first so that argv[2] is read only when present; a missing timeout
    // gets the same error as one that is no integer.
    const auto timeout = n <= 2 ? std::nullopt : base::read_signed(argv[2]);
    if (!timeout) return err("ERR timeout is not an integer or out of range");
    if (*timeout < 0) return err("ERR timeout is negative");
    // Without a mode word the pause covers all clients, just as with ALL.
    bool write_only = false;
    if (n == 4) {
      if (is_word(argv[3], "WRITE")) {
        write_only = true;
      } else if (!is_word(argv[3], "ALL")) {
        return err(resp::errors::SYNTAX);
      }
    } else if (n > 4) {
      return err(resp::errors::SYNTAX);
    }
    // A returned text means the pause was refused, and it becomes the error reply.
    if (auto refusal = client_pause::pause_clients(static_cast<uint64_t>(*timeout), write_only)) return err(*refusal);
    return w::resp_simple("OK");
  }
  if (sub == "UNPAUSE") {
    client_pause::clear_pause();
    return w::resp_simple("OK");
  }
  if (sub == "REPLY") {
    if (n != 3 || !(is_word(argv[2], "ON") || is_word(argv[2], "OFF") || is_word(argv[2], "SKIP")))
      return err(resp::errors::SYNTAX);
    return w::resp_simple("OK");
  }
  if (sub == "UNBLOCK") {
    // Unlike the filter's ids, this one is read as unsigned, and 0 is not refused at this point.
    const auto id = n <= 2 ? std::nullopt : base::read_unsigned(argv[2], UINT64_MAX);
    if (!id) return err(resp::errors::NOT_INTEGER);
    // Without a reason word the client is released as if its wait had timed out; only ERROR
    // changes that.
    auto how = blocking::Unblock::kTimeout;
    if (n >= 4) {
      if (is_word(argv[3], "ERROR")) {
        how = blocking::Unblock::kError;
      } else if (!is_word(argv[3], "TIMEOUT")) {
        return err("ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
      }
    }
    return w::resp_integer(reg.unblock(*id, how) ? 1 : 0);
  }
  if (sub == "NO-EVICT") {
    if (n != 3) return err("ERR wrong number of arguments for CLIENT NO-EVICT");
    // `on` is an optional flag: `!on` means the word was neither choice, whereas OFF is a present
    // value of false. Testing `*on` here instead would turn OFF into a syntax error.
    const auto on = on_or_off(argv[2]);
    if (!on) return err(resp::errors::SYNTAX);
    reg.update(ctx.client_id, [&](clients::ClientInfo& info) { info.no_evict = *on; });
    return w::resp_simple("OK");
  }
  if (sub == "NO-TOUCH") {
    if (n != 3 || !on_or_off(argv[2])) return err(resp::errors::SYNTAX);
    return w::resp_simple("OK");
  }
  // Names not matched above are offered to the tracking commands. An empty result means the name
  // is not one of theirs either, and the search goes on to HELP and the final error.
  if (std::optional<std::string> reply = client_tracking_command(ctx, sub)) return std::move(*reply);
  if (sub == "HELP") return help("CLIENT", CLIENT_HELP);
  // Quotes the subcommand as the client spelt it, not the upper-cased copy used for matching.
  return err("ERR unknown subcommand '" + lossy(argv[1]) + "'. Try CLIENT HELP.");
}

}  // namespace velmor::commands::server
