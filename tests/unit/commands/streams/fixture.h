// The string family's test store and context, running stream commands straight
// through the stream family's handle (no pipeline), with the effects that
// stand for each command for replicas and the log.
#pragma once

#include <string>
#include <vector>

#include "commands/streams/streams.h"
#include "commands/strings/fixture.h"
#include "replication/recording_sink.h"
#include "replication/script_feed.h"

namespace streams_test {

using strings_test::bulk;
using strings_test::err;
using strings_test::integer;
using strings_test::NIL;
using strings_test::OK;
using strings_test::WRONGTYPE;

using Effects = std::vector<std::vector<std::string>>;

class Streams : public strings_test::Family {
 public:
  // Runs the command as a client whose writes are logged, so that effects
  // are recorded.
  std::string run(std::initializer_list<std::string_view> words) {
    std::vector<std::string_view> argv(words.begin(), words.end());
    return run_views(argv);
  }
  std::string run_views(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    command_context::CommandContext ctx = context(argv);
    ctx.logs = true;
    const replication_test::LogSwitchedOn log_on;
    auto reply = commands::streams::handle(ctx, name);
    return reply ? *reply : std::string("<not ours>");
  }
  // The effects the last command recorded.
  Effects effects() const { return replication::script_feed::recorded_effects(); }
  bool changed() const { return replication::script_feed::CHANGED; }
};

inline std::string array(std::initializer_list<std::string_view> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (auto i : items) out += bulk(i);
  return out;
}
inline std::string entry(std::string_view id, std::initializer_list<std::string_view> fields) {
  return "*2\r\n" + bulk(id) + array(fields);
}

}  // namespace streams_test
