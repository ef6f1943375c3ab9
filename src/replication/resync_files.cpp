/*
 * Keeps small text files beside the dump that let a node take up a replication stream again after
 * a restart. Each records the length and hash of the dump it was written for, and is believed at
 * the next start only if the loaded dump has the same two values. The order is therefore fixed: a
 * save finishes the dump first and writes the stream position after it, and a start fingerprints
 * the dump before it reads the position. The final save can be preceded by a hold that stops other
 * saves and commands.
 */
#include "replication/resync_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/loglevel.h"
#include "base/text.h"
#include "config/settings_in_force.h"
#include "persistence/aof/save.h"
#include "persistence/aof/writer.h"
#include "replication/digest.h"
#include "replication/state.h"

namespace velmor::replication {

namespace snap = persistence::snapshot;

// Stays false until take_clean_exit_marker has run, so a process that ends before that point
// leaves no marker through note_clean_exit.
std::atomic<bool> CLEAN_EXIT_MARKER{false};

namespace {

// Lines split at "\n", one "\r" before each "\n" dropped; a last line without
// "\n" counts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The test against start protects empty lines: for a text that begins with "\n", end is 0 and
    // there is no byte before it to look at. "a\r\n\r\nb" gives "a", "" and "b".
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> read_text(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  // Text that is not UTF-8 is treated like a file that cannot be read. An empty file does give a
  // string, and the callers then refuse it for having too few lines.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<uint64_t> number(const std::string& line) { return base::read_unsigned(line, UINT64_MAX); }

// Writes `text` to `<path>.tmp` and renames it over `path`; false on failure
// (no file is left under the final name then).
bool write_by_rename(std::string_view path, const std::string& text) {
  const std::string final_name(path);
  const std::string tmp = final_name + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close stands first in the expression so that the descriptor is released even after a failed
  // write; its own error also counts as a failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), final_name.c_str()) == 0;
  // Only the temporary file is removed. Whatever the final name held before the call is still
  // there after a failure.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::optional<snap::Fingerprint> dump_fingerprint(std::string* error) {
  std::string e;
  std::optional<snap::Fingerprint> fp = snap::file_fingerprint(std::string(snap::DUMP_FILE), e);
  if (!fp && error) *error = std::move(e);
  return fp;
}

void remove_resync_point() { ::unlink(std::string(RESYNC_FILE).c_str()); }

// The fingerprint is taken from the dump on disk at this moment, so the dump must already be in
// place when this is called. Without a readable dump nothing is written, and a failed write is not
// reported. saved_point reads the lines by index, so their order must match there.
void write_resync_point(const ResyncPoint& point, bool master) {
  std::optional<snap::Fingerprint> fp = dump_fingerprint();
  if (!fp) return;
  std::string text = "velmor-resync 1\n";
  text += point.repl_id + "\n";
  text += std::to_string(point.offset) + "\n";
  // A master's point always names database 0; only a replica's point carries the database its
  // stream had selected.
  text += std::to_string(master ? 0 : point.db) + "\n";
  text += std::to_string(fp->length) + "\n";
  text += std::to_string(fp->hash) + "\n";
  text += master ? "master\n" : "replica\n";
  write_by_rename(RESYNC_FILE, text);
}

std::optional<ResyncPoint> saved_point(uint64_t length, uint64_t hash, bool want_master) {
  std::optional<std::string> text = read_text(RESYNC_FILE);
  if (!text) return std::nullopt;
  const std::vector<std::string> lines = split_lines(*text);
  if (lines.size() < 6 || lines[0] != "velmor-resync 1") return std::nullopt;
  std::optional<uint64_t> offset = number(lines[2]), db = number(lines[3]), len = number(lines[4]),
                          h = number(lines[5]);
  if (!offset || !db || !len || !h) return std::nullopt;
  // The role is the seventh line, at index 6. A file with only six lines is still accepted and
  // counts as a replica's point.
  const bool is_master = lines.size() >= 7 && lines[6] == "master";
  if (is_master != want_master || lines[1].size() != 40) return std::nullopt;
  // This is the one refusal that is logged: the file is well formed and of the wanted role, but
  // belongs to another dump. The other refusals just give none.
  if (*len != length || *h != hash) {
    if (base::loglevel::enabled(base::loglevel::INFO))
      base::loglevel::write(base::loglevel::INFO, "Replication: " + std::string(RESYNC_FILE) +
                                                      " was saved for another dump than the one loaded \u2014 not "
                                                      "continuing from it");
    return std::nullopt;
  }
  ResyncPoint p;
  p.repl_id = lines[1];
  p.offset = *offset;
  p.db = *db;
  return p;
}

void note_clean_exit() {
  if (!CLEAN_EXIT_MARKER.load(std::memory_order_acquire)) return;
  std::optional<snap::Fingerprint> fp = dump_fingerprint();
  if (!fp) return;
  write_by_rename(CLEAN_EXIT_FILE,
                  "velmor-clean-exit 1\n" + std::to_string(fp->length) + "\n" + std::to_string(fp->hash) + "\n");
}

bool take_clean_exit_marker(std::optional<snap::Fingerprint> loaded) {
  // Set before the first return, so that a start that finds no marker can still leave one when it
  // exits.
  CLEAN_EXIT_MARKER.store(true, std::memory_order_release);
  std::optional<std::string> text = read_text(CLEAN_EXIT_FILE);
  if (!text) return false;
  // One start only: gone before anything else can happen.
  if (::unlink(std::string(CLEAN_EXIT_FILE).c_str()) == 0) {
    // Syncing the directory makes the removal itself durable. Otherwise a crash could bring the
    // marker back, and it would vouch for a later start that followed no clean exit.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  const std::vector<std::string> lines = split_lines(*text);
  // The missing fingerprint is tested only here, after the unlink, so a start that loaded no dump
  // uses the marker up as well.
  if (lines.size() < 3 || lines[0] != "velmor-clean-exit 1" || !loaded) return false;
  std::optional<uint64_t> len = number(lines[1]), h = number(lines[2]);
  return len && h && *len == loaded->length && *h == loaded->hash;
}

// Loops until both the save lock and the command gate are held, in that order, with no limit on
// the number of tries. Only a failure to get the save lock ends it with an error text. On success
// both belong to the returned hold.
std::variant<FinalSaveHold, std::string> hold_for_final_save() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    FinalSaveHold hold;
    std::string error;
    if (!snap::lock_for_save(hold.checkpoint, error)) return error;
    // One try for the gate is bounded to 50 ms, counted from when the save lock was obtained.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(50);
    std::optional<sync::command_gate::AloneGuard> gate =
        sync::command_gate::close(std::chrono::milliseconds(5), [&] { return Clock::now() >= deadline; });
    if (gate) {
      hold.gate = std::move(*gate);
      return hold;
    }
    // The save lock is given up between tries, so that a thread waiting for it can go ahead
    // instead of being blocked for as long as the gate stays busy.
    hold.checkpoint.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Pass lock_held when the caller already has the save lock, as after hold_for_final_save; it is
// then not taken again. The save lock comes before the epoch guard, and both locks taken here last
// until the stream position has been written, so it goes with the dump just saved.
std::optional<std::string> save_dataset(const store::Store& s, ReplState& repl, bool lock_held) {
  std::unique_lock<base::Mutex> checkpoint;
  std::string error;
  if (!lock_held && !snap::lock_for_save(checkpoint, error)) return error;
  base::MutexLock epoch(repl.epoch_guard);
  // Under the cut that freezes the dataset: the stream position it holds. A
  // replica's point moves inside the write-gate slot of each applied write,
  // so only a copy taken under the cut names the point of the frozen data.
  std::optional<ResyncPoint> copied;
  std::optional<ResyncPoint> noted;
  auto note = [&] {
    copied = repl.resync_point();
    // From here on only a master's position is gathered, and only with the log on and with a
    // replica or an active backlog. The replica's copy above is made whatever these tests say.
    if (!persistence::aof::AOF_ENABLED.load(std::memory_order_acquire)) return;
    if (repl.is_replica.load(std::memory_order_acquire)) return;
    if (repl.registered_replicas.load(std::memory_order_acquire) == 0 &&
        !repl.backlog_active.load(std::memory_order_acquire))
      return;
    ResyncPoint p;
    p.repl_id = repl.repl_id();
    p.offset = repl.master_offset.load(std::memory_order_acquire);
    noted = std::move(p);
  };
  if (std::optional<std::string> failed = persistence::aof::save_dataset_with(s, note)) return failed;
  // The role is read again after the save: a node that stopped being a replica meanwhile does not
  // write its copied replica point.
  if (copied && repl.is_replica.load(std::memory_order_acquire)) {
    write_resync_point(*copied, false);
  } else if (noted && noted->offset != 0) {
    // An offset of 0 means no stream bytes were counted yet, so no point is written for it.
    write_resync_point(*noted, true);
  }
  return std::nullopt;
}

bool resume_from_saved_point(ReplState& repl, bool dataset_is_snapshot, bool follows_master) {
  // A saved point describes the dump alone, so it says nothing about a dataset that came from
  // elsewhere.
  if (!dataset_is_snapshot) return false;
  std::optional<snap::Fingerprint> fp = dump_fingerprint();
  if (!fp) return false;
  namespace log = base::loglevel;
  if (std::optional<ResyncPoint> p = saved_point(fp->length, fp->hash, false)) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Replication: Loaded dataset is offset " + std::to_string(p->offset) + " of " + p->repl_id +
                                " \u2014 a partial resync will be asked for");
    // The offset is read out before the next line moves the point away.
    repl.master_offset.store(p->offset, std::memory_order_release);
    repl.set_resync_point(std::move(*p));
    return true;
  }
  // A replica's point is tried whatever the node's role; a master's point is used only by a node
  // that follows no master, since it resumes the node's own stream.
  if (follows_master) return false;
  if (std::optional<ResyncPoint> p = saved_point(fp->length, fp->hash, true)) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Replication: Loaded dataset is offset " + std::to_string(p->offset) +
                                " of this node's stream " + p->repl_id +
                                " \u2014 replicas stopped cleanly with it can be continued");
    repl.resume_as_master(p->repl_id, p->offset);
    return true;
  }
  return false;
}

// The search stops at the first shard with keys, so the costly digest over the whole dataset is
// computed only when there is something to cover. An empty dataset gets no start fingerprint.
void fingerprint_if_holding_keys(ReplState& repl, const store::Store& s) {
  bool holds_keys = false;
  for (std::size_t d = 0; d < s->size() && !holds_keys; ++d)
    for (const auto& shard : *store::db_of(s, d))
      if (shard->has_keys()) {
        holds_keys = true;
        break;
      }
  if (!holds_keys) return;
  const auto started = std::chrono::steady_clock::now();
  const uint64_t digest = digest::dataset_digest(s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  repl.fingerprint_at_start(digest, static_cast<uint64_t>(ms.count()));
}

// A value the settings code does not recognise gives none, which leaves the choice of what to do
// to the caller.
std::optional<LoadMode> flush_before_load(std::string_view value) {
  std::optional<bool> flush = config::in_force::flush_before_load(value);
  if (!flush) return std::nullopt;
  return *flush ? LoadMode::FlushFirst : LoadMode::StageAndSwap;
}

}  // namespace velmor::replication
