/*
 * Turns a parsed subscription command into changes to three places, the connection's own name
 * lists, its subscriber and the hub, and into the acknowledgement bytes for the client. A static
 * table gives each command its list, direction and acknowledgement word, so handle needs just one
 * subscribing path and one unsubscribing path. Names are added in the order subscriber, list, hub;
 * on removal the list lets go first and forget then clears the other two.
 */
#include "pubsub/subscriptions.h"

#include <algorithm>
#include <optional>

#include "base/names.h"
#include "resp/errors.h"

namespace velmor::pubsub {

namespace {

struct Row {
  std::string_view name;
  // Indexes lists_ and is passed on to the subscriber and the hub, so it has to stay below 3.
  std::size_t table;
  bool subscribe;
  std::string_view word;
};

constexpr Row ROWS[] = {
    {"SUBSCRIBE", CHANNELS, true, "subscribe"},
    {"PSUBSCRIBE", PATTERNS, true, "psubscribe"},
    {"SSUBSCRIBE", SHARD_CHANNELS, true, "ssubscribe"},
    {"UNSUBSCRIBE", CHANNELS, false, "unsubscribe"},
    {"PUNSUBSCRIBE", PATTERNS, false, "punsubscribe"},
    {"SUNSUBSCRIBE", SHARD_CHANNELS, false, "sunsubscribe"},
};

const Row* find_row(std::string_view name) {
  for (const Row& r : ROWS)
    if (base::is_word(name, r.name)) return &r;
  return nullptr;
}

}  // namespace

bool is_subscription_command(std::string_view name) {
  for (const Row& r : ROWS)
    if (name == r.name) return true;
  return false;
}

std::string subscribed_pong(std::span<const std::string_view> argv) {
  std::string out = "*2\r\n";
  write_bulk(out, "pong");
  // PING with an argument echoes it as the second element; a bare PING gets an empty bulk string
  // there.
  write_bulk(out, argv.size() > 1 ? argv[1] : std::string_view());
  return out;
}

std::string refused_in_context(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "-ERR Can't execute '" + lower +
         "': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context\r\n";
}

Subscriptions::~Subscriptions() {
  for (std::size_t t = 0; t < 3; ++t) {
    // The names are moved out because forget takes a view: the strings must outlive the loop,
    // while the list itself is already empty.
    std::vector<std::string> names = std::move(lists_[t]);
    lists_[t].clear();
    for (const std::string& n : names) forget(t, n);
  }
}

void Subscriptions::forget(std::size_t table, std::string_view name) {
  subscriber_->erase(table, name);
  hub_.remove(table, name, subscriber_.get());
}

// Channels and patterns share one total and shard channels have their own: with 2 channels, 1
// pattern and 4 shard channels, SUBSCRIBE reports 3 and SSUBSCRIBE 4.
uint64_t Subscriptions::count_for(std::size_t table) const {
  if (table == SHARD_CHANNELS) return lists_[SHARD_CHANNELS].size();
  return lists_[CHANNELS].size() + lists_[PATTERNS].size();
}

std::string Subscriptions::handle(std::span<const std::string_view> argv, uint8_t protocol, bool over_memory) {
  std::string out;
  if (argv.empty()) return out;
  const Row* row = find_row(argv[0]);
  if (row == nullptr) return out;
  const std::size_t t = row->table;
  std::vector<std::string>& list = lists_[t];

  if (row->subscribe) {
    if (argv.size() < 2) return "-" + resp::errors::wrong_arity(row->word) + "\r\n";
    if (over_memory) return "-OOM command not allowed when used memory > 'maxmemory'.\r\n";
    subscriber_->hold.store(true, std::memory_order_relaxed);
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string_view name = argv[i];
      // A name already held changes neither list nor hub but is still acknowledged: SUBSCRIBE a a
      // on a fresh connection stores one entry and answers twice with count 1.
      if (subscriber_->insert(t, name)) {
        list.emplace_back(name);
        hub_.add(t, name, subscriber_);
      }
      write_ack(out, protocol, row->word, name, count_for(t));
    }
    return out;
  }

  subscriber_->hold.store(true, std::memory_order_relaxed);
  if (argv.size() >= 2) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string_view name = argv[i];
      const auto it = std::find(list.begin(), list.end(), name);
      if (it != list.end()) {
        // Erasing first is fine for the call below, since name views argv and not the erased
        // string.
        list.erase(it);
        forget(t, name);
      }
      write_ack(out, protocol, row->word, name, count_for(t));
    }
    return out;
  }
  std::vector<std::string> names = std::move(list);
  list.clear();
  // Nothing held still earns one acknowledgement, with a null name. Its count need not be zero:
  // UNSUBSCRIBE with only 2 patterns held reports 2.
  if (names.empty()) {
    write_ack(out, protocol, row->word, std::nullopt, count_for(t));
    return out;
  }
  // Taken after the list was emptied, so it covers only what the command leaves alone. With 3
  // channels and 1 pattern, UNSUBSCRIBE starts from 1 + 3 and acknowledges 3, 2, 1.
  const uint64_t remaining = count_for(t);
  uint64_t count = remaining + names.size();
  for (const std::string& n : names) {
    forget(t, n);
    write_ack(out, protocol, row->word, n, --count);
  }
  return out;
}

}  // namespace velmor::pubsub
