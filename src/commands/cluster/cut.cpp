#include "commands/cluster/cut.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/thread_names.h"
#include "command_context/held_results.h"
#include "pipeline/handler.h"
#include "sync/write_gate.h"

namespace velmor::commands::cluster {

namespace {

// Jobs of this worker's connections.
thread_local command_context::HeldResults<Reply> PENDING;

Reply run_here(CutWork& work) {
  std::optional<Reply> early;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    early = work.under();
  }
  if (early) return std::move(*early);
  return work.after();
}

}  // namespace

std::optional<Reply> collect_cut(const CommandContext& ctx) {
  return PENDING.collect(ctx, std::string(pipeline::HELD_MARKER));
}

bool cut_runs_in_place(const CommandContext& ctx) noexcept {
  // A cut here is empty (inside the gate or under the thread's own cut) or
  // may wait (a plain thread).
  return ctx.parking == nullptr || sync::write_gate::DEPTH > 0 || sync::write_gate::CUTTING;
}

Reply run_with_cut(const CommandContext& ctx, CutWork work) {
  if (cut_runs_in_place(ctx)) return run_here(work);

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
  PENDING.hold(ctx, std::move(pending));
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace velmor::commands::cluster
