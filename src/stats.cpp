/*
 * Defines the process-wide counters and tallies error replies by code in one map. Recording,
 * copying and clearing the tallies take the same mutex, so a reader gets a consistent table.
 */
#include "stats.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace stats {

std::atomic<uint64_t> EXPIRED_KEYS{0};
std::atomic<int64_t> BLOCKED_CLIENTS{0};
std::atomic<uint64_t> TOTAL_NET_INPUT_BYTES{0};
std::atomic<uint64_t> TOTAL_NET_OUTPUT_BYTES{0};
constinit thread_local uint64_t TL_READS = 0;
constinit thread_local uint64_t TL_WRITES = 0;
std::atomic<uint64_t> TOTAL_CONNECTIONS_RECEIVED{0};
std::atomic<uint64_t> REJECTED_CONNECTIONS{0};

namespace {
std::mutex error_mu;
std::map<std::string, uint64_t, std::less<>>& error_counts() {
  // Allocated once and never freed, so the map stays usable while static objects are destroyed at
  // exit.
  static auto* m = new std::map<std::string, uint64_t, std::less<>>();
  return *m;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

void record_error_reply_stats(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string_view code = text.substr(0, end);
  if (code.empty()) code = "ERR";
  // Only ERR is folded: "err bad value" counts as ERR, while other codes keep the case they came
  // in.
  if (code.size() == 3 && std::toupper(static_cast<unsigned char>(code[0])) == 'E' &&
      std::toupper(static_cast<unsigned char>(code[1])) == 'R' &&
      std::toupper(static_cast<unsigned char>(code[2])) == 'R') {
    code = "ERR";
  }
  std::lock_guard lock(error_mu);
  auto& m = error_counts();
  // The transparent comparator searches with the view itself; a string is built only for a code's
  // first occurrence.
  auto it = m.find(code);
  if (it == m.end()) it = m.emplace(std::string(code), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, uint64_t>> error_reply_counts() {
  std::lock_guard lock(error_mu);
  auto& m = error_counts();
  return {m.begin(), m.end()};
}

void reset_error_reply_counts() {
  std::lock_guard lock(error_mu);
  error_counts().clear();
}

}  // namespace stats
