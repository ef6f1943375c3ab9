#include "commands/cluster/cut.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/thread_names.h"
#include "pipeline/handler.h"
#include "sync/write_gate.h"

namespace velmor::commands::cluster {

namespace {

// Jobs of this worker's connections whose reply is awaited, by client id.
thread_local std::unordered_map<uint64_t, std::shared_future<Reply>> PENDING;

Reply run_here(CutWork& work) {
  std::optional<Reply> early;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    early = work.under();
  }
  if (early) return std::move(*early);
  return work.after();
}

bool done(const std::shared_future<Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

}  // namespace

std::optional<Reply> collect_cut(const CommandContext& ctx) {
  if (ctx.parking == nullptr || PENDING.empty()) return std::nullopt;
  const auto it = PENDING.find(ctx.client_id);
  if (it == PENDING.end()) return std::nullopt;
  if (!done(it->second)) return std::string(pipeline::HELD_MARKER);
  Reply reply = it->second.get();
  PENDING.erase(it);
  return reply;
}

Reply run_with_cut(const CommandContext& ctx, CutWork work) {
  // A cut here is empty (inside the gate or under the thread's own cut) or
  // may wait (a plain thread): either way the work runs in place.
  if (ctx.parking == nullptr || sync::write_gate::DEPTH > 0 || sync::write_gate::CUTTING) return run_here(work);

  // Finished jobs of clients that left before collecting them.
  std::erase_if(PENDING, [&](const auto& e) {
    return done(e.second) && !ctx.services.registry->update(e.first, [](clients::ClientInfo&) {});
  });
  auto answer = std::make_shared<std::promise<Reply>>();
  std::shared_future<Reply> pending = answer->get_future().share();
  auto job = std::make_shared<CutWork>(std::move(work));
  try {
    std::thread([answer, job] {
      base::thread_names::set_current("velmor-cluster-cut");
      answer->set_value(run_here(*job));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to hand the cut to: the worker waits for it this once rather
    // than refuse an operator's command.
    return run_here(*job);
  }
  PENDING[ctx.client_id] = std::move(pending);
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace velmor::commands::cluster
