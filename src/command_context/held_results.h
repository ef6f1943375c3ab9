// command_context (held_results): the results of work a request handed to
// threads of their own, kept for the re-run of that request.
//
// A worker never waits: the request answers the held marker and is run again
// later; the re-run with the same words collects the result. Another request
// of the client means the held one ended some other way (its re-run was
// refused before it got here), so a finished result is dropped then.
//
// The work is a `std::shared_future<T>`, or any type with `bool ready() const`
// (never blocks) and `T take()` (REQUIRES: ready()), for work that reports
// its end some other way (threads counting themselves off).
//
// Concurrency: one table per worker thread (`thread_local`); a connection
// stays on its worker, so its re-runs come to the same table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "clients/registry.h"
#include "command_context/context.h"

namespace velmor::command_context {

namespace held_results_internal {
template <class W>
struct IsSharedFuture : std::false_type {};
template <class U>
struct IsSharedFuture<std::shared_future<U>> : std::true_type {};
}  // namespace held_results_internal

template <class T, class Work = std::shared_future<T>>
class HeldResults {
 public:
  constexpr HeldResults() noexcept = default;

  // Whether no request of this worker is held here.
  bool empty() const noexcept { return pending_.empty(); }

  // The result for this request once ready (then forgotten), `held` while it
  // is not; nothing when the client has none for this request. `also`: words
  // besides the request's own that the work must have been started with
  // (a request whose one run may start different work).
  std::optional<T> collect(const CommandContext& ctx, T held, std::span<const std::string> also = {}) {
    if (ctx.parking == nullptr || pending_.empty()) return std::nullopt;
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.client_id == ctx.client_id; });
    if (it == pending_.end()) return std::nullopt;
    if (!std::equal(it->argv.begin(), it->argv.end(), ctx.argv.begin(), ctx.argv.end()) ||
        !std::equal(it->also.begin(), it->also.end(), also.begin(), also.end())) {
      if (ready(it->work)) pending_.erase(it);
      return std::nullopt;
    }
    if (!ready(it->work)) return held;
    T out = take(it->work);
    pending_.erase(it);
    return out;
  }

  // What the client has for this request, changing nothing: none, or
  // whether its work is done.
  std::optional<bool> done_for(const CommandContext& ctx, std::span<const std::string> also = {}) const {
    const Pending* p = find(ctx, also);
    if (p == nullptr) return std::nullopt;
    return ready(p->work);
  }

  // Forgets the client's work for this request; its result when it was done.
  std::optional<T> forget(const CommandContext& ctx, std::span<const std::string> also = {}) {
    const Pending* p = find(ctx, also);
    if (p == nullptr) return std::nullopt;
    const auto it = pending_.begin() + (p - pending_.data());
    std::optional<T> out;
    if (ready(it->work)) out = take(it->work);
    pending_.erase(it);
    return out;
  }

  // Keeps `work` for the re-run of this request (in place of any the client
  // had); first drops finished work of clients that left before collecting it.
  void hold(const CommandContext& ctx, Work work, std::span<const std::string> also = {}) {
    std::erase_if(pending_, [&](const Pending& p) {
      return p.client_id == ctx.client_id ||
             (ready(p.work) && !ctx.services.registry->update(p.client_id, [](clients::ClientInfo&) {}));
    });
    pending_.push_back(Pending{ctx.client_id, std::vector<std::string>(ctx.argv.begin(), ctx.argv.end()),
                               std::vector<std::string>(also.begin(), also.end()), std::move(work)});
  }

 private:
  struct Pending {
    uint64_t client_id;
    std::vector<std::string> argv;
    std::vector<std::string> also;
    Work work;
  };
  const Pending* find(const CommandContext& ctx, std::span<const std::string> also) const {
    for (const Pending& p : pending_) {
      if (p.client_id != ctx.client_id) continue;
      if (!std::equal(p.argv.begin(), p.argv.end(), ctx.argv.begin(), ctx.argv.end()) ||
          !std::equal(p.also.begin(), p.also.end(), also.begin(), also.end()))
        return nullptr;
      return &p;
    }
    return nullptr;
  }
  static bool ready(const Work& w) {
    if constexpr (held_results_internal::IsSharedFuture<Work>::value) {
      return w.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    } else {
      return w.ready();
    }
  }
  static T take(Work& w) {
    if constexpr (held_results_internal::IsSharedFuture<Work>::value) {
      return w.get();
    } else {
      return w.take();
    }
  }
  // A few entries at most (one per client with a held request).
  std::vector<Pending> pending_;
};

}  // namespace velmor::command_context
