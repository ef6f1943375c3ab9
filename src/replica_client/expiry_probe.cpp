/*
 * Judges from a master's INFO text whether it propagates key and field expiry. The text is cut
 * into lines, and an explicit propagation line settles either question at once. Failing that, keys
 * are judged by the parsed release number and fields by which version lines are present. The
 * defaults differ: with no INFO text, keys count as propagated and fields do not.
 */
#include "replica_client/expiry_probe.h"

#include <cstdint>
#include <vector>

namespace velmor::replica_client {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into text, which must outlive them. Empty text yields one empty line, and a
// final newline adds an empty last one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.substr(0, prefix.size()) == prefix; }

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> read_u32(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Checked after the sign is dropped, so a lone "+" is refused too.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits, so the next multiplication by ten cannot
    // wrap.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

struct Version {
  std::vector<uint32_t> numbers;
  bool pre_release = false;
};

std::optional<Version> read_version(std::string_view text) {
  Version v;
  // The first dash ends the numbers: "1.2.0-rc1" gives 1, 2, 0 and pre_release set, and the suffix
  // is not examined.
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = true;
    text = text.substr(0, dash);
  }
  while (true) {
    const std::size_t dot = text.find('.');
    const std::optional<uint32_t> n = read_u32(text.substr(0, dot));
    // An empty part fails here, so "1..2" and "1.2." are no versions.
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

bool expiry_propagated_by(std::optional<std::string_view> info) {
  if (!info) return true;
  constexpr std::string_view kVersion = "velmor_version:";
  const std::vector<std::string_view> lines = lines_of(*info);
  std::optional<std::string_view> version;
  for (std::string_view line : lines) {
    if (trim(line) == "velmor_expired_keys_propagated:1") return true;
    // The first version line wins, but the scan goes on because a propagation line further down
    // still overrides it.
    if (!version && starts_with(line, kVersion)) version = trim(line.substr(kVersion.size()));
  }
  // A master of another kind, or one that does not say its release.
  if (!version) return true;
  const std::optional<Version> v = read_version(*version);
  // A version that cannot be read, or without exactly three numbers, is treated like a master of
  // another kind.
  if (!v || v->numbers.size() != 3) return true;
  const uint32_t major = v->numbers[0], minor = v->numbers[1], patch = v->numbers[2];
  // Has to come before the final return, which would accept it: 1.2.0-rc1 gives false, while 1.2.0
  // and 1.2.1-rc1 give true.
  if (v->pre_release && major == 1 && minor == 2 && patch == 0) return false;
  if (major == 0) return false;
  if (major == 1 && minor == 0) return false;
  // 1.1.2 gives false and 1.1.3 true; a pre-release suffix makes no difference here.
  if (major == 1 && minor == 1) return patch >= 3;
  return true;
}

bool field_expiry_propagated_by(std::optional<std::string_view> info) {
  if (!info) return false;
  bool redis = false, ours = false, dragonfly = false;
  for (std::string_view line : lines_of(*info)) {
    const std::string_view t = trim(line);
    if (t == "velmor_expired_fields_propagated:1") return true;
    redis = redis || starts_with(t, "redis_version:");
    ours = ours || starts_with(t, "velmor_version:");
    dragonfly = dragonfly || starts_with(t, "dragonfly_version:");
  }
  // Decided only after the last line, since a version line that rules the master out may follow
  // the redis_version one.
  return redis && !ours && !dragonfly;
}

}  // namespace velmor::replica_client
