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
#include "pipeline/handler.h"
#include "sync/write_gate.h"

namespace velmor::commands::cluster {

namespace {

// A job whose reply is awaited, with the request that started it: only the
// re-run of that request collects it.
struct Pending {
  std::vector<std::string> argv;
  std::shared_future<Reply> reply;
};

// Jobs of this worker's connections, by client id.
thread_local std::unordered_map<uint64_t, Pending> PENDING;

bool same_request(const std::vector<std::string>& a, Argv b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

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
  if (!same_request(it->second.argv, ctx.argv)) {
    // The held request ended some other way (its re-run was refused before
    // it got here): its reply has nobody to go to.
    if (done(it->second.reply)) PENDING.erase(it);
    return std::nullopt;
  }
  if (!done(it->second.reply)) return std::string(pipeline::HELD_MARKER);
  Reply reply = it->second.reply.get();
  PENDING.erase(it);
  return reply;
}

bool cut_runs_in_place(const CommandContext& ctx) noexcept {
  // A cut here is empty (inside the gate or under the thread's own cut) or
  // may wait (a plain thread).
  return ctx.parking == nullptr || sync::write_gate::DEPTH > 0 || sync::write_gate::CUTTING;
}

Reply run_with_cut(const CommandContext& ctx, CutWork work) {
  if (cut_runs_in_place(ctx)) return run_here(work);

  // Finished jobs of clients that left before collecting them.
  std::erase_if(PENDING, [&](const auto& e) {
    return done(e.second.reply) && !ctx.services.registry->update(e.first, [](clients::ClientInfo&) {});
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
  PENDING[ctx.client_id] = Pending{std::vector<std::string>(ctx.argv.begin(), ctx.argv.end()), std::move(pending)};
  return std::string(pipeline::HELD_MARKER);
}

}  // namespace velmor::commands::cluster
