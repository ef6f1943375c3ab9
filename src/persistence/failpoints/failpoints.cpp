/*
 * Parks a thread at a named point by creating a marker file and polling until that file is gone.
 * failpoint() looks the name up in the list that names() parsed, takes the next arrival number
 * from count_hit, builds the file name from both and waits. The list and the delay are set once
 * and read without a lock; the hit counts keep changing and sit under HITS_MU, which is released
 * before the wait starts.
 */
#include "persistence/failpoints/failpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace velmor::persistence::failpoints {

namespace {

// An unset variable gives nullopt, an empty one an engaged empty view. The view points into the
// environment, so the callers here parse it at once and keep only the result.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

const std::vector<std::string>& names() {
  static const std::vector<std::string> listed = parse_failpoint_names(env("VELMOR_TEST_FAILPOINTS"));
  return listed;
}

base::Mutex HITS_MU;
std::vector<std::pair<std::string, uint64_t>> HITS VELMOR_GUARDED_BY(HITS_MU);

uint64_t count_hit(std::string_view name) {
  base::MutexLock g(HITS_MU);
  for (auto& [n, count] : HITS)
    if (n == name) return ++count;
  HITS.emplace_back(std::string(name), 1);
  return 1;
}

// A stat error other than ENOENT counts as present, so an unclear answer keeps the thread waiting
// instead of releasing it early.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::vector<std::string> parse_failpoint_names(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value || !base::is_valid_utf8(*value)) return out;
  std::string_view rest = *value;
  // "a, b,," gives "a" and "b": empty pieces are dropped, and the last piece has no comma, so
  // substr(0, npos) takes all that is left.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = base::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::chrono::milliseconds> parse_replay_delay(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::optional<uint64_t> ms = base::read_unsigned(*value, UINT64_MAX);
  if (!ms) return std::nullopt;
  // Beyond what a duration holds: as long as it can be (for ever, in practice).
  const auto most = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, most)));
}

std::string failpoint_marker(std::string_view name, uint64_t hit) {
  return "failpoint." + std::string(name) + "." + std::to_string(hit);
}

bool failpoint_named(std::string_view name) {
  const std::vector<std::string>& listed = names();
  return !listed.empty() && std::find(listed.begin(), listed.end(), name) != listed.end();
}

namespace detail {
// Dynamic initialisation: the environment is read before main, once.
const bool ANY_LISTED = !names().empty();

void listed_command_failpoint(std::string_view stage, std::string_view upper_name) {
  failpoint(std::string(stage) + base::ascii_lower(upper_name));
}
}  // namespace detail

void failpoint(std::string_view name) {
  if (!failpoint_named(name)) return;
  // The hit is counted before the file is opened, so an arrival whose marker cannot be created
  // still uses up its number.
  const std::string marker = failpoint_marker(name, count_hit(name));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::close(fd);
  if (base::loglevel::enabled(base::loglevel::WARN))
    base::loglevel::write(base::loglevel::WARN, "Test failpoint " + marker + " reached — waiting for it to be removed");
  while (exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<std::chrono::milliseconds> test_replay_delay() {
  static const std::optional<std::chrono::milliseconds> delay =
      parse_replay_delay(env("VELMOR_TEST_REPLAY_DELAY_MS"));
  return delay;
}

}  // namespace velmor::persistence::failpoints
