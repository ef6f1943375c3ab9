// A store with one client context that runs JSON commands straight through
// the family's handle (no pipeline), so replies compare byte for byte in
// either protocol.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "commands/json/json.h"
#include "store/store.h"

using namespace velmor;

namespace json_test {

class Family {
 public:
  Family() : services(commands::new_services(store::new_store(2, 8))) {}

  std::string run(std::initializer_list<std::string_view> words) {
    return run_views(std::vector<std::string_view>(words.begin(), words.end()));
  }
  std::string run(const std::vector<std::string>& words) {
    return run_views(std::vector<std::string_view>(words.begin(), words.end()));
  }
  std::string run_views(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    commands::CommandContext ctx{
        .argv = argv,
        .db = db,
        .client_id = 1,
        .user = "default",
        .peer_addr = "127.0.0.1:1",
        .protocol = protocol,
        .services = *services,
    };
    auto reply = commands::json::handle(ctx, name);
    return reply ? *reply : std::string("<not ours>");
  }

  void put_list(std::string_view key) {
    auto w = store::shard_for(services->store, db, key).write();
    w.map().insert(key, types::VelmorValue::new_list());
  }
  bool exists(std::string_view key) {
    auto r = store::shard_for(services->store, db, key).read();
    return r.map().peek(key).has_value();
  }

  std::shared_ptr<commands::Services> services;
  uint64_t db = 0;
  uint8_t protocol = 2;
};

inline std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string err(std::string_view s) { return "-" + std::string(s) + "\r\n"; }
inline std::string integer(long long v) { return ":" + std::to_string(v) + "\r\n"; }
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += i;
  return out;
}
inline const std::string NIL = "$-1\r\n";
inline const std::string NULL3 = "_\r\n";
inline const std::string OK = "+OK\r\n";

}  // namespace json_test
