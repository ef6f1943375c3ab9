#include "replication/script_feed.h"

#include <array>

#include "base/names.h"
#include "commands/context.h"
#include "replication/state.h"

namespace velmor::replication::script_feed {
constinit thread_local bool CHANGED = false;

namespace {

// The commands that propagate their recorded effects instead of themselves.
constexpr std::array<std::string_view, 12> RECORDS_EFFECTS = {
    "HEXPIRE", "HEXPIREAT", "HGETEX", "HPERSIST", "HPEXPIRE", "HPEXPIREAT", "HSETEX",
    "XADD",    "XAUTOCLAIM", "XCLAIM", "XREADGROUP", "XTRIM",
};
static_assert(base::sorted_unique(RECORDS_EFFECTS));

struct Effects {
  bool recording = false;
  std::vector<std::vector<std::string>> commands;
  // Views handed out by commands_for_propagation, over `commands`.
  std::vector<std::vector<std::string_view>> views;
};
thread_local Effects EFFECTS;

std::atomic<ImportFeed> IMPORT_FEED{nullptr};

std::vector<std::span<const std::string_view>> views_of(std::vector<std::vector<std::string>>&& commands) {
  Effects& e = EFFECTS;
  if (&commands != &e.commands) e.commands = std::move(commands);
  e.views.clear();
  e.views.reserve(e.commands.size());
  std::vector<std::span<const std::string_view>> out;
  out.reserve(e.commands.size());
  for (const auto& c : e.commands) e.views.emplace_back(c.begin(), c.end());
  for (const auto& v : e.views) out.emplace_back(v);
  return out;
}

}  // namespace

bool effects_begin_if_read(const commands::CommandContext& ctx) {
  Effects& e = EFFECTS;
  CHANGED = false;
  e.commands.clear();
  e.views.clear();
  e.recording = write_is_observed(ctx);
  return e.recording;
}

void effect_of_metadata(std::span<const std::string_view> argv) {
  Effects& e = EFFECTS;
  if (!e.recording) return;
  e.commands.emplace_back(argv.begin(), argv.end());
}

std::vector<std::vector<std::string>> recorded_effects() { return EFFECTS.commands; }

void set_import_feed(ImportFeed feed) noexcept { IMPORT_FEED.store(feed, std::memory_order_release); }

std::vector<std::span<const std::string_view>> commands_for_propagation(const commands::CommandContext& ctx,
                                                                         std::string_view name,
                                                                         std::span<const std::string_view> argv,
                                                                         std::string_view) {
  if (base::is_listed(RECORDS_EFFECTS, name)) {
    Effects& e = EFFECTS;
    e.recording = false;
    return views_of(std::move(e.commands));
  }
  if (base::name_is(name, "HIMPORT")) {
    const ImportFeed feed = IMPORT_FEED.load(std::memory_order_acquire);
    if (feed == nullptr) return {};
    return views_of(feed(ctx.client_id, argv));
  }
  return {argv};
}
}  // namespace velmor::replication::script_feed
