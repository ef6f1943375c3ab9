// A store with one client context that runs string commands straight through
// the family's handle (no pipeline), so replies can be compared byte for byte.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "commands/strings/strings.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace strings_test {

class Family {
 public:
  Family() : services(process::new_services(store::new_store(4, 8))) {}

  // Runs the command (first word is the name; upper-cased as the pipeline does).
  std::string run(std::initializer_list<std::string_view> words) {
    return run_views(std::vector<std::string_view>(words.begin(), words.end()));
  }
  std::string run(const std::vector<std::string>& words) {
    return run_views(std::vector<std::string_view>(words.begin(), words.end()));
  }
  // The arguments are borrowed, never copied (values may be hundreds of MB).
  std::string run_views(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    command_context::CommandContext ctx = context(argv);
    auto reply = commands::strings::handle(ctx, name);
    return reply ? *reply : std::string("<not ours>");
  }

  // A client context over `argv` (borrowed) for this store.
  command_context::CommandContext context(const std::vector<std::string_view>& argv) {
    return command_context::CommandContext{
        .argv = argv,
        .db = db,
        .client_id = 1,
        .user = "default",
        .peer_addr = "127.0.0.1:1",
        .protocol = protocol,
        .blocking = nullptr,
        .services = *services,
        .watch = nullptr,
        .aof = nullptr,
        .parking = nullptr,
        .logs = false,
        .skip_routing = false,
        .replicated = replicated,
        .left_unchanged = false,
    };
  }

  // Puts a non-string value (an empty list) under `key`.
  void put_list(std::string_view key) {
    auto w = store::shard_for(services->store, db, key).write();
    w.map().insert(key, types::VelmorValue::new_list());
  }
  // The deadline of `key` (unix ms), if it has one.
  std::optional<uint64_t> deadline(std::string_view key) {
    auto r = store::shard_for(services->store, db, key).read();
    auto v = r.map().peek_expiring(key);
    if (!v) return std::nullopt;
    return v->second;
  }
  bool exists_raw(std::string_view key) {
    auto r = store::shard_for(services->store, db, key).read();
    return r.map().peek(key).has_value();
  }

  std::shared_ptr<command_context::Services> services;
  uint64_t db = 0;
  uint8_t protocol = 2;
  bool replicated = false;
};

inline std::string bulk(std::string_view s) {
  std::string out("$");
  out.append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
  return out;
}
inline std::string err(std::string_view s) { return std::string("-").append(s).append("\r\n"); }
inline std::string integer(long long v) { return std::string(":").append(std::to_string(v)).append("\r\n"); }
inline const std::string OK = "+OK\r\n";
inline const std::string NIL = "$-1\r\n";
inline const std::string WRONGTYPE = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
inline const std::string SYNTAX = "-ERR syntax error\r\n";
inline const std::string NOT_INT = "-ERR value is not an integer or out of range\r\n";

}  // namespace strings_test
