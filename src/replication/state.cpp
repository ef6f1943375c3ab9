#include "replication/state.h"

#include "commands/context.h"
#include "persistence/aof/sink.h"
#include "persistence/aof/writer.h"
#include "base/names.h"
#include "resp/write.h"

namespace velmor::replication {

bool ReplState::lacks_good_replicas() const noexcept {
  const uint32_t need = min_replicas_to_write.load(std::memory_order_relaxed);
  return need != 0 && !is_replica.load(std::memory_order_relaxed) &&
         replicas.load(std::memory_order_relaxed) < need;
}

void ReplState::note_database_selected(uint64_t db) noexcept {
  if (db != 0) database_selected.store(true, std::memory_order_relaxed);
}

bool write_is_observed(const commands::CommandContext& ctx) noexcept {
  const ReplState& r = *ctx.services.repl;
  if (ctx.aof_on || r.stream_taps.load(std::memory_order_relaxed) != 0) return true;
  if (ctx.replicated || r.is_replica.load(std::memory_order_relaxed)) return false;
  return r.replicas.load(std::memory_order_relaxed) != 0 || r.backlog_active.load(std::memory_order_relaxed);
}

void replicate_one_write(commands::CommandContext& ctx, std::span<const std::string_view> command) {
  if (ctx.aof_on && ctx.aof != nullptr) persistence::aof::queue_record(*ctx.aof, resp::write::encode_resp_command(command));
}

void propagate_in_order(ReplState&, HubSender*, std::string) {}

}  // namespace velmor::replication
