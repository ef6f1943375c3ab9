// INFO: section selection, the fourteen sections in their fixed order, and the
// keysizes histograms with their cache.
//
// Sections whose subsystems do not run in this server yet (replication,
// append-only log, tracking, slow log, defragmentation) print the figures a
// server without them has: zeros, "master" with no replicas, "ok" statuses.
#include "blocking/wait_table.h"
#include "tracking/tracking.h"
#include "cluster/state.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "replica_client/blocking.h"
#include "persistence/aof/kept_aside.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/writer.h"
#include "commands/server/info.h"
#include "stats/slowlog.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "clients/client_info.h"
#include "stats/cmdstats/cmdstats.h"
#include "command_context/context.h"
#include "mem/compaction.h"
#include "mem/figures.h"
#include "commands/server/server.h"
#include "commands/server/config_backend.h"
#include "commands/server/server_internal.h"
#include "config/config.h"
#include "config/settings_in_force.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "net/listeners.h"
#include "persistence/aof/checkpoint.h"
#include "runtime/event_loop.h"
#include "persistence/backup/backup.h"
#include "mem/memory_use.h"
#include "resp/write.h"
#include "stats/stats.h"
#include "base/thread_names.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"
#include "types/member_set.h"
#include "mem/value_slab.h"

namespace velmor::commands::server {

namespace w = resp::write;

namespace {

// Writes one field as name, colon, value and CRLF. The value goes out as it is, so text that may
// hold CR or LF has to be cleaned by the caller first; otherwise it would break into extra fields.
// The replication and persistence sections do this for their error texts.
void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ':';
  out += value;
  out += "\r\n";
}
// The unsigned form. Ports and other narrower integers widen to it.
void line(std::string& out, std::string_view name, uint64_t v) { line(out, name, std::to_string(v)); }
// Signed figures have their own name instead of a third overload of line(): with both a uint64_t
// and an int64_t overload, a call with a uint16_t port would be ambiguous. Use this one wherever a
// value can be negative, such as the -1 of a time not known.
void line_i(std::string& out, std::string_view name, int64_t v) { line(out, name, std::to_string(v)); }
// Fixed-point text with the given number of decimals, so fixed(1.5, 2) gives "1.50". snprintf is
// bounded by the buffer, so a number too long for it is cut, not written past the end.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Wall-clock milliseconds, because keyspace_lines compares them with the stored deadlines. A clock
// set before 1970 gives 0 instead of wrapping to a huge unsigned number.
uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// System name and machine, for example "Linux x86_64". A failing uname gives an empty string, and
// the field is then printed with no value.
std::string os_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string s = u.sysname;
  s += ' ';
  s += u.machine;
  return s;
}

// Reads the process's own link under /proc. The error_code form does not throw on a file system
// error, so where the link cannot be read the field is empty and INFO still answers.
std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Empty unless a file was named and also read. A relative name is resolved against the working
// directory at the time of this call, and lexically_normal then folds "." and ".." by text alone:
// /srv/a/../b.conf becomes /srv/b.conf without following links.
std::string config_file_path(const config::Config& options) {
  if (!options.config_file_read || options.configfile.empty()) return "";
  std::error_code ec;
  auto p = std::filesystem::absolute(options.configfile, ec);
  return ec ? std::string() : p.lexically_normal().string();
}

// ---- sections ----

void server_section(std::string& out, const CommandContext& ctx) {
  const config::Config& o = *ctx.services.options;
  out += "# Server\r\n";
  line(out, "redis_version", "8.10.0");
  line(out, "redis_git_sha1", "00000000");
  line(out, "redis_git_dirty", "0");
  line(out, "redis_build_id", "122");
  line(out, "redis_mode", ctx.services.cluster->enabled.load(std::memory_order_relaxed) ? "cluster" : "standalone");
  line(out, "arch_bits", "64");
  line(out, "velmor_version", "1.2.2");
  line(out, "velmor_expired_keys_propagated", "1");
  // A test knob makes this master look to its replicas like one that does not
  // send the deletion of expired hash fields.
  if (!replication::hides_field_expiry_capability()) line(out, "velmor_expired_fields_propagated", "1");
  line(out, "os", os_name());
  line(out, "tcp_port", net::listeners::current_port(o.port, o.tls_port, net::listeners::Kind::plaintext));
  line(out, "process_id", static_cast<uint64_t>(::getpid()));
  line(out, "run_id", stats::run_id());
  // Uptime comes from the steady clock, so setting the system time forwards or back does not move
  // it.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                    ctx.services.started)
                      .count();
  const uint64_t uptime = up < 0 ? 0 : static_cast<uint64_t>(up);
  line(out, "uptime_in_seconds", uptime);
  // Whole days, rounded down: 90000 seconds print as 1.
  line(out, "uptime_in_days", uptime / 86400);
  line(out, "hz", "10");
  line(out, "configured_hz", "10");
  line(out, "multiplexing_api", runtime::event_loop_name());
  line(out, "atomicvar_api", "atomic-builtin");
  line(out, "gcc_version", "0.0.0");
  line(out, "config_file", config_file_path(o));
  const stats::slowlog::SlowLog& slow = *ctx.services.slow_log;
  // Printed as a signed number so that a negative threshold keeps its minus sign.
  line_i(out, "slowlog_log_slower_than", static_cast<int64_t>(slow.log_slower_than_us.load(std::memory_order_relaxed)));
  line(out, "slowlog_max_len", slow.max_len.load(std::memory_order_relaxed));
  line(out, "executable", executable_path());
  out += "\r\n";
}

void tls_section(std::string& out, const CommandContext& ctx) {
  const config::Config& o = *ctx.services.options;
  // Port 0 stands for no TLS listener, and tls_enabled is derived from it, so the two fields
  // cannot disagree.
  const uint16_t tls = net::listeners::current_port(o.port, o.tls_port, net::listeners::Kind::tls);
  out += "# tls\r\n";
  line(out, "tls_enabled", tls != 0 ? "1" : "0");
  line(out, "tls_port", tls);
  line(out, "tls_replication", "0");
  line(out, "tls_cluster", "0");
  out += "\r\n";
}

void stats_section(std::string& out, const CommandContext& ctx) {
  out += "# Stats\r\n";
  // Relaxed loads are enough because each counter is read for itself. The section is therefore not
  // a snapshot of one moment: counters may move between two lines.
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  line(out, "total_connections_received", ld(stats::TOTAL_CONNECTIONS_RECEIVED));
  line(out, "total_commands_processed", stats::TOTAL_COMMANDS_PROCESSED.total());
  line(out, "instantaneous_ops_per_sec", ld(stats::INSTANTANEOUS_OPS));
  const replication::ReplState& repl = *ctx.services.repl;
  line(out, "sync_full", ld(repl.full_syncs));
  line(out, "sync_partial_ok", ld(repl.partial_syncs_ok));
  line(out, "sync_partial_err", ld(repl.partial_syncs_err));
  line(out, "total_net_input_bytes", ld(stats::TOTAL_NET_INPUT_BYTES));
  line(out, "total_net_output_bytes", ld(stats::TOTAL_NET_OUTPUT_BYTES));
  // Divided by 1024 and kept to two decimals: a stored rate of 1536 prints as 1.50.
  line(out, "instantaneous_input_kbps", fixed(static_cast<double>(ld(stats::INSTANTANEOUS_INPUT_BPS)) / 1024, 2));
  line(out, "instantaneous_output_kbps", fixed(static_cast<double>(ld(stats::INSTANTANEOUS_OUTPUT_BPS)) / 1024, 2));
  line(out, "rejected_connections", ld(stats::REJECTED_CONNECTIONS));
  line(out, "total_reads_processed", stats::TOTAL_READS_PROCESSED.total());
  line(out, "total_writes_processed", stats::TOTAL_WRITES_PROCESSED.total());
  line(out, "keyspace_hits", stats::KEYSPACE_HITS.total());
  line(out, "keyspace_misses", stats::KEYSPACE_MISSES.total());
  line(out, "expired_keys", ld(stats::EXPIRED_KEYS));
  line(out, "expired_subkeys", ld(keyspace::expiry::EXPIRED_SUBKEYS));
  line(out, "expired_keys_active", ld(keyspace::expiry::EXPIRED_KEYS_ACTIVE));
  line(out, "evicted_keys", ld(keyspace::eviction::EVICTED_KEYS));
  line(out, "evicted_scripts", "0");
  const stats::slowlog::SlowLog& slow = *stats::slowlog::shared();
  line(out, "slowlog_commands_count", slow.total_count.load(std::memory_order_relaxed));
  // The slow log adds up microseconds; dividing by 1000.0 keeps the fraction, so 1234 prints as
  // 1.23.
  line(out, "slowlog_commands_time_ms_sum",
       fixed(static_cast<double>(slow.total_us.load(std::memory_order_relaxed)) / 1000.0, 2));
  line(out, "slowlog_commands_time_ms_max",
       fixed(static_cast<double>(slow.max_us.load(std::memory_order_relaxed)) / 1000.0, 2));
  line(out, "total_error_replies", ld(stats::TOTAL_ERROR_REPLIES));
  line(out, "migrate_cached_sockets", "0");
  out += "\r\n";
}

void cpu_section(std::string& out) {
  // cpu_seconds returns user time first, while the section prints system time first; keep the
  // names straight when changing either side. If the figures cannot be had, both print as
  // 0.000000.
  const auto [user, sys] = cpu_seconds();
  out += "# CPU\r\n";
  line(out, "used_cpu_sys", fixed(sys, 6));
  line(out, "used_cpu_user", fixed(user, 6));
  line(out, "used_cpu_sys_children", "0.000000");
  line(out, "used_cpu_user_children", "0.000000");
  out += "\r\n";
}

void commandstats_section(std::string& out) {
  out += "# Commandstats\r\n";
  // Joins two sources by command name: the slow log's totals are put in a map first, then each
  // command of cmdstats looks itself up there. The cmdstats loop decides which lines appear, so a
  // name known only to the slow log prints nothing.
  std::map<std::string, stats::slowlog::CommandTotals, std::less<>> slow;
  for (stats::slowlog::CommandTotals& t : stats::slowlog::shared()->per_command_totals()) {
    // The key is copied out before the whole record is moved into the map, so the move cannot
    // leave the key empty.
    std::string name = t.name;
    slow.emplace(std::move(name), std::move(t));
  }
  for (const auto& [name, t] : stats::cmdstats::totals()) {
    // A command can have an entry without a finished call, for example when it was only rejected;
    // dividing by 1 then avoids a division by zero.
    const double per = static_cast<double>(t.usec) / static_cast<double>(t.calls == 0 ? 1 : t.calls);
    out += "cmdstat_" + name + ":calls=" + std::to_string(t.calls) + ",usec=" + std::to_string(t.usec) +
           ",usec_per_call=" + fixed(per, 2) + ",rejected_calls=" + std::to_string(t.rejected_calls) +
           ",failed_calls=" + std::to_string(t.failed_calls);
    // These fields are added only for commands the slow log has totals for. Times are cut to whole
    // milliseconds here, so 1999 microseconds print as 1, unlike the two decimals in the Stats
    // section.
    if (auto it = slow.find(name); it != slow.end())
      out += ",slowlog_count=" + std::to_string(it->second.count) +
             ",slowlog_time_ms_sum=" + std::to_string(it->second.total_us / 1000) +
             ",slowlog_time_ms_max=" + std::to_string(it->second.max_us / 1000);
    out += "\r\n";
  }
  out += "\r\n";
}

// The shortest text that reads back as the same double, so a percentile prints as 50 or 99.9 and
// not with padded decimals. Such text is far shorter than the buffer, which is why the error code
// of to_chars is not looked at.
std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void latencystats_section(std::string& out) {
  // A setting that was never remembered counts as tracking on. Only the exact text "no" turns the
  // section off, and then its heading is left out too.
  const auto tracking = config::remembered_config("latency-tracking");
  if (tracking && *tracking == "no") return;
  std::vector<double> percentiles;
  const auto text = config::remembered_config("latency-tracking-info-percentiles");
  auto parsed = parse_latency_percentiles(text ? *text : std::string_view());
  // If the list does not parse, the percentiles stay empty and each command's line is printed with
  // nothing after the colon.
  if (auto* p = std::get_if<std::vector<double>>(&parsed)) percentiles = *p;
  out += "# Latencystats\r\n";
  for (const auto& [name, t] : stats::cmdstats::totals()) {
    // A percentile is the power of two belonging to the histogram bucket where the running count
    // reaches the wanted rank. With counts 0, 0, 6, 4 the total is 10: p50 has rank 5, reached in
    // bucket 2, and prints 4.000; p99 has rank ceil(9.9) = 10, reached in bucket 3, and prints
    // 8.000. A command with no samples prints 0.000.
    uint64_t total = 0;
    for (uint64_t b : t.histogram) total += b;
    std::string pieces;
    for (double p : percentiles) {
      double value = 0;
      if (total != 0) {
        const double r = std::ceil(p / 100.0 * static_cast<double>(total));
        // Converting a double that does not fit in uint64_t is undefined, so values from 1.8e19, a
        // little under 2^64, are capped before the cast.
        uint64_t rank = r <= 0 ? 0 : r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
        // Percentile 0 gives rank 0, which the very first bucket would meet even when empty. Rank
        // 1 makes it the first bucket that has a sample.
        if (rank < 1) rank = 1;
        // The result if the running count never reaches the rank, as when the rank is above the
        // total.
        unsigned bucket = 31;
        uint64_t running = 0;
        for (unsigned i = 0; i < stats::cmdstats::BUCKETS; ++i) {
          running += t.histogram[i];
          if (running >= rank) {
            bucket = i;
            break;
          }
        }
        value = std::ldexp(1.0, static_cast<int>(bucket));
      }
      if (!pieces.empty()) pieces += ',';
      pieces += "p" + shortest(p) + "=" + fixed(value, 3);
    }
    line(out, "latency_percentiles_usec_" + name, pieces);
  }
  out += "\r\n";
}

void replication_section(std::string& out, const CommandContext& ctx) {
  const replication::ReplState& repl = *ctx.services.repl;
  constexpr auto R = std::memory_order_relaxed;
  out += "# Replication\r\n";
  // The role decides which of two different sets of fields is printed. It is read once, so a
  // change of role meanwhile cannot mix the two sets.
  if (!repl.is_replica.load(R)) {
    // Read once and used both for the replica rows and for master_repl_offset, so the rows are
    // worked out against the same offset that the reply shows.
    const uint64_t offset = repl.master_offset.load(std::memory_order_acquire);
    const std::vector<ReplicaRow> rows = replica_rows(repl, offset);
    line(out, "role", "master");
    line(out, "connected_slaves", repl.registered_replicas.load(R));
    const config::in_force::ReplSettings& settings = config::in_force::shared_services().repl;
    const uint64_t lag = settings.min_replicas_max_lag.load(R);
    // Printed only when both settings are non-zero. With either at 0 there is no minimum of good
    // replicas to report on.
    if (lag != 0 && settings.min_replicas_to_write.load(R) != 0)
      line(out, "min_slaves_good_slaves", static_cast<uint64_t>(repl.good_replica_count(lag)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ReplicaRow& r = rows[i];
      out += "slave" + std::to_string(i) + ":ip=" + r.ip + ",port=" + std::to_string(r.port) + ",state=" +
             std::string(r.state) + ",offset=" + std::to_string(r.offset) + ",lag=" + std::to_string(r.lag) +
             ",queued=" + std::to_string(r.queued) + "\r\n";
    }
    line(out, "master_replid", repl.repl_id());
    // The id this master went by before, with the offset belonging to it. Without one, the fields
    // keep their shape: forty zeros and -1.
    const auto previous = repl.previous_id();
    line(out, "master_replid2", previous ? previous->first : std::string(40, '0'));
    line(out, "second_repl_offset", previous ? std::to_string(previous->second) : std::string("-1"));
    line(out, "master_repl_offset", offset);
    line(out, "repl_backlog_active", repl.backlog_active.load(R) ? "1" : "0");
    // Shows at least 16384 whatever the setting holds: a setting of 1024 prints as 16384.
    line(out, "repl_backlog_size", std::max<uint64_t>(config::in_force::shared_services().repl.repl_backlog_size.load(R), 16384));
    line(out, "repl_backlog_first_byte_offset", repl.backlog_first_byte_offset.load(R));
    line(out, "repl_backlog_histlen", repl.backlog_histlen.load(R));
  } else {
    // The address in the replication state comes first and the one from the start-up options is
    // the fallback. If neither exists, the fields are still printed, as "unknown" and port 0.
    std::optional<std::pair<std::string, uint16_t>> master = repl.master_addr();
    if (!master) master = ctx.services.options->replicaof_addr();
    line(out, "role", "slave");
    line(out, "master_host", master ? master->first : std::string("unknown"));
    line(out, "master_port", master ? master->second : 0);
    line(out, "master_link_status", repl.master_link_up.load(R) ? "up" : "down");
    line(out, "master_last_io_seconds_ago", std::to_string(repl.master_last_io_seconds_ago()));
    line(out, "master_sync_in_progress", repl.loading_full_sync.load(R) || repl.sync_phase.load(R) == 2 ? "1" : "0");
    line(out, "slave_repl_offset", repl.master_offset.load(R));
    // This field appears only while the state has a down time to give; its absence is not the same
    // as 0.
    if (const std::optional<uint64_t> down = repl.master_link_down_since_seconds())
      line(out, "master_link_down_since_seconds", *down);
    const config::in_force::ReplSettings& settings = config::in_force::shared_services().repl;
    // Going through uint32_t keeps the printed number within 32 bits and unsigned.
    line(out, "slave_priority", static_cast<uint64_t>(static_cast<uint32_t>(settings.replica_priority.load(R))));
    line(out, "slave_read_only", "1");
    line(out, "replica_announced", settings.replica_announced.load(R) ? "1" : "0");
    const uint8_t guard = settings.full_sync_guard.load(R);
    // Any value other than 0 and 2 prints as "empty".
    line(out, "replica_full_sync_guard", guard == 0 ? "off" : guard == 2 ? "shrink" : "empty");
    line(out, "replica_full_syncs_refused", repl.full_syncs_refused.load(R));
    if (std::optional<std::string> why = repl.last_sync_refusal()) {
      // The refusal is free text. A line break in it would end the field early and turn the rest
      // into a line of its own, so CR and LF become blanks.
      for (char& c : *why)
        if (c == '\r' || c == '\n') c = ' ';
      line(out, "replica_last_sync_refusal", *why);
    }
  }
  out += "\r\n";
}

// Two decimals and a percent sign: percent(1, 4, ...) gives "25.00%". With a zero denominator the
// caller's text is used as it stands, so it must bring its own percent sign.
std::string percent(double num, double den, std::string_view when_zero) {
  if (den == 0) return std::string(when_zero);
  return fixed(100.0 * num / den, 2) + "%";
}

void memory_section(std::string& out, const CommandContext& ctx) {
  namespace m = mem::figures;
  const auto [used, peak] = m::used_and_peak();
  const uint64_t rss = m::read_proc_status().rss;
  // Capped at the current use so that the subtraction below cannot wrap. If 900 bytes were noted
  // at start and 800 are in use now, startup prints 800 and dataset 0.
  const uint64_t startup = std::min<uint64_t>(m::STARTUP_USED.load(std::memory_order_relaxed), used);
  const uint64_t dataset = used - startup;
  // Taken once, so the reserved and the live bytes come from the same reading.
  const mem::value_slab::Fill fill = mem::value_slab::fill();
  out += "# Memory\r\n";
  line(out, "used_memory", used);
  line(out, "used_memory_human", m::human_bytes(used));
  line(out, "used_memory_rss", rss);
  line(out, "value_slab_bytes", fill.reserved);
  line(out, "value_slab_live_bytes", fill.live);
  line(out, "used_memory_rss_human", m::human_bytes(rss));
  line(out, "used_memory_peak", peak);
  line(out, "used_memory_peak_human", m::human_bytes(peak));
  line(out, "used_memory_peak_perc", percent(static_cast<double>(used), static_cast<double>(peak), "100.00%"));
  line(out, "used_memory_overhead", startup);
  line(out, "used_memory_startup", startup);
  line(out, "used_memory_dataset", dataset);
  line(out, "used_memory_dataset_perc", percent(static_cast<double>(dataset), static_cast<double>(used), "0.00%"));
  for (std::string_view name : {"used_memory_lua", "used_memory_vm_eval", "used_memory_scripts_eval",
                                "used_memory_vm_functions", "used_memory_vm_total", "number_of_cached_scripts"})
    line(out, name, "0");
  line(out, "allocator_allocated", used);
  line(out, "allocator_active", rss);
  line(out, "allocator_resident", rss);
  const uint64_t maxmemory = RUNTIME_MAXMEMORY.load(std::memory_order_relaxed);
  line(out, "maxmemory", maxmemory);
  line(out, "maxmemory_human", m::human_bytes(maxmemory));
  line(out, "maxmemory_policy", keyspace::eviction::policy_name(keyspace::eviction::POLICY.load(std::memory_order_relaxed)));
  // With nothing in use there is no ratio to form, and 1.0000 is printed instead of a division by
  // zero.
  line(out, "mem_fragmentation_ratio",
       used == 0 ? std::string("1.0000") : fixed(static_cast<double>(rss) / static_cast<double>(used), 4));
  // The subtraction is done on signed numbers because resident memory can be smaller than the
  // memory counted as used, for instance when pages are swapped out. The field is then negative.
  line_i(out, "mem_fragmentation_bytes", static_cast<int64_t>(rss) - static_cast<int64_t>(used));
  // The counter is signed and may read below zero for a moment; that counts as 0. The sum with the
  // replica queues stops at UINT64_MAX instead of wrapping to a small figure.
  const int64_t nc = mem::memory_use::NOT_COUNTED.bytes.load(std::memory_order_relaxed);
  const uint64_t rq = mem::memory_use::REPLICA_QUEUED.load(std::memory_order_relaxed);
  const uint64_t ncu = nc < 0 ? 0 : static_cast<uint64_t>(nc);
  line(out, "mem_not_counted_for_evict", ncu > UINT64_MAX - rq ? UINT64_MAX : ncu + rq);
  line(out, "mem_replication_backlog", ctx.services.repl->backlog_histlen.load(std::memory_order_relaxed));
  const auto [normal, slaves] = ctx.services.registry->buffer_totals();
  line(out, "mem_clients_slaves", slaves);
  line(out, "mem_clients_normal", normal);
  line(out, "mem_aof_buffer", "0");
  // These two append finished lines of their own, so they must stay before the blank line that
  // ends the section.
  out += mem::compaction::info();
  keyspace::lazyfree::append_info(out);
  out += "\r\n";
}

void clients_section(std::string& out, const CommandContext& ctx) {
  out += "# Clients\r\n";
  line(out, "connected_clients", static_cast<uint64_t>(ctx.services.registry->connected_clients()));
  line_i(out, "blocked_clients", stats::BLOCKED_CLIENTS.load(std::memory_order_relaxed));
  // One call supplies the keys, items and prefixes below, while the number of tracking clients is
  // a separate counter and may be slightly ahead of or behind them.
  const tracking::TrackingTableInner::Totals totals = ctx.services.tracking_table->totals();
  line(out, "tracking_clients", clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed));
  line(out, "tracking_total_keys", totals.keys);
  line(out, "tracking_total_items", totals.items);
  line(out, "tracking_total_prefixes", totals.prefixes);
  line(out, "clients_in_timeout_table", clients::IN_TIMEOUT_TABLE.load(std::memory_order_relaxed));
  const blocking::wait_table::WaitTable::BlockingKeys waited = ctx.services.waiters->blocking_keys();
  line(out, "total_blocking_keys", waited.keys);
  line(out, "total_blocking_keys_on_nokey", waited.group_keys);
  // Printed as the text remembered from the settings, with 10000 when none was remembered.
  const auto maxclients = config::remembered_config("maxclients");
  line(out, "maxclients", maxclients ? *maxclients : std::string("10000"));
  out += "\r\n";
}

void persistence_section(std::string& out, const CommandContext& ctx) {
  out += "# Persistence\r\n";
  line(out, "loading", ctx.services.repl->loading_full_sync.load(std::memory_order_relaxed) ? "1" : "0");
  line(out, "async_loading", "0");
  line(out, "aof_enabled", replication::logs_now(ctx) ? "1" : "0");
  line(out, "rdb_last_save_time", stats::LAST_SAVE.load(std::memory_order_relaxed));
  line(out, "rdb_changes_since_last_save", stats::rdb_changes_since_save());
  line(out, "rdb_bgsave_in_progress", stats::BGSAVE_IN_PROGRESS.load(std::memory_order_relaxed) ? "1" : "0");
  line(out, "rdb_saves", stats::RDB_SAVES.load(std::memory_order_relaxed));
  line_i(out, "rdb_last_bgsave_time_sec", stats::LAST_BGSAVE_SECS.load(std::memory_order_relaxed));
  line(out, "rdb_last_bgsave_status", stats::LAST_BGSAVE_OK.load(std::memory_order_relaxed) ? "ok" : "err");
  line(out, "rdb_last_cow_size", "0");
  line(out, "backup_in_progress", persistence::backup::IN_PROGRESS.load(std::memory_order_relaxed) ? "1" : "0");
  // A rewrite that has been asked for but has not begun counts as in progress too.
  line(out, "aof_rewrite_in_progress",
       persistence::aof::REWRITE_ACTIVE.load() || persistence::aof::REWRITE_ASKED.load() ? "1" : "0");
  line(out, "aof_rewrite_scheduled", "0");
  const int64_t rewrite_ms = persistence::aof::AOF_LAST_REWRITE_MS.load();
  // The negative case needs its own branch: integer division would turn -1 ms into 0 s, which
  // reads like a very quick rewrite. Otherwise the seconds are rounded down, 2500 ms giving 2.
  line_i(out, "aof_last_rewrite_time_sec", rewrite_ms < 0 ? -1 : rewrite_ms / 1000);
  line_i(out, "aof_last_rewrite_time_ms", rewrite_ms);
  line(out, "aof_last_bgrewrite_status", persistence::aof::AOF_LAST_REWRITE_OK.load() ? "ok" : "err");
  // The size fields exist only while the log is being written; a reader of INFO must expect them
  // to be missing otherwise.
  if (replication::logs_now(ctx)) {
    line(out, "aof_current_size", persistence::aof::current_size());
    line(out, "aof_base_size", persistence::aof::AOF_BASE_SIZE.load());
  }
  const uint64_t lost = persistence::aof::AOF_LOST_RECORDS.load(std::memory_order_relaxed);
  line(out, "aof_lost_records", lost);
  const bool write_failed = persistence::aof::LAST_WRITE_FAILED.load(std::memory_order_relaxed);
  // One lost record is enough for "err", even if the latest write went well. Both conditions have
  // to be clear for "ok".
  line(out, "aof_last_write_status", lost == 0 && !write_failed ? "ok" : "err");
  line(out, "aof_acks_before_write", persistence::aof::AOF_ACKS_BEFORE_WRITE.load(std::memory_order_relaxed));
  const auto [kept_files, kept_bytes] = persistence::aof::kept_logs_size();
  line(out, "aof_superseded_files", kept_files);
  line(out, "aof_superseded_bytes", kept_bytes);
  // A replica's log rebase after a full sync: while it fails (retried each
  // second) the log does not match the dataset, and the section says so. The
  // lines appear only then, so the section keeps its usual fields otherwise.
  const replica_client::RebaseStatus rebase = replica_client::rebase_status();
  if (rebase.failing) {
    line(out, "aof_rebase_after_sync_status", "err");
    // The status may come without a text, and the field is then empty. Line breaks are turned into
    // blanks because line() writes the value unchanged.
    std::string why = rebase.error.value_or("");
    std::replace_if(why.begin(), why.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    line(out, "aof_rebase_after_sync_error", why);
    line(out, "aof_rebase_after_sync_attempts", rebase.attempts);
  }
  line(out, "aof_last_cow_size", "0");
  line(out, "module_fork_in_progress", "0");
  line(out, "module_fork_last_cow_size", "0");
  out += "\r\n";
}

// ---- keysizes cache ----

struct KeysizesCount {
  // The finished histogram lines, without the section heading, ready to be handed out as they are.
  std::string text;
  // When the count started, not when it ended. The age is thus that of the oldest figure in the
  // text, and a count that took long is not taken for fresh.
  std::chrono::steady_clock::time_point began;
  // Weak, so that the cache does not keep a store alive, and so that keysizes_keep can tell when
  // the store is gone.
  std::weak_ptr<const std::vector<store::Db>> store;
  // Set while a background count for this store is under way, so that a run of INFO calls starts
  // one thread and not many.
  bool refreshing = false;
};

// A plain global: its destructor does nothing, so a refresh thread still
// running at exit may take it.
base::Mutex KEYSIZES_MU;
// The last count of each store, keyed by its identity. The map is allocated once and not freed,
// because a detached counting thread may still reach for it while the process exits. The reference
// may be used only while KEYSIZES_MU is held.
std::map<uintptr_t, KeysizesCount>& keysizes_last() VELMOR_REQUIRES(KEYSIZES_MU) {
  static auto* m = new std::map<uintptr_t, KeysizesCount>();
  return *m;
}

// Stores a finished count unless a newer one is there already. It takes KEYSIZES_MU itself, so
// callers must not hold it.
void keysizes_keep(const store::Store& s, std::chrono::steady_clock::time_point began, std::string text) {
  base::MutexLock lock(KEYSIZES_MU);
  auto& cache = keysizes_last();
  // Entries of stores that no longer exist go first. The map then does not grow with them, and the
  // entry looked up next cannot be that of a dead store.
  for (auto it = cache.begin(); it != cache.end();) it = it->second.store.expired() ? cache.erase(it) : std::next(it);
  auto it = cache.find(store::identity_of(s));
  if (it != cache.end()) {
    // Two counts may overlap. One begun at second 100 that ends after one begun at second 110 is
    // dropped, so the cache does not go back in time.
    if (it->second.began > began) return;
    // Only text and time are replaced; the refreshing flag is left to the thread it stands for.
    it->second.text = std::move(text);
    it->second.began = began;
    return;
  }
  cache.emplace(store::identity_of(s), KeysizesCount{std::move(text), began, s, false});
}

// The body of the background thread. The store is taken by value, so this thread shares its
// ownership and the store stays alive until the count is done, even if the server lets go of it.
void keysizes_count_aside(store::Store s) {
  const auto began = std::chrono::steady_clock::now();
  keysizes_keep(s, began, keysizes_text(s));
  // Taken only after keysizes_keep has returned, since that function takes the same lock. The flag
  // is cleared even if the count was dropped as too old; otherwise no later refresh would start.
  // The entry is looked up again because it may have been swept meanwhile.
  base::MutexLock lock(KEYSIZES_MU);
  if (auto it = keysizes_last().find(store::identity_of(s)); it != keysizes_last().end()) it->second.refreshing = false;
}

}  // namespace

// CPU time of the whole process with all its threads, but not of child processes, as a pair of
// user and system seconds. 1 s and 250000 microseconds become 1.25. On failure both are 0.
std::pair<double, double> cpu_seconds() noexcept {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return {0, 0};
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// One line for each database that holds keys. Shards are locked one after the other, so under
// writes the totals are not those of a single moment.
std::string keyspace_lines(const store::Store& s, uint64_t now) {
  std::string out;
  for (std::size_t i = 0; i < s->size(); ++i) {
    const store::Db& db = (*s)[i];
    if (!db || db->empty()) continue;
    uint64_t keys = 0, expires = 0;
    // Deadlines are absolute milliseconds, now about 1.7e12 each, so a 64-bit sum would overflow
    // at some ten million keys with a deadline. Hence 128 bits.
    unsigned __int128 sum = 0;
    for (const auto& shard : *db) {
      const store::ShardRead r = shard->read();
      keys += r.map().len();
      // The shard keeps its own number of deadlines; when that is 0, the walk over all its entries
      // is spared.
      if (shard->deadline_count() == 0) continue;
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        if (!e.has_deadline()) return;
        ++expires;
        sum += e.deadline();
      });
    }
    if (keys == 0 && expires == 0) continue;
    // The mean deadline minus now. Deadlines 5000 and 7000 with now at 4000 have the mean 6000 and
    // print 2000. A mean that is not in the future prints 0, since the unsigned subtraction would
    // wrap, and the result is capped at INT64_MAX.
    uint64_t avg_ttl = 0;
    if (expires != 0) {
      const unsigned __int128 mean = sum / expires;
      if (mean > now) {
        const unsigned __int128 d = mean - now;
        avg_ttl = d > INT64_MAX ? INT64_MAX : static_cast<uint64_t>(d);
      }
    }
    out += "db" + std::to_string(i) + ":keys=" + std::to_string(keys) + ",expires=" + std::to_string(expires) +
           ",avg_ttl=" + std::to_string(avg_ttl) + "\r\n";
  }
  return out;
}

// Unchecked: takes the object's lock through header() and reads through
// object<T>(), one object the analysis cannot tell is the same.
void keysize_count(KeysizeCounts& counts, const store::shard_map::ValueRef& v)
    VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  // The row is an index into LABELS in keysizes_text: 0 strings, 1 lists, 2 sets, 3 sorted sets, 4
  // hashes. The two must be changed together.
  std::size_t row = 0;
  uint64_t size = 0;
  const types::Kind kind = v.kind();
  if (kind == types::Kind::String) {
    size = v.as_str().size();
  } else {
    const types::VelmorValue& value = v.value();
    // Held to the end of the else block, so the size is read under the object's own lock. The
    // shard lock of the caller is taken as well, in the order shard, then object.
    types::ReadGuard guard(value.header().lock);
    switch (kind) {
      case types::Kind::List:
        row = 1;
        size = value.object<types::ListInner>().value.size();
        break;
      case types::Kind::Set:
        row = 2;
        size = value.object<types::member_set::MemberSet>().value.size();
        break;
      case types::Kind::SortedSet:
        row = 3;
        size = value.object<types::SortedSetInner>().value.size();
        break;
      case types::Kind::Hash:
        row = 4;
        size = value.object<types::FieldMap>().value.size();
        break;
      // A hash with expiring fields is another kind in memory but falls into the same row as a
      // plain hash.
      case types::Kind::ExpiringHash:
        row = 4;
        size = value.object<types::HashInner>().value.element_count();
        break;
      // Kinds without a row are left out of the histogram altogether.
      default:
        return;
    }
  }
  // The bin is the bit width of the size: 0 goes to bin 0, 1 to bin 1, 5 to bin 3. Bin b above 0
  // covers 2^(b-1) to 2^b - 1, and a 64-bit size reaches bin 64 at most, which is why there are 65
  // bins.
  ++counts[row][std::bit_width(size)];
}

// Names a bin by its smallest size: bin 3 is "4", bin 11 is "1K", bin 14 is "8K" and the last, bin
// 64, is "8E". Bin 0 must be answered first because bin - 1 would wrap.
std::string keysize_bin_label(unsigned bin) {
  if (bin == 0) return "0";
  static constexpr std::string_view UNITS[] = {"", "K", "M", "G", "T", "P", "E"};
  const unsigned p = bin - 1;
  return std::to_string(uint64_t{1} << (p % 10)) + std::string(UNITS[p / 10]);
}

// Walks every key of every database, so the cost grows with the whole keyspace; keysizes_section
// decides when it is worth paying. Two strings of 5 and 7 bytes and one of 1500 in database 0 give
// "db0_distrib_strings_sizes:4=2,1K=1".
std::string keysizes_text(const store::Store& s) {
  static constexpr std::string_view LABELS[] = {"distrib_strings_sizes", "distrib_lists_items", "distrib_sets_items",
                                                "distrib_zsets_items", "distrib_hashes_items"};
  std::string out;
  for (std::size_t i = 0; i < s->size(); ++i) {
    const store::Db& db = (*s)[i];
    if (!db) continue;
    KeysizeCounts counts{};
    for (const auto& shard : *db) {
      // The shard's read lock is let go after each 1024 buckets so that writers can get in during
      // a long walk. The price is that a key which moves between two steps may be counted twice or
      // not at all.
      for (std::size_t pos = 0;; pos += 1024) {
        const store::ShardRead r = shard->read();
        // Asked again under each new lock, because the table may have been resized since the last
        // step and the old bound could lie beyond its end.
        const std::size_t buckets = r.map().bucket_count();
        if (pos >= buckets) break;
        const std::size_t end = std::min(buckets, pos + 1024);
        for (std::size_t b = pos; b < end; ++b)
          if (auto slot = r.map().slot_at(b)) keysize_count(counts, slot->entry()->view());
      }
    }
    for (std::size_t row = 0; row < 5; ++row) {
      std::string bins;
      for (unsigned b = 0; b < 65; ++b) {
        if (counts[row][b] == 0) continue;
        if (!bins.empty()) bins += ',';
        bins += keysize_bin_label(b) + "=" + std::to_string(counts[row][b]);
      }
      // A row with no keys prints no line, so an empty database adds nothing.
      if (!bins.empty()) out += "db" + std::to_string(i) + "_" + std::string(LABELS[row]) + ":" + bins + "\r\n";
    }
  }
  return out;
}

std::string keysizes_section(const store::Store& s, bool explicitly_named) {
  using namespace std::chrono;
  // INFO naming keysizes itself gets a fresh count; INFO all goes through the cache. By age of the
  // cached count: under 10 seconds it is returned, from 10 to 19 it is returned and a background
  // count is started, and from 20 on the caller counts for itself.
  if (!explicitly_named) {
    base::MutexLock lock(KEYSIZES_MU);
    auto it = keysizes_last().find(store::identity_of(s));
    if (it != keysizes_last().end()) {
      const auto age = duration_cast<seconds>(steady_clock::now() - it->second.began).count();
      if (age < 20) {
        if (age >= 10 && !it->second.refreshing) {
          try {
            // The lambda holds its own copy of the store pointer, so the detached thread does not
            // depend on this call's arguments.
            std::thread([s] {
              base::thread_names::set_current("keysizes");
              keysizes_count_aside(s);
            }).detach();
            // Set after the thread has started, yet not too late: KEYSIZES_MU is still held here,
            // and the thread needs it before it can clear the flag. If the thread cannot be
            // created, this line is skipped and the flag stays false.
            it->second.refreshing = true;
          } catch (const std::system_error&) {
            // Not refreshed this time; the next INFO tries again.
          }
        }
        return it->second.text;
      }
    }
  }
  // Noted before the count begins, as the cache expects. The count runs without KEYSIZES_MU, so
  // other INFO calls can still read the cache during it.
  const auto began = steady_clock::now();
  std::string text = keysizes_text(s);
  // A count asked for by name is kept as well, so it also serves the next INFO all.
  keysizes_keep(s, began, text);
  return text;
}

std::string info_command(CommandContext& ctx) {
  // INFO without arguments means the default sections. Arguments can be mixed freely: "default"
  // together with "commandstats" gives the default sections and that one.
  bool all = false, dflt = ctx.argv.size() == 1;
  std::vector<std::string> names;
  for (std::size_t i = 1; i < ctx.argv.size(); ++i) {
    std::string a;
    clients::append_lossy_utf8(a, ctx.argv[i]);
    // Lowers ASCII letters only, 'A' (65) becoming 'a' (97), so section names match in any case
    // and other bytes are left alone.
    for (char& c : a)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (a == "all" || a == "everything") all = true;
    if (a == "default") dflt = true;
    names.push_back(std::move(a));
  }
  auto named = [&](std::string_view s) { return std::find(names.begin(), names.end(), s) != names.end(); };
  // The one test each section passes through. The order of the ifs below fixes the order of the
  // reply, so the order of the arguments does not matter and a section named twice is printed
  // once. A name that matches nothing is ignored; if no other name matches, the reply is an empty
  // bulk string.
  auto want = [&](std::string_view s, bool is_default) { return all || named(s) || (is_default && dflt); };

  std::string out;
  if (want("server", true)) server_section(out, ctx);
  if (want("tls", true)) tls_section(out, ctx);
  if (want("cluster", true)) {
    out += "# Cluster\r\n";
    line(out, "cluster_enabled", ctx.services.options->cluster_enabled ? "1" : "0");
    out += "\r\n";
  }
  if (want("keyspace", true)) {
    out += "# Keyspace\r\n";
    out += keyspace_lines(ctx.services.store, now_ms());
    out += "\r\n";
  }
  // False marks a section that is not among the defaults: it needs its name, "all" or
  // "everything".
  if (want("keysizes", false)) {
    out += "# Keysizes\r\n";
    // Passes on whether the name itself was given, and not just "all", since that decides between
    // a new count and the cached one.
    out += keysizes_section(ctx.services.store, named("keysizes"));
    out += "\r\n";
  }
  if (want("stats", true)) stats_section(out, ctx);
  if (want("errorstats", true)) out += stats::format_info_errorstats();
  if (want("cpu", true)) cpu_section(out);
  if (want("commandstats", false)) commandstats_section(out);
  if (want("latencystats", false)) latencystats_section(out);
  if (want("replication", true)) replication_section(out, ctx);
  if (want("memory", true)) memory_section(out, ctx);
  if (want("clients", true)) clients_section(out, ctx);
  if (want("persistence", true)) persistence_section(out, ctx);
  return w::resp_bulk(out);
}

}  // namespace velmor::commands::server
