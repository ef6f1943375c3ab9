// pubsub::Subscriptions: one connection's side of pub/sub — what it is
// subscribed to, the six subscription commands with their acknowledgements,
// and the clean-up when it stops being subscribed.
//
// Held by the connection task from the first subscription command on; the
// task drops it once all three lists are empty after a command, and when the
// connection ends. Dropping forgets every name in the hub.
//
// Concurrency: used only on the connection's own task. It takes the
// subscriber's mutex and the hub's exclusive lock one after the other, never
// together.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pubsub/hub.h"

namespace velmor::pubsub {

// Whether `name` (already upper-cased) is one of SUBSCRIBE, UNSUBSCRIBE,
// PSUBSCRIBE, PUNSUBSCRIBE, SSUBSCRIBE, SUNSUBSCRIBE.
bool is_subscription_command(std::string_view name);

// The reply PING gets in the RESP2 subscribed context.
std::string subscribed_pong(std::span<const std::string_view> argv);
// The refusal of any other command in the RESP2 subscribed context.
std::string refused_in_context(std::string_view name);

class Subscriptions {
 public:
  Subscriptions(PubSubHub hub, std::shared_ptr<Subscriber> subscriber)
      : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions();

  // Runs one of the six commands (argv[0] is its name, any case); the reply
  // bytes, empty when the name is none of them. `over_memory`: the memory
  // limit is exceeded under noeviction (subscribe forms are refused).
  std::string handle(std::span<const std::string_view> argv, uint8_t protocol, bool over_memory);

  bool empty() const { return lists_[0].empty() && lists_[1].empty() && lists_[2].empty(); }
  // Numbers of channels, patterns and shard channels held.
  std::array<std::size_t, 3> sizes() const { return {lists_[0].size(), lists_[1].size(), lists_[2].size()}; }
  const std::shared_ptr<Subscriber>& subscriber() const { return subscriber_; }

 private:
  void forget(std::size_t table, std::string_view name);
  uint64_t count_for(std::size_t table) const;

  PubSubHub hub_;
  std::shared_ptr<Subscriber> subscriber_;
  std::array<std::vector<std::string>, 3> lists_;
};

}  // namespace velmor::pubsub
