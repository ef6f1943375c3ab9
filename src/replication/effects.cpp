/*
 * Keeps one list of commands per thread, filled while a write runs and handed over once
 * afterwards. Both begins empty the list and clear CHANGED, so nothing left by an earlier command
 * reaches the next one. Appends are dropped unless a begin has turned recording on.
 */
#include "replication/effects.h"

#include <utility>

#include "replication/state.h"

namespace velmor::replication::script_feed {

constinit thread_local bool CHANGED = false;

namespace {

struct Effects {
  bool recording = false;
  CommandList commands;
};
thread_local Effects EFFECTS;

}  // namespace

void effects_begin() noexcept {
  Effects& e = EFFECTS;
  CHANGED = false;
  e.commands.clear();
  e.recording = true;
}

bool effects_begin_if_read(const command_context::CommandContext& ctx) {
  Effects& e = EFFECTS;
  CHANGED = false;
  e.commands.clear();
  e.recording = write_is_observed(ctx);
  return e.recording;
}

void effect_of_metadata(std::span<const std::string_view> command) {
  Effects& e = EFFECTS;
  if (!e.recording) return;
  e.commands.emplace_back(command.begin(), command.end());
}

void effect_of_metadata(Command command) {
  Effects& e = EFFECTS;
  if (!e.recording) return;
  e.commands.push_back(std::move(command));
}

CommandList effects_take() noexcept {
  Effects& e = EFFECTS;
  const bool was = e.recording;
  e.recording = false;
  CommandList out = std::move(e.commands);
  // A moved-from vector is valid but its content is unspecified, so a fresh one makes the next
  // state certain.
  e.commands = CommandList();
  if (!was) out.clear();
  return out;
}

CommandList recorded_effects() { return EFFECTS.commands; }

}  // namespace velmor::replication::script_feed
