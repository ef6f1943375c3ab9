// Runs one command family's handler in-process against a fresh one-database
// store, the way the pipeline would call it, for benchmarks that measure a
// family without the network.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "store/store.h"
#include "process/services.h"

namespace bench_util {

template <auto Handle>
class FamilyRunner {
 public:
  FamilyRunner() : services_(velmor::process::new_services(velmor::store::new_store(1))) {}
  std::string run(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    velmor::command_context::CommandContext ctx{
        .argv = argv, .db = db_, .user = "default", .protocol = 2, .services = *services_};
    return *Handle(ctx, name);
  }

 private:
  std::shared_ptr<velmor::command_context::Services> services_;
  uint64_t db_ = 0;
};

}  // namespace bench_util
