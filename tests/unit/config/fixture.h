// A server's settings in a known state for each test: default options, fresh
// services, a users table with the default user of requirepass, a
// replication state of a master, the remembered settings back at their
// seeds, log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acl/users.h"
#include "clients/registry.h"
#include "commands/server/config_backend.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "replication/state.h"
#include "search/settings/settings.h"
#include "types/array.h"
#include "types/ts.h"

using namespace velmor;

class ConfigFixture : public ::testing::Test {
 protected:
  config::Config options;
  config::in_force::Services services;
  replication::ReplState repl;
  commands::server::ConfigContext ctx{options, services, repl};
  std::vector<std::pair<uint8_t, std::string>> logged;

  void SetUp() override {
    services.clients_that_fit = [](uint64_t n) { return config::in_force::ClientsFit{std::nullopt, n}; };
    config::in_force::capture_log_for_tests(
        [this](uint8_t level, std::string_view line) { logged.emplace_back(level, std::string(line)); });
    reseed();
  }
  void TearDown() override { config::in_force::capture_log_for_tests(nullptr); }

  // Starts the settings in force again from `options`.
  void reseed() {
    reset_run_time_settings();
    seed();
  }

  // The settings that live outside the option set, back at their defaults
  // (what a configuration file's run-time lines start from).
  void reset_run_time_settings() {
    config::reset_remembered_for_tests();
    types::ARRAY_SLICE_SIZE = types::ARRAY_SLICE_SIZE_DEFAULT;
    types::ARRAY_SPARSE_KMAX = types::ARRAY_SPARSE_KMAX_DEFAULT;
    types::ARRAY_SPARSE_KMIN = types::ARRAY_SPARSE_KMIN_DEFAULT;
    types::DEFAULT_DUPLICATE_POLICY = types::DuplicatePolicy::LAST;
    clients::MAX_CLIENTS = 10000;
    config::in_force::TRACKING_DEFAULT_MAX_KEYS = config::in_force::TRACKING_MAX_KEYS_DEFAULT;
    config::in_force::STREAM_NODE_MAX_BYTES = config::in_force::STREAM_NODE_MAX_BYTES_DEFAULT;
    config::in_force::STREAM_NODE_MAX_ENTRIES = config::in_force::STREAM_NODE_MAX_ENTRIES_DEFAULT;
    config::in_force::LATENCY_THRESHOLD_MS = 0;
    search::settings::reset_for_tests();
  }

  // The settings in force from `options`, as start-up sets them.
  void seed() {
    commands::server::seed_settings_in_force(options, services);
    acl::install_server_users(std::make_shared<acl::Users>(options.requirepass));
    logged.clear();
  }

  commands::server::Reply set(std::vector<std::string> args) {
    return commands::server::config_set(ctx, args);
  }

  // The value CONFIG GET shows for exactly this name, or "<none>".
  std::string get(const std::string& name) {
    for (const config::Row& row : commands::server::config_get(ctx, {name})) {
      if (row.name == name) return row.value;
    }
    return "<none>";
  }
};
