/*
 * Decides when a batch has to wait for the log, what becomes of its buffer once written, and when
 * a client has sent too much. The log question has two steps: a test of process-wide flags, then a
 * look at one request's name and arguments, which errs towards true for commands that run others.
 * Both size checks share one limit lookup and differ only in the warning they write; closing the
 * client is left to the caller.
 */
#include "net/reply_batch.h"

#include <array>
#include <cctype>
#include <optional>

#include "config/remembered.h"
#include "base/text.h"
#include "base/loglevel.h"
#include "command_table/arity.h"
#include "replication/state.h"
#include "persistence/aof/writer.h"

namespace velmor::net::reply_batch {

namespace {

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether `s` is valid UTF-8 (the upper-cased copy of a name).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 means 3 bytes, while a stray continuation byte such as
    // 0x80 gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms are refused too: C0 80 decodes to 0 with n = 2, below the 0x80 a two-byte
    // form must reach.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

bool log_wait_applies() {
  return persistence::aof::AOF_ENABLED.load(std::memory_order_relaxed) &&
         (persistence::aof::ACK_AFTER_WRITE.load(std::memory_order_relaxed) || persistence::aof::FSYNC_ALWAYS.load(std::memory_order_relaxed));
}

bool may_log(std::span<const std::string_view> args) {
  if (args.empty()) return false;
  const std::string_view name = args[0];
  // This bound also keeps the copy below inside the 32-byte array.
  if (name.size() > 32) return false;
  std::array<char, 32> upper{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only ASCII letters change, so the length stays the same and other bytes reach the UTF-8
    // check untouched.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view up(upper.data(), name.size());
  // One look-up of the row answers both: a write, or a container whose
  // subcommand may log records of its own.
  const command_table::CommandRow* row = valid_utf8(up) ? command_table::find_command(up) : nullptr;
  if (command_table::has_flag(row, command_table::flag::WRITE)) return true;
  if (args.size() >= 2 && command_table::has_flag(row, command_table::flag::CONTAINER) &&
      command_table::marked(command_table::arity::subcommand_row(up, args[1]), command_table::mark::LOGS_ITSELF))
    return true;
  // What these run is not inspected here, so they count as logging even when they only read.
  for (std::string_view always : {"exec", "eval", "evalsha", "fcall"}) {
    if (equals_ci(name, always)) return true;
  }
  static constexpr std::array<std::string_view, 5> BY_ARGS = {"SCRIPT", "FUNCTION", "GEORADIUS",
                                                              "GEORADIUSBYMEMBER", "MIGRATE"};
  for (std::string_view n : BY_ARGS) {
    // Passes the upper-case spelling from the table, not the client's own.
    if (equals_ci(name, n)) return replication::command_mutates_for_replication(n, args);
  }
  return false;
}

void after_write(std::string& batch) {
  // Tests capacity, not size, because clear() keeps the allocation: a small reply in a once huge
  // buffer still gets it released. The swap moves the old buffer into `fresh`, which frees it at
  // the end of the block.
  if (batch.capacity() >= GIVE_BACK_CAPACITY) {
    std::string fresh;
    fresh.reserve(INITIAL_CAPACITY);
    batch.swap(fresh);
  } else {
    batch.clear();
  }
}

uint64_t query_buffer_limit_of(std::string_view text) {
  return base::read_unsigned(text, UINT64_MAX).value_or(DEFAULT_QUERY_BUFFER_LIMIT);
}

namespace {

// The limit `bytes` passed, or nothing when they are within it.
std::optional<uint64_t> past_query_buffer_limit(uint64_t bytes) {
  // Small counts return before the setting is looked up. A configured limit under 1048576
  // therefore acts only past that size: with a limit of 1000, 500000 bytes still pass.
  if (bytes <= ALWAYS_TOLERATED) return std::nullopt;
  const std::optional<std::string> text = config::remembered_config("client-query-buffer-limit");
  const uint64_t limit = text ? query_buffer_limit_of(*text) : DEFAULT_QUERY_BUFFER_LIMIT;
  // Reaching the limit exactly is still within it.
  if (bytes <= limit) return std::nullopt;
  return limit;
}

}  // namespace

bool carried_too_much(uint64_t bytes) {
  const std::optional<uint64_t> limit = past_query_buffer_limit(bytes);
  if (!limit) return false;
  // The level only decides whether the text is built and written; the result is true either way.
  if (base::loglevel::enabled(base::loglevel::WARN)) {
    base::loglevel::write(base::loglevel::WARN, "Closing a client that sent " + std::to_string(bytes) +
                                        " bytes while it waited, past client-query-buffer-limit (" +
                                        std::to_string(*limit) + ")");
  }
  return true;
}

bool request_too_big(uint64_t bytes) {
  const std::optional<uint64_t> limit = past_query_buffer_limit(bytes);
  if (!limit) return false;
  if (base::loglevel::enabled(base::loglevel::WARN)) {
    base::loglevel::write(base::loglevel::WARN, "Closing a client whose request reached " + std::to_string(bytes) +
                                        " bytes before it was complete, past client-query-buffer-limit (" +
                                        std::to_string(*limit) + ")");
  }
  return true;
}

}  // namespace velmor::net::reply_batch
