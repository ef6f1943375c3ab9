/*
 * Fetches one redirect from a release page, reads a version tag out of it and prints a boxed
 * notice when that version is newer than the running one. Control starts in
 * wait_for_release_check, which launches a detached thread through start and then sleeps in
 * Pending::wait_until. The thread passes the fetched head to release_from and hands the Outcome
 * back through a mutex-guarded block that both sides own by shared_ptr. Back on the calling
 * thread, version_key and is_newer decide whether notice_text is printed. The thread works on its
 * own copies of the URL and settings, so it can outlast the wait.
 */
#include "process/release_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/cond_var.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "config/config.h"
#include "process/release_check_https.h"

namespace velmor::process::release_check {

// The one-result channel between the thread and start-up. The thread holds a
// Sender, whose end (sending or not) wakes the waiter; the waiter may be gone
// by then, and the shared state outlives whichever side ends last.
struct Pending::Shared {
  base::Mutex mutex;
  base::CondVar changed;
  std::optional<Outcome> outcome VELMOR_GUARDED_BY(mutex);
  // Never goes back to false. Sender::send stores the outcome before the destructor sets this, so
  // a waiter that sees both still takes the outcome.
  bool sender_gone VELMOR_GUARDED_BY(mutex) = false;
};

namespace {

constexpr std::string_view THREAD_NAME = "update-check";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Sends the thread's single result; ending without sending also wakes the
// waiter, which then stops at once instead of sitting out the deadline.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Pending::Shared> shared) : shared_(std::move(shared)) {}
  // A copy's destructor would set sender_gone while the thread is still fetching and so end the
  // wait early.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    {
      base::MutexLock lock(shared_->mutex);
      // Written under the mutex so the waiter cannot miss it between testing its condition and
      // going to sleep. The inner block then releases the mutex before the notify, so the woken
      // waiter need not block on it.
      shared_->sender_gone = true;
    }
    shared_->changed.notify_all();
  }
  void send(Outcome outcome) {
    {
      base::MutexLock lock(shared_->mutex);
      shared_->outcome = std::move(outcome);
    }
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Pending::Shared> shared_;
};

// next_code_point moves i forward itself, so the loop header only counts. A two-byte "é" adds one,
// not two.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) base::next_code_point(text, i);
  return count;
}

// The lines of a head split at LF, a CR before the LF dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
  // The views point into head and must not outlive it. There is at least one line even for empty
  // input, and text ending in LF yields a last empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// A redirect target we are willing to show the operator: an absolute https
// address with no control characters (C0, space, DEL, C1) anywhere.
bool is_plain_https_prefix(std::string_view prefix) {
  if (prefix.size() < 8 || prefix.substr(0, 8) != "https://") return false;
  for (std::size_t i = 0; i < prefix.size();) {
    // Decoded code points are tested, not bytes: "É" is C3 89 in UTF-8, and a byte test would take
    // 89 for a C1 control.
    char32_t c = base::next_code_point(prefix, i);
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

void debug_line(const std::string& text) {
  if (base::loglevel::enabled(base::loglevel::DEBUG)) {
    base::loglevel::write(base::loglevel::DEBUG, "update check: " + text);
  }
}

// The thread's body: one fetch, one parse, one result.
void run_check(const std::string& url, const FetchSettings& settings, Sender& sender) {
  std::variant<Head, Failure> fetched = https_head(url, settings);
  if (Failure* failure = std::get_if<Failure>(&fetched)) {
    sender.send(std::move(*failure));
    return;
  }
  sender.send(release_from(std::get<Head>(fetched).text));
}

}  // namespace

bool holds_true_value(const char* value) {
  if (value == nullptr) return false;
  std::string_view text(value);
  if (text.empty() || !base::is_valid_utf8(text)) return false;
  return text != "0" && !base::ascii_iequal(text, "false");
}

bool enabled(const config::Config& options) {
  return options.update_check && !holds_true_value(std::getenv("VELMOR_NO_UPDATE_CHECK")) &&
         !holds_true_value(std::getenv("CI"));
}

Outcome release_from(std::string_view head) {
  // Status: the second word, whatever the protocol word says.
  std::vector<std::string> words = base::split_words(head);
  // "HTTP/1.1 302 Found" gives 302. A single word, or a second word that is no number up to 65535,
  // leaves the status empty.
  std::optional<uint64_t> status = words.size() >= 2 ? base::read_unsigned(words[1], 65535) : std::nullopt;
  if (!status) return Failure{"no HTTP status in the reply"};
  if (*status < 300 || *status > 399) return Failure{"HTTP " + std::to_string(*status) + ", not a redirect"};

  // Location: the first header line that names it; later lines are not read.
  std::optional<std::string_view> location;
  std::vector<std::string_view> lines = head_lines(head);
  // Index 0 is the status line. A Location with an empty value still ends the search, and then
  // counts as NoRelease because it holds no marker.
  for (std::size_t i = 1; i < lines.size() && !location; ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (base::ascii_iequal(base::trim_unicode_space(lines[i].substr(0, colon)), "location")) {
      location = base::trim_unicode_space(lines[i].substr(colon + 1));
    }
  }
  if (!location) return Failure{"a redirect without a Location"};

  // The last marker wins, so the tag is whatever follows it up to the end of the target. A query
  // such as "v1.2?x=1" therefore stays in the tag and fails is_version_tag.
  std::size_t marker = location->rfind(TAG_MARKER);
  if (marker == std::string_view::npos) return NoRelease{};
  std::string_view tag = location->substr(marker + TAG_MARKER.size());
  if (!is_version_tag(tag)) {
    // The tag comes from the network, so it is escaped before it can reach the log.
    std::string text = "'";
    text += base::escape_for_log(tag);
    text += "' is not a version tag";
    return Failure{std::move(text)};
  }
  // The tag has passed its own character test and the marker is a constant, so checking the part
  // before the marker covers the rest of the URL.
  if (!is_plain_https_prefix(location->substr(0, marker))) return Failure{"an unexpected Location"};
  // location is a view into head, so both strings are copied out here.
  return Release{std::string(tag), std::string(*location)};
}

bool is_version_tag(std::string_view tag) {
  if (tag.size() > TAG_LIMIT) return false;
  if (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  std::string_view core = tag;
  std::optional<std::string_view> prerelease;
  if (std::size_t dash = tag.find('-'); dash != std::string_view::npos) {
    core = tag.substr(0, dash);
    prerelease = tag.substr(dash + 1);
  }
  // Digits seen since the last dot. Zero at a dot or at the end means an empty part, which refuses
  // "1..2", ".1", "1." and an empty core.
  std::size_t part_length = 0;
  for (char c : core) {
    if (c == '.') {
      if (part_length == 0) return false;
      part_length = 0;
    } else if (is_ascii_digit(c)) {
      ++part_length;
    } else {
      return false;
    }
  }
  if (part_length == 0) return false;
  if (prerelease) {
    if (prerelease->empty()) return false;
    for (char c : *prerelease) {
      // A second dash is refused here: "1.0-rc.1" passes, "1.0-rc-1" does not.
      if (!is_ascii_alnum(c) && c != '.') return false;
    }
  }
  return true;
}

std::optional<VersionKey> version_key(std::string_view text) {
  text = base::trim_unicode_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // "v1.4.0-rc1" becomes numbers {1, 4, 0} and pre-release "rc1"; "1.4-" counts as having no
  // pre-release.
  VersionKey key;
  std::string_view core = text;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    key.prerelease = std::string(text.substr(dash + 1));
    key.has_prerelease = !key.prerelease.empty();
  }
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::optional<uint64_t> number = base::read_unsigned(part, UINT64_MAX);
    // A tag may pass is_version_tag and still end here, since 40 bytes leave room for a number
    // beyond 64 bits.
    if (!number) return std::nullopt;
    key.numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

bool is_newer(const VersionKey& release, const VersionKey& build) {
  const std::size_t length = std::max(release.numbers.size(), build.numbers.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Missing parts count as 0, so 1.2 equals 1.2.0. Parts compare as numbers, which puts 1.10
    // above 1.9.
    uint64_t a = i < release.numbers.size() ? release.numbers[i] : 0;
    uint64_t b = i < build.numbers.size() ? build.numbers[i] : 0;
    if (a != b) return a > b;
  }
  // Reached only with equal numbers: 1.2.0 is newer than a 1.2.0-rc1 build, while 1.2.0-rc1 is not
  // newer than a 1.2.0 build.
  if (build.has_prerelease && !release.has_prerelease) return true;
  if (build.has_prerelease && release.has_prerelease) return release.prerelease > build.prerelease;
  return false;
}

std::string notice_text(const Release& release, std::string_view running_version) {
  std::string_view shown_tag = release.tag;
  while (!shown_tag.empty() && shown_tag.front() == 'v') shown_tag.remove_prefix(1);
  const std::string lines[2] = {
      "A new Velmor release is available: " + std::string(shown_tag) + " (you are running " +
          std::string(running_version) + ").",
      "Download it from " + release.url,
  };
  const std::size_t width = std::max(scalar_count(lines[0]), scalar_count(lines[1]));
  // The extra 2 covers the space on each side of the text between the bars.
  const std::string border = "  +" + std::string(width + 2, '-') + "+\n";
  std::string out = "\n" + border;
  for (const std::string& line : lines) {
    // width is the larger of the two counts, so this subtraction cannot wrap below zero.
    out += "  | " + line + std::string(width - scalar_count(line), ' ') + " |\n";
  }
  out += border + "\n\n";
  return out;
}

std::optional<Outcome> Pending::wait_until(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(shared_->mutex);
  // Tested before the first sleep, so a result sent earlier returns at once, and again after each
  // wake-up, which may be spurious. After a timeout the outcome is still read below under the
  // lock.
  while (!shared_->outcome.has_value() && !shared_->sender_gone) {
    if (!shared_->changed.wait_until(shared_->mutex, deadline)) break;
  }
  std::optional<Outcome> outcome = std::move(shared_->outcome);
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  shared_->outcome.reset();
  return outcome;
}

std::optional<Pending> start(std::string url) {
  auto shared = std::make_shared<Pending::Shared>();
  FetchSettings settings;
  // Read on the calling thread before the new one exists. A variable set to an empty string leaves
  // roots_file empty, which selects the system's store.
  if (const char* roots = std::getenv(TEST_ROOTS_VARIABLE)) settings.roots_file = roots;
  try {
    std::thread thread([url = std::move(url), settings = std::move(settings), shared] {
      base::thread_names::set_current(THREAD_NAME);
      // Declared outside the try block so that the handler can still send, and so that its
      // destructor wakes the waiter after either path.
      Sender sender(shared);
      try {
        run_check(url, settings, sender);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the whole process, so it
        // becomes a Failure instead.
        sender.send(Failure{e.what()});
      }
    });
    // Destroying a joinable std::thread terminates the process, and joining would hold start-up
    // until the fetch ends.
    thread.detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return Pending(std::move(shared));
}

void wait_for_release_check(const config::Config& options) {
  if (!enabled(options)) return;
  std::optional<Pending> pending = start(options.update_check_url);
  if (!pending) return;
  // Uses the steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  std::optional<Outcome> outcome = pending->wait_until(deadline);
  if (!outcome) {
    debug_line("no reply within " + std::to_string(WAIT_LIMIT.count()) + " ms");
    return;
  }
  if (const Failure* failure = std::get_if<Failure>(&*outcome)) {
    debug_line(failure->text);
    return;
  }
  const Release* release = std::get_if<Release>(&*outcome);
  // Only NoRelease is left at this point, and it ends without a log line.
  if (release == nullptr) return;
  std::optional<VersionKey> found = version_key(release->tag);
  std::optional<VersionKey> running = version_key(RUNNING_VERSION);
  if (!found || !running || !is_newer(*found, *running)) return;
  const std::string text = notice_text(*release, RUNNING_VERSION);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output may be fully buffered when it is not a terminal; flushing makes the notice
  // appear now.
  std::fflush(stdout);
}

}  // namespace velmor::process::release_check
