// A store with one client context that runs commands straight through one or
// more families' handles (no pipeline), so replies compare byte for byte in
// either protocol. The family fixtures of tests/unit/commands/ derive from it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "store/store.h"
#include "types/value.h"
#include "process/services.h"

namespace test_support {

class FamilyHarness {
 public:
  using Handle = velmor::command_context::MaybeReply (*)(velmor::command_context::CommandContext&, std::string_view);

  // `handles` are tried in order; `databases` of the store.
  FamilyHarness(std::initializer_list<Handle> handles, std::size_t databases)
      : services(velmor::process::new_services(velmor::store::new_store(databases, 8))), handles_(handles) {}

  // Runs the command (first word is the name; upper-cased as the pipeline does).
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
    velmor::command_context::CommandContext ctx{
        .argv = argv,
        .db = db,
        .client_id = 1,
        .user = "default",
        .peer_addr = "127.0.0.1:1",
        .protocol = protocol,
        .services = *services,
        .replicated = replicated,
        .schema_probe = schema_probe,
    };
    for (Handle h : handles_)
      if (velmor::command_context::MaybeReply reply = h(ctx, name)) {
        schema_outcome.store(ctx.schema_outcome, std::memory_order_relaxed);
        return *reply;
      }
    return "<not ours>";
  }

  // Puts a value of another kind (an empty list) under `key`.
  void put_list(std::string_view key) {
    auto w = velmor::store::shard_for(services->store, db, key).write();
    w.map().insert(key, velmor::types::VelmorValue::new_list());
  }
  bool exists(std::string_view key) {
    auto r = velmor::store::shard_for(services->store, db, key).read();
    return r.map().peek(key).has_value();
  }

  std::shared_ptr<velmor::command_context::Services> services;
  uint64_t db = 0;
  uint8_t protocol = 2;
  bool replicated = false;
  // Runs search-schema commands as the pipeline's look after their spread.
  bool schema_probe = false;
  // What the last command that ran said it came to (a search-schema command's).
  // Atomic: tests run commands through one harness from several threads.
  std::atomic<velmor::command_context::SchemaOutcome> schema_outcome{
      velmor::command_context::SchemaOutcome::refused};

 private:
  std::vector<Handle> handles_;
};

}  // namespace test_support
