/*
 * Lets a connection turn key-invalidation tracking on or off, choose its mode, and read that mode
 * back. client_tracking_command picks the handler, and each handler starts from a copy of the
 * caller's record taken from the registry. TRACKING finishes all its checks before it writes, so a
 * refused request leaves the earlier mode in force. CACHING depends on an earlier TRACKING ON with
 * OPTIN or OPTOUT, while TRACKINGINFO and GETREDIR change nothing.
 */
#include "commands/server/client_tracking.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "clients/registry.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "commands/server/server.h"
#include "tracking/tracking.h"

namespace velmor::commands::server {

namespace w = resp::write;

namespace {

constexpr std::string_view BCAST_SWITCH =
    "ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then re-enabling it "
    "with a different mode.";

// Prefixes may hold arbitrary bytes; they become valid UTF-8 just for the error texts, and the
// stored ones keep their bytes.
std::string lossy(std::string_view bytes) {
  std::string out;
  clients::append_lossy_utf8(out, bytes);
  return out;
}

// True when one prefix begins the other: "user:" and "user:1" are both cut to five bytes and
// compare equal. An empty prefix overlaps with everything, itself included.
bool overlap(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

std::string tracking(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return w::resp_error(resp::errors::wrong_arity("client|tracking"));
  const std::optional<bool> on = on_or_off(argv[2]);
  if (!on) return w::resp_error(resp::errors::SYNTAX);

  bool bcast = false, optin = false, optout = false, noloop = false;
  std::optional<uint64_t> redirect;
  std::vector<std::string> prefixes;
  // Options are read before ON and OFF part ways, so a misspelt one is a syntax error under OFF
  // too.
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (base::ascii_iequal(a, "BCAST")) {
      bcast = true;
    } else if (base::ascii_iequal(a, "OPTIN")) {
      optin = true;
    } else if (base::ascii_iequal(a, "OPTOUT")) {
      optout = true;
    } else if (base::ascii_iequal(a, "NOLOOP")) {
      noloop = true;
    } else if (base::ascii_iequal(a, "PREFIX") && i + 1 < argv.size()) {
      // The increment consumes the value, so it is not read as an option. A PREFIX or REDIRECT
      // that comes last has no value and ends in the syntax error below. PREFIX adds up when
      // repeated; for REDIRECT the last one wins.
      prefixes.emplace_back(argv[++i]);
    } else if (base::ascii_iequal(a, "REDIRECT") && i + 1 < argv.size()) {
      const std::string_view v = argv[++i];
      const std::optional<uint64_t> id = base::is_valid_utf8(v) ? base::read_unsigned(v, UINT64_MAX) : std::nullopt;
      if (!id) return w::resp_error(resp::errors::NOT_INTEGER);
      redirect = id;
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }

  clients::ClientRegistryInner& registry = *ctx.services.registry;
  tracking::TrackingTableInner& table = *ctx.services.tracking_table;
  const std::optional<clients::ClientInfo> me = registry.get(ctx.client_id);
  const bool was_on = me && me->tracking;

  // OFF leaves before the redirect and mode checks, so options that would be refused under ON do
  // not stop a client from switching off.
  if (!*on) {
    tracking::switch_off(table, registry, ctx.client_id);
    return w::resp_simple("OK");
  }

  // Mode flags left in the record count only while tracking is on; after OFF a client may choose a
  // different mode freely.
  const bool cur_bcast = was_on && me->bcast;
  const bool cur_optin = was_on && me->optin;
  const bool cur_optout = was_on && me->optout;
  const std::vector<std::string> current = me ? me->tracking_prefixes : std::vector<std::string>();

  if (redirect) {
    if (*redirect == ctx.client_id)
      return w::resp_error("ERR A client can't redirect its own tracking invalidation messages to itself");
    const std::optional<clients::ClientInfo> target = registry.get(*redirect);
    if (!target) return w::resp_error("ERR The client ID you want redirect to does not exist");
    // Invalidations name keys: they go only to a connection of the same user.
    const std::string_view my_user = me ? std::string_view(me->user) : ctx.user;
    if (target->user != my_user)
      return w::resp_error("ERR The client ID you want redirect to is logged in as another user");
  }
  if (bcast) {
    // A client already tracking without BCAST has to switch off first; the non-broadcast branch
    // below refuses the opposite change.
    if (was_on && !cur_bcast) return w::resp_error(BCAST_SWITCH);
    if (optin || optout) return w::resp_error("ERR OPTIN and OPTOUT are not compatible with BCAST");
    // Each new prefix is compared with the ones held and with those after it in the request, so no
    // pair is missed. Sending a held prefix again is refused as well, since equal prefixes
    // overlap.
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      for (const std::string& c : current)
        if (overlap(prefixes[i], c))
          return w::resp_error("ERR Prefix '" + lossy(prefixes[i]) + "' overlaps with an existing prefix '" +
                               lossy(c) + "'. Prefixes for a single client must not overlap.");
      for (std::size_t j = i + 1; j < prefixes.size(); ++j)
        if (overlap(prefixes[i], prefixes[j]))
          return w::resp_error("ERR Prefix '" + lossy(prefixes[i]) + "' overlaps with another provided prefix '" +
                               lossy(prefixes[j]) + "'. Prefixes for a single client must not overlap.");
    }
  } else {
    if (!prefixes.empty()) return w::resp_error("ERR PREFIX option requires BCAST mode to be enabled");
    if (cur_bcast) return w::resp_error(BCAST_SWITCH);
    if (optin && optout) return w::resp_error("ERR You can't specify both OPTIN mode and OPTOUT mode");
    // Only a direct change between OPTIN and OPTOUT is refused. A plain ON passes and drops either
    // mode, because the update below stores both flags as given.
    if ((cur_optout && optin) || (cur_optin && optout))
      return w::resp_error(
          "ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then re-enabling it "
          "with a different mode.");
  }

  std::vector<std::string> full;
  if (bcast) {
    // The first BCAST without a prefix registers the empty one, which every key begins with. A
    // later BCAST without prefixes keeps those already held.
    if (prefixes.empty() && current.empty()) prefixes.emplace_back();
    // The table is given the whole list, not just the additions: holding "a:" and asking for "b:"
    // passes both. This must come before the update, which moves the list into the record.
    full = current;
    full.insert(full.end(), prefixes.begin(), prefixes.end());
    table.set_broadcast(ctx.client_id, full, noloop);
  }
  table.note_on(ctx.client_id);
  // The options replace the earlier ones instead of adding to them: ON without NOLOOP clears
  // noloop, and ON without REDIRECT removes the redirect. Outside BCAST the list is empty here, so
  // no prefixes remain in the record.
  registry.update(ctx.client_id, [&](clients::ClientInfo& c) {
    c.tracking = true;
    c.bcast = bcast;
    c.optin = optin;
    c.optout = optout;
    c.noloop = noloop;
    c.tracking_prefixes = std::move(full);
    c.redirect = redirect;
    c.broken_redirect = false;
  });
  // Counted only on the change from off to on; otherwise repeating ON would count the same client
  // twice.
  if (!was_on) clients::TRACKING_CLIENT_COUNT.fetch_add(1, std::memory_order_relaxed);
  return w::resp_simple("OK");
}

std::string tracking_info(CommandContext& ctx) {
  const std::optional<clients::ClientInfo> me = ctx.services.registry->get(ctx.client_id);
  std::vector<std::string_view> flags;
  // -1 means tracking is off; a tracking client without a redirect reports 0 instead. GETREDIR
  // answers by the same rule.
  int64_t redirect = -1;
  std::vector<std::string> prefixes;
  if (me && me->tracking) {
    flags.emplace_back("on");
    if (me->bcast) flags.emplace_back("bcast");
    if (me->optin) {
      flags.emplace_back("optin");
      // caching-yes is shown only under OPTIN and caching-no only under OPTOUT, matching the one
      // answer CACHING accepts in each mode.
      if (me->caching == true) flags.emplace_back("caching-yes");
    }
    if (me->optout) {
      flags.emplace_back("optout");
      if (me->caching == false) flags.emplace_back("caching-no");
    }
    if (me->noloop) flags.emplace_back("noloop");
    if (me->broken_redirect) flags.emplace_back("broken_redirect");
    redirect = me->redirect ? static_cast<int64_t>(*me->redirect) : 0;
    prefixes = me->tracking_prefixes;
  } else {
    flags.emplace_back("off");
  }
  std::vector<std::string> flag_frames, prefix_frames;
  for (const std::string_view f : flags) flag_frames.push_back(w::resp_bulk(f));
  for (const std::string& p : prefixes) prefix_frames.push_back(w::resp_bulk(p));
  // Names and values alternate in one flat list, so each name must be directly followed by its
  // value.
  std::vector<std::string> map;
  map.push_back(w::resp_bulk("flags"));
  map.push_back(w::resp_array(std::move(flag_frames)));
  map.push_back(w::resp_bulk("redirect"));
  map.push_back(w::resp_integer(redirect));
  map.push_back(w::resp_bulk("prefixes"));
  map.push_back(w::resp_array(std::move(prefix_frames)));
  return w::resp_map_for(ctx.protocol, std::move(map));
}

// The mode is checked before the word, so a client outside OPTIN and OPTOUT gets the mode error
// even for a misspelt argument. YES then needs OPTIN and NO needs OPTOUT, and the record is
// changed only once both agree.
std::string caching(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return w::resp_error(resp::errors::wrong_arity("client|caching"));
  const std::optional<clients::ClientInfo> me = ctx.services.registry->get(ctx.client_id);
  const bool optin = me && me->tracking && me->optin;
  const bool optout = me && me->tracking && me->optout;
  if (!optin && !optout)
    return w::resp_error(
        "ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or OPTOUT mode "
        "enabled");
  bool yes = false;
  if (base::ascii_iequal(argv[2], "yes")) {
    if (!optin) return w::resp_error("ERR CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.");
    yes = true;
  } else if (base::ascii_iequal(argv[2], "no")) {
    if (!optout) return w::resp_error("ERR CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.");
  } else {
    return w::resp_error(resp::errors::SYNTAX);
  }
  ctx.services.registry->update(ctx.client_id, [yes](clients::ClientInfo& c) { c.caching = yes; });
  return w::resp_simple("OK");
}

std::string getredir(CommandContext& ctx) {
  const std::optional<clients::ClientInfo> me = ctx.services.registry->get(ctx.client_id);
  if (!me || !me->tracking) return w::resp_integer(-1);
  return w::resp_integer(me->redirect ? static_cast<int64_t>(*me->redirect) : 0);
}

}  // namespace

// The comparison is exact, so a name in lower case would match nothing. An empty result tells the
// caller that the subcommand is not handled here, which differs from an error reply.
std::optional<std::string> client_tracking_command(CommandContext& ctx, std::string_view sub) {
  if (sub == "TRACKING") return tracking(ctx);
  if (sub == "TRACKINGINFO") return tracking_info(ctx);
  if (sub == "CACHING") return caching(ctx);
  if (sub == "GETREDIR") return getredir(ctx);
  return std::nullopt;
}

}  // namespace velmor::commands::server
