/*
 * Stores the server figures and reads them back: registries of per-thread slots summed under a
 * mutex, process-wide atomics, and a mutex-guarded map of error replies by code. Counting threads
 * write their slots through the thread-local handles; the functions here sum those slots, move a
 * baseline or zero them. A detached thread raises the memory peak and turns growth of the totals
 * into rates, which it stores back into the atomics.
 */
#include "stats/stats.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "mem/figures.h"
#include "mem/memory_use.h"
#include "base/thread_names.h"

namespace velmor::stats {

PerThread KEYSPACE_HITS;
PerThread KEYSPACE_MISSES;
PerThread TOTAL_READS_PROCESSED;
PerThread TOTAL_WRITES_PROCESSED;
PerThread TOTAL_COMMANDS_PROCESSED;
PerThread RDB_CHANGES;

// A handle starts with just the constant address of its registry, so a new thread runs no
// initialiser for it.
constinit thread_local ThreadCounter TL_HITS{KEYSPACE_HITS};
constinit thread_local ThreadCounter TL_MISSES{KEYSPACE_MISSES};
constinit thread_local ThreadCounter TL_READS{TOTAL_READS_PROCESSED};
constinit thread_local ThreadCounter TL_WRITES{TOTAL_WRITES_PROCESSED};
constinit thread_local ThreadCounter TL_COMMANDS{TOTAL_COMMANDS_PROCESSED};
constinit thread_local ThreadCounter TL_RDB_CHANGES{RDB_CHANGES};

std::atomic<uint64_t> EXPIRED_KEYS{0};
std::atomic<int64_t> BLOCKED_CLIENTS{0};
std::atomic<uint64_t> TOTAL_NET_INPUT_BYTES{0};
std::atomic<uint64_t> TOTAL_NET_OUTPUT_BYTES{0};
std::atomic<uint64_t> TOTAL_CONNECTIONS_RECEIVED{0};
std::atomic<uint64_t> REJECTED_CONNECTIONS{0};
std::atomic<uint64_t> TOTAL_ERROR_REPLIES{0};
std::atomic<uint64_t> INSTANTANEOUS_OPS{0};
std::atomic<uint64_t> LAST_SAMPLE_COMMANDS{0};
std::atomic<uint64_t> INSTANTANEOUS_INPUT_BPS{0};
std::atomic<uint64_t> INSTANTANEOUS_OUTPUT_BPS{0};
std::atomic<uint64_t> LAST_SAVE{0};
std::atomic<uint64_t> RDB_SAVES{0};
std::atomic<bool> BGSAVE_IN_PROGRESS{false};
std::atomic<bool> LAST_BGSAVE_OK{true};
std::atomic<int64_t> LAST_BGSAVE_SECS{-1};

Slot* PerThread::register_thread() {
  auto slot = std::make_shared<Slot>();
  Slot* raw = slot.get();
  base::MutexLock lock(mu_);
  // Growth of the vector moves the shared_ptrs, not the slots, so the raw pointer handed out stays
  // valid.
  slots_.push_back(std::move(slot));
  return raw;
}

uint64_t PerThread::raw_sum() const {
  base::MutexLock lock(mu_);
  uint64_t sum = 0;
  for (const auto& s : slots_) sum += s->count.load(std::memory_order_relaxed);
  return sum;
}

uint64_t PerThread::total() const {
  base::MutexLock lock(mu_);
  uint64_t sum = 0;
  for (const auto& s : slots_) sum += s->count.load(std::memory_order_relaxed);
  // Slots of 70 and 50 with a baseline of 100 give 20; a sum below the baseline gives 0 instead of
  // wrapping.
  return sum > baseline_ ? sum - baseline_ : 0;
}

void PerThread::reset() {
  base::MutexLock lock(mu_);
  uint64_t sum = 0;
  for (const auto& s : slots_) sum += s->count.load(std::memory_order_relaxed);
  // Owners count with a separate load and store, so a 0 stored from here could be overwritten by a
  // count in flight; moving the baseline leaves their slots alone.
  baseline_ = sum;
}

void PerThread::zero_all() {
  base::MutexLock lock(mu_);
  for (const auto& s : slots_) s->count.store(0, std::memory_order_relaxed);
}

uint64_t rdb_changes_since_save() { return RDB_CHANGES.raw_sum(); }
void reset_rdb_changes() { RDB_CHANGES.zero_all(); }

namespace {
base::Mutex error_mu;
std::map<std::string, uint64_t, std::less<>>& error_counts() VELMOR_REQUIRES(error_mu) {

  // Allocated once and not freed, so no destructor runs at exit while a detached thread may still
  // be counting.
  static auto* m = new std::map<std::string, uint64_t, std::less<>>();
  return *m;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

void record_error_reply_stats(std::string_view text) {
  TOTAL_ERROR_REPLIES.fetch_add(1, std::memory_order_relaxed);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string_view code = text.substr(0, end);
  if (code.empty()) code = "ERR";
  // Case is folded for this code alone: "err x" and "ERR x" share an entry, while "Wrongtype x"
  // and "WRONGTYPE x" count apart. The casts matter because toupper is undefined for negative char
  // values.
  if (code.size() == 3 && std::toupper(static_cast<unsigned char>(code[0])) == 'E' &&
      std::toupper(static_cast<unsigned char>(code[1])) == 'R' &&
      std::toupper(static_cast<unsigned char>(code[2])) == 'R') {
    code = "ERR";
  }
  base::MutexLock lock(error_mu);
  auto& m = error_counts();
  // The transparent std::less<> lets find take the view; a std::string is built only for a code
  // not yet in the map.
  auto it = m.find(code);
  if (it == m.end()) it = m.emplace(std::string(code), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, uint64_t>> error_reply_counts() {
  base::MutexLock lock(error_mu);
  auto& m = error_counts();
  return {m.begin(), m.end()};
}

void reset_error_reply_counts() {
  base::MutexLock lock(error_mu);
  error_counts().clear();
}

std::string format_info_errorstats() {
  std::string out = "# Errorstats\r\n";
  base::MutexLock lock(error_mu);
  for (const auto& [code, n] : error_counts()) {
    out += "errorstat_";
    out += code;
    out += ":count=";
    out += std::to_string(n);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

const std::string& run_id() {
  static const std::string id = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t n = since.count() < 0
                           ? 0
                           : static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
    const uint32_t p = static_cast<uint32_t>(::getpid());
    char buf[48];
    // Widths of 16, 16 and 8 give exactly the 40 digits copied below, and no value is too large
    // for its field.
    std::snprintf(buf, sizeof buf, "%016llx%016llx%08x", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(p ^ 0xdeadbeefu), static_cast<uint32_t>(n ^ p));
    return std::string(buf, 40);
  }();
  return id;
}

void reset_for_resetstat() {
  KEYSPACE_HITS.reset();
  KEYSPACE_MISSES.reset();
  TOTAL_COMMANDS_PROCESSED.reset();
  TOTAL_READS_PROCESSED.reset();
  TOTAL_WRITES_PROCESSED.reset();
  for (auto* a : {&TOTAL_CONNECTIONS_RECEIVED, &TOTAL_ERROR_REPLIES, &TOTAL_NET_INPUT_BYTES, &TOTAL_NET_OUTPUT_BYTES,
                  &EXPIRED_KEYS})
    a->store(0, std::memory_order_relaxed);
}

void sample_rates(uint64_t& prev_in, uint64_t& prev_out) {
  const uint64_t c = TOTAL_COMMANDS_PROCESSED.total();
  const uint64_t l = LAST_SAMPLE_COMMANDS.exchange(c, std::memory_order_relaxed);
  // After a reset the previous total can be larger: 5000 followed by 40 stores 0, and the next
  // sample compares with 40. The difference is not divided by time, so the caller's spacing of one
  // second is what makes it a per-second rate.
  INSTANTANEOUS_OPS.store(c >= l ? c - l : 0, std::memory_order_relaxed);
  const uint64_t in = TOTAL_NET_INPUT_BYTES.load(std::memory_order_relaxed);
  const uint64_t out = TOTAL_NET_OUTPUT_BYTES.load(std::memory_order_relaxed);
  INSTANTANEOUS_INPUT_BPS.store(in >= prev_in ? in - prev_in : 0, std::memory_order_relaxed);
  INSTANTANEOUS_OUTPUT_BPS.store(out >= prev_out ? out - prev_out : 0, std::memory_order_relaxed);
  prev_in = in;
  prev_out = out;
}

void spawn_instantaneous_ops_sampler() {
  std::thread([] {
    base::thread_names::set_current("velmor-stats");
    uint64_t tick = 0, prev_in = 0, prev_out = 0;
    for (;;) {
      ++tick;
      // sleep_for resumes after a signal with the time left.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mem::figures::raise_peak(mem::memory_use::used());
      // The first rates come at tick 10, about one second in. The peak is raised before this test,
      // on every tick, because a short rise in memory could fall between two rate samples.
      if (tick % 10 != 0) continue;
      sample_rates(prev_in, prev_out);
    }
  }).detach();
}

}  // namespace velmor::stats
