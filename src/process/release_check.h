// process::release_check: the start-up question to the release page whether a
// newer release than this build exists.
//
// Start-up (process::startup::run) calls `wait_for_release_check` once, after
// the logger is configured and before the banner. When the check is enabled it
// runs on a detached thread, "update-check", that fetches the head of one
// HTTPS reply from `update-check-url` (release_check_https.h) and turns its
// redirect into a release; start-up waits at most 1.5 s for that single result
// and prints a boxed notice on standard output when the release is newer than
// this build. Every failure and a silent page are visible at DEBUG level only:
// the check never stops, fails or delays the start beyond the wait.
//
// The parsers and the comparison below are pure, so their tables of cases run
// without a network.
//
// Concurrency: one detached thread sends at most one result through `Pending`;
// start-up is the only receiver and stops looking at the deadline. A result
// sent later is dropped with the shared state. Nothing else is shared: the
// thread takes no lock of the server and touches no static of start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::config {
struct Config;
}

namespace velmor::process::release_check {

// The version of this build, compared with the release the page names.
inline constexpr std::string_view RUNNING_VERSION = VELMOR_VERSION;
// How long start-up waits for the result, from the start of the thread.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{1500};
// A redirect target names the newest release after this marker.
inline constexpr std::string_view TAG_MARKER = "/releases/tag/";
inline constexpr std::size_t TAG_LIMIT = 40;
// Names a PEM file whose certificates become the only trusted roots of the
// check, in place of the system's store. Lets tests run the check against a
// local server with a certificate made on the spot; unset in production.
inline constexpr const char* TEST_ROOTS_VARIABLE = "VELMOR_TEST_UPDATE_CHECK_CA_FILE";

// The release a redirect names.
struct Release {
  std::string tag;  // as found after TAG_MARKER, a leading "v" included
  std::string url;  // the whole redirect target, trimmed; starts with https://
  bool operator==(const Release&) const = default;
};

// The redirect named no release tag: not a failure, and silent.
struct NoRelease {
  bool operator==(const NoRelease&) const = default;
};

// One line telling why the check found nothing; logged at DEBUG only.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

using Outcome = std::variant<Release, NoRelease, Failure>;

// The comparable form of a version text.
struct VersionKey {
  std::vector<uint64_t> numbers;  // at least one
  bool has_prerelease = false;    // a non-empty part follows the first "-"
  std::string prerelease;         // empty when there is none
  bool operator==(const VersionKey&) const = default;
};

// Whether a variable's value turns the check off: present, valid UTF-8, not
// empty and neither "0" nor "false" in any ASCII case. (So "no" and "off"
// turn it off too: only an explicit false-looking value leaves it on.)
bool holds_true_value(const char* value);

// The check runs when `update-check` is on and neither VELMOR_NO_UPDATE_CHECK
// nor CI holds a true value.
bool enabled(const config::Config& options);

// The release a reply head names, no release, or why there is none.
Outcome release_from(std::string_view head);

// Whether `tag` is a version tag: at most 40 bytes, one optional leading
// lower-case "v", a dotted core of digit runs, and an optional pre-release of
// ASCII letters, digits and dots after the first "-".
bool is_version_tag(std::string_view tag);

// The key of a version text (white space trimmed, every leading "v" dropped),
// or none when a core part is not an unsigned 64-bit number.
std::optional<VersionKey> version_key(std::string_view text);

// Whether `release` is newer than `build`: numbers first (the shorter list
// padded with zeros), then a release without a pre-release beats a build with
// one, and of two pre-releases the byte-wise greater wins. Equal versions are
// never newer.
bool is_newer(const VersionKey& release, const VersionKey& build);

// The boxed notice for a newer release, blank lines included, exactly as
// printed on standard output. The box is as wide as the longer line counted in
// Unicode scalar values, so both content lines end in the same column.
std::string notice_text(const Release& release, std::string_view running_version);

// The receiving end of the one result of a started check.
class Pending {
 public:
  struct Shared;
  explicit Pending(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The result, or none when `deadline` passed or the thread ended without
  // sending. Called once.
  std::optional<Outcome> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the detached "update-check" thread over a copy of `url` and returns
// at once. None when the thread cannot be started (the check is then skipped
// without a word).
std::optional<Pending> start(std::string url);

// Start-up's step: when enabled, starts the check, waits at most WAIT_LIMIT,
// prints the notice for a newer release, and logs a failure or a silent page
// at DEBUG level as "update check: {}".
void wait_for_release_check(const config::Config& options);

}  // namespace velmor::process::release_check
