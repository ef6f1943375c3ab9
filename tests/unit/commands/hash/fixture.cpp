/*
 * Runs hash commands through the pipeline with a context built from the test's settings, and turns
 * the records they log back into readable text. Logged records pile up in the sink until a test
 * takes them, so each take covers the commands since the last one. Hashes can also be planted
 * straight in the store, which logs nothing.
 */
#include "fixture.h"

#include "replication/recording_sink.h"


namespace hash_test {

std::vector<std::string> RecordingSink::take() {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const std::string& r : records_) {
    // *N CRLF then $len CRLF bytes CRLF per word.
    std::string line;
    std::size_t p = r.find("\r\n") + 2;
    while (p < r.size()) {
      const std::size_t e = r.find("\r\n", p);
      // For "$4\r\nHSET\r\n" at p = 4, e is 6 and len is 4, so p moves to 14. Going by length
      // keeps a CRLF inside a word intact.
      const std::size_t len = std::stoul(r.substr(p + 1, e - p - 1));
      if (!line.empty()) line += ' ';
      line += r.substr(e + 2, len);
      p = e + 2 + len + 2;
    }
    out.push_back(line);
  }
  records_.clear();
  return out;
}

std::string HashTest::run(const std::vector<std::string>& words, uint64_t client_id) {
  // The views point into words, which must outlive the call.
  std::vector<std::string_view> argv(words.begin(), words.end());
  command_context::CommandContext ctx{
      .argv = argv,
      .db = db,
      .client_id = client_id,
      .user = "default",
      .peer_addr = "127.0.0.1:5000",
      .protocol = protocol,
      .blocking = nullptr,
      .services = *services,
      .watch = nullptr,
      .aof = &log,
      .parking = nullptr,
      .logs = true,
      .skip_routing = false,
      .replicated = replicated,
      .left_unchanged = false,
  };
  const replication_test::LogSwitchedOn log_on;
  return pipeline::execute_command(ctx).reply;
}

void HashTest::put_expiring(std::string_view key, std::vector<std::pair<std::string, std::optional<uint64_t>>> fields) {
  types::HashInner h;
  for (auto& [name, d] : fields) {
    // The value is "v-" plus the name, so it is never an integer.
    h.fields.insert(name, types::ElemBytes("v-" + name));
    if (d) h.expiries.insert(name, *d);
  }
  auto w = store::shard_for(services->store, db, key).write();
  w.map().insert(key, types::VelmorValue::from_expiring_hash(std::move(h)));
}

}  // namespace hash_test
