/*
 * Rebuilds the dataset at start-up from the append-only logs laid over dump.vmr, then opens the
 * log for writing. `recover_dataset` first settles interrupted turn-overs, then has `age_of` judge
 * whether a log goes on from the dump, is older than it, or had records added since. That verdict
 * chooses between replaying the log as it stands and starting a new one on the dump, with or
 * without the added records. `start_aof_writer` appends to whatever log recovery left under
 * `LOG_NAME`, so recovery has to be finished before it runs.
 */
#include "persistence/aof/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/exit_now.h"
#include "base/os_files.h"
#include "base/loglevel.h"
#include "config/config.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/aof/kept_aside.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/mapped_file.h"
#include "persistence/aof/preload.h"
#include "persistence/aof/reply_wait.h"
#include "persistence/aof/turn_on.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"

namespace velmor::persistence::aof {

namespace {

const std::string LOG_NAME(LOG_FILE);
const std::string PREV_NAME(PREV_FILE);

void info(const std::string& line) {
  if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, line);
}
void warn(const std::string& line) {
  if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, line);
}
// Does not return, so callers use a value straight after testing it, such as `*own` or
// `*r.report`.
[[noreturn]] void fatal(const std::string& message) { snapshot::fatal_persistence(message); }

// A failure of any kind counts as absent, not just a missing file. `recover_dataset` does its own
// `stat` of the live log because there the difference matters.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string two(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// A delta log opens with a head of fixed size, which is dropped; a full-history log has none and
// comes back whole.
std::string_view records_of(std::string_view l) { return delta_generation(l) ? l.substr(HEAD_BYTES) : l; }

// Replays appendonly.aof and cuts a torn end. A cut longer than any torn write
// could leave (one batch, or the one record that formed a larger batch) is
// damage more than a torn end: the file is kept aside before it is cut, and
// the WARN names the copy. `mapped` is the file already mapped by the caller
// (none: the log was written since, and is read here).
void replay_live_log(const ReplayEnv& env, bool snapshot_loaded, Recovery& out, const MappedFile* mapped = nullptr) {
  std::string error;
  // `bytes` points into `own` or into the caller's mapping, and the cut at the end still reads it,
  // so `own` has to live as long as the function.
  const std::optional<MappedFile> own = mapped == nullptr ? map_file(LOG_NAME, error) : std::nullopt;
  if (mapped == nullptr && !own) fatal(LOG_NAME + " cannot be read: " + error);
  const MappedFile* bytes = mapped != nullptr ? mapped : &*own;
  const bool delta = delta_generation(*bytes).has_value();
  if (snapshot_loaded) {
    info("Replaying " + LOG_NAME + " on top of the snapshot (writes since the dump)");
    if (!delta)
      // This server writes only delta logs: a full-history log over a loaded
      // snapshot would apply every write the snapshot holds a second time.
      fatal(LOG_NAME + " is a full-history log, not a delta: replayed on top of dump.vmr it would apply the writes "
                       "dump.vmr already holds a second time. To start from the log, move dump.vmr and dump.vmr.gen "
                       "out of the data directory; to start from dump.vmr, move " +
            LOG_NAME + " out of it");
  }
  // A delta log with nothing after its head adds no writes, so this returns before
  // `dataset_is_snapshot` is cleared.
  if (delta && bytes->size() <= HEAD_BYTES) return;
  out.dataset_is_snapshot = false;
  info("Found " + LOG_NAME + " \xE2\x80\x94 recovering from the append-only file");
  const auto started = std::chrono::steady_clock::now();
  ReplayResult r = replay_bytes(*bytes, env, snapshot_loaded, bytes->releasing());
  if (!r.report) fatal(LOG_NAME + " cannot be loaded: " + r.error);
  const ReplayReport& rep = *r.report;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t keys = env.count_keys ? env.count_keys() : 0;
  info("AOF replay: " + std::to_string(rep.applied) + " commands, " + std::to_string(keys) + " keys, " +
       two(static_cast<double>(rep.file_length) / 1048576.0) + " MB in " + two(secs) + "s");
  if (rep.preamble_keys != 0)
    info("AOF preamble: " + std::to_string(rep.preamble_keys) +
         " of those keys came from the VMR image, not from replayed records");
  if (rep.failed != 0) warn(std::to_string(rep.failed) + " AOF command(s) failed to apply and were skipped");
  if (!rep.cut) return;
  if (rep.dropped != 0)
    warn("Revert incomplete MULTI/EXEC transaction in AOF file: its EXEC is not in the file, and its " +
         std::to_string(rep.dropped) + " record(s) are dropped");
  // With a file of 1000 bytes and a good length of 940, the tail is 60 bytes. The good length is
  // where the file is cut, so records of an unfinished transaction go with the tail.
  const uint64_t tail = rep.file_length - rep.good_length;
  std::string kept_note;
  if (tail > BATCH_BYTES) {
    const KeptResult k = keep_aside(LOG_NAME);
    if (!k.ok()) fatal(LOG_NAME + " ends in a partial record that could not be cut off: " + k.error);
    if (k.kept) {
      // Makes the kept copy's directory entry durable before the log is cut; otherwise a crash in
      // between could lose the copy and the tail together.
      if (std::optional<std::string> e = sync_dir()) fatal(LOG_NAME + " ends in a partial record that could not be cut off: " + *e);
      kept_note = " \xE2\x80\x94 longer than any torn write, so the file was first kept aside as " + *k.kept +
                  ", which the server never removes";
    }
  }
  warn("AOF ended with a partial record or transaction (likely an unclean shutdown); the incomplete tail (" +
       std::to_string(tail) + " bytes) is cut off" + kept_note);
  std::optional<std::string> e;
  if (!kept_note.empty()) {
    // The kept copy is a hard link to this file: the cut log is written as a
    // new file put in its place, so the copy keeps every byte.
    e = write_file_durably(LOG_NAME, std::string_view(*bytes).substr(0, rep.good_length));
  } else {
    // No copy shares this file, so it can be shortened in place. The `fsync` makes the new length
    // durable, and `errno` is turned into text before `close` can overwrite it.
    const int fd = ::open(LOG_NAME.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) e = base::os_error_text(errno);
    else if (::ftruncate(fd, static_cast<off_t>(rep.good_length)) != 0 || ::fsync(fd) != 0) e = base::os_error_text(errno);
    if (fd >= 0) ::close(fd);
  }
  if (e) fatal(LOG_NAME + " ends in a partial record that could not be cut off: " + *e);
}

// Starts a new log on dump.vmr (fatal on failure); with a carry, replays it.
void new_log(KeptReason reason, bool from_prev, bool all_after_save, std::string_view carry, const ReplayEnv& env,
             bool snapshot_loaded, Recovery& out, bool with_carry) {
  // A negative descriptor is the failure sign. A good one is closed again below, since
  // `start_aof_writer` opens the log by name later.
  NewLog n = start_new_log(reason, from_prev, all_after_save, carry);
  if (n.fd < 0)
    fatal(with_carry ? LOG_NAME + " cannot be started again on dump.vmr with what was added to it: " + n.error
                     : LOG_NAME + " is older than dump.vmr and cannot be started again on it: " + n.error);
  ::close(n.fd);
  // Passes no mapping, so the new file is read from disk: a mapping the caller holds shows the log
  // from before it was replaced. Without a carry nothing is replayed and the dataset stays the
  // snapshot.
  if (with_carry) replay_live_log(env, snapshot_loaded, out);
}

// The subject brings its own verb, "... is" or "... and ... are", so one sentence serves one log
// or two.
void older_warning(std::string_view subject) {
  warn("AOF: " + std::string(subject) +
       " older than dump.vmr (saved since, with the AOF off, or replaced) \xE2\x80\x94 not replayed: replayed on top "
       "of it, writes the dump holds would be applied twice. The old log is kept aside, and " +
       LOG_NAME + " starts again on dump.vmr");
}

void added_to_warning(const std::string& name) {
  warn("AOF: " + name +
       " was added to after dump.vmr was saved with the AOF off (by an earlier release started with the AOF on) "
       "\xE2\x80\x94 what was added is replayed on top of dump.vmr; the records from before that save, which "
       "dump.vmr holds, are not");
}

// A delta log goes on from the dump.vmr of the save its head names (0 names
// none: the log began on an empty dataset or on dump.rdb). The first log to
// be replayed needs that snapshot under it: replayed without it, the start
// would lack every key the save holds; replayed over a dump.vmr that cannot
// be told to be that save, the log's writes would land on other data.
void check_base(const std::string& name, std::string_view head, bool from_dump, const DumpOnDisk& d) {
  const std::optional<uint64_t> g = delta_generation(head);
  // A full-history log names no save, so like generation 0 it needs no particular dump.
  if (!g || *g == 0) return;
  if (!from_dump)
    fatal(name + " continues from save number " + std::to_string(*g) +
          ", but dump.vmr, which holds that save, is not in the data directory: replayed alone, the log would start "
          "without every key of that save. Put that dump.vmr back beside it, or move " +
          name + " out of the data directory to start without the writes it holds");
  if (!d.record)
    fatal(name + " continues from save number " + std::to_string(*g) + ", but " + std::string(snapshot::GEN_FILE) +
          ", which tells which save dump.vmr holds, is missing or unreadable: replayed on a dump.vmr of another "
          "save, the log would apply its writes to other data. Put " +
          std::string(snapshot::GEN_FILE) + " back, or move " + name +
          " out of the data directory to start from dump.vmr alone");
}

std::optional<std::string> remove(const std::string& path) {
  // A file already gone counts as removed, so a start that repeats an earlier clean-up does not
  // fail on it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::os_error_text(errno);
  return std::nullopt;
}

}  // namespace

// ---- judgement ---------------------------------------------------------------------------

Age age_of(const DumpOnDisk& d, const std::string& name) {
  const Age goes_on{AgeKind::GoesOn, 0}, older{AgeKind::Older, 0};
  // With no record of the save, or no dump loaded, there is nothing to judge the log against, so
  // it is taken to go on.
  if (!d.record || !d.from_dump) return goes_on;
  const snapshot::SavedRecord& r = *d.record;
  const std::string head = read_head(name);
  const std::optional<uint64_t> g = delta_generation(head);
  if (!g) {
    // A full-history log carries no generation, so its whole content is compared. If it equals
    // either log recorded by a save made with the AOF off, it has not changed since and the dump
    // holds its writes. If it differs or cannot be read, it goes on.
    if (!(d.dump_matches && r.aof_off && !head.empty() && r.logs)) return goes_on;
    std::string err;
    const std::optional<snapshot::Fingerprint> fp = snapshot::file_fingerprint(name, err);
    if (!fp) return goes_on;
    return *fp == r.logs->first || *fp == r.logs->second ? older : goes_on;
  }
  // The dump on disk is not the recorded one, so a log that continues from the recorded save has
  // lost its base and must not be replayed over this dump.
  if (!d.dump_matches) return *g == r.generation ? older : goes_on;
  // The head names the save a log continues from: with save 7 recorded, a log from 7 goes on,
  // while one from 6 needs the closer look below.
  if (*g >= r.generation) return goes_on;
  uint64_t a = r.logs ? r.logs->first.length : 0;
  // The save recorded a live log of length 0, so whatever now stands after the head was written
  // later. The offset is then the end of the head.
  if (r.logs && name == LOG_NAME && r.aof_off && a == 0) {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > HEAD_BYTES)
      return Age{AgeKind::AddedTo, HEAD_BYTES};
  } else if (!r.logs) {
    return older;
  }
  if (!r.logs) return older;
  std::string err;
  const std::optional<MappedFile> bytes = map_file(name, err);
  if (!bytes) return older;
  const uint64_t s = bytes->size();
  const uint64_t p = r.logs->second.length;
  std::optional<uint64_t> match;
  bool first = false;
  // Looks for a recorded log as a strict prefix of this file. With 500 bytes recorded and 620
  // present, matching first 500 bytes mean that 120 were added, and the offset is 500. A file of
  // exactly the recorded length is unchanged and finds no match here, so it ends as older.
  if (a >= HEAD_BYTES && a < s && snapshot::fingerprint_of_bytes(std::string_view(*bytes).substr(0, a)) == r.logs->first) {
    match = a;
    first = true;
  } else if (p >= HEAD_BYTES && p < s &&
             snapshot::fingerprint_of_bytes(std::string_view(*bytes).substr(0, p)) == r.logs->second) {
    match = p;
  }
  if (!match) return older;
  // The offset stands as found unless this is the old log, matched by its own recorded content,
  // while the save also recorded a non-empty live log. Then the live log's records may follow at
  // `p`, and those are in the dump too.
  if (first || name != PREV_NAME || a == 0) return Age{AgeKind::AddedTo, *match};
  if (!r.log_heads) return older;
  std::string rebuilt;
  uint64_t added = 0;
  // A live log that had a delta head was joined without it, so the head is rebuilt to get the
  // bytes that were fingerprinted. With `p` 400 and a live log of its head plus 100 bytes, bytes
  // 400 to 499 are put after a new head and `added` becomes 500. The other branch takes all `a`
  // bytes as they stand.
  if (r.log_heads->first != UINT64_MAX) {
    if (a < HEAD_BYTES || p + (a - HEAD_BYTES) > s) return older;
    rebuilt = delta_head(r.log_heads->first);
    rebuilt.append(std::string_view(*bytes).substr(p, a - HEAD_BYTES));
    added = p + a - HEAD_BYTES;
  } else {
    if (p + a > s) return older;
    rebuilt.assign(std::string_view(*bytes).substr(p, a));
    added = p + a;
  }
  // Only if the rebuilt log equals the recorded one is the join proven, and the records after
  // `added` are new. Otherwise the file counts as older.
  return snapshot::fingerprint_of_bytes(rebuilt) == r.logs->first ? Age{AgeKind::AddedTo, added} : older;
}

// Tells whether the live log is replayed in full when the old log beside it is older than the
// dump. It needs a loaded dump that matches its record, and a live log with something after its
// head. A full-history log qualifies unless it starts with "VELMAOF1"; a delta log does so if the
// save recorded a live log of length 0.
bool replayed_beside_an_older_old_log(const DumpOnDisk& d, std::string_view b) {
  if (!d.record || !d.from_dump || !d.dump_matches) return false;
  const std::size_t h = delta_generation(b) ? HEAD_BYTES : 0;
  if (b.size() <= h) return false;
  if (b.size() < 8) return true;
  if (b.size() < 16) return b.substr(0, 8) != "VELMAOF1";
  if (b.substr(0, 8) == "VELMAOF1") return false;
  if (h == 0) return true;
  return d.record->logs && d.record->logs->first.length == 0;
}

// ---- recovery ------------------------------------------------------------------------------

Recovery recover_dataset(const config::Config& o, const ReplayEnv& env, bool from_dump) {
  Recovery out;
  // Returns before any log is examined, and `dataset_is_snapshot` keeps its default of false.
  if (!o.preload_file.empty()) {
    out.indexes_to_rebuild = preload(o.preload_file, env);
    return out;
  }
  // Holds until a log is replayed; the replay paths clear it.
  out.dataset_is_snapshot = from_dump;
  const std::vector<std::pair<std::string, uint64_t>> kept = kept_logs();
  if (!kept.empty()) {
    std::string names;
    for (const auto& [n, size] : kept) names += (names.empty() ? "" : ", ") + n;
    warn("AOF: " + std::to_string(kept.size()) +
         " log(s) kept aside, never replayed and never removed by the server, are in the data directory: " + names +
         ". Each may hold writes that are not in dump.vmr (see the warning logged when it was kept); remove them once "
         "they are not needed");
  }
  if (!o.aof) return out;
  const bool snapshot_loaded = from_dump;

  // Goes first because the checks below draw their conclusions from which log files exist.
  if (std::optional<std::string> e = settle_turn_over())
    fatal("a turn-over of " + LOG_NAME + " that was stopped part-way cannot be put right: " + *e);

  // Repairs after an interrupted checkpoint.
  struct stat st;
  bool log_missing_or_empty = true;
  if (::stat(LOG_NAME.c_str(), &st) == 0) {
    log_missing_or_empty = st.st_size == 0;
  } else if (errno != ENOENT) {
    // A missing log is an ordinary start, but one that cannot be examined may hold writes; taking
    // it for absent would start without them.
    fatal(LOG_NAME + " exists but cannot be examined: " + base::os_error_text(errno));
  }
  const std::string tmp(REWRITE_TMP_FILE);
  // An old log without a usable live log means the turn-over stopped between its two steps. The
  // missing step is done here, so that the code below finds the usual pair.
  if (log_missing_or_empty && exists(PREV_NAME)) {
    warn("AOF: a checkpoint was stopped while turning " + LOG_NAME + " over \xE2\x80\x94 completing the turn-over, and replaying " + PREV_NAME);
    std::string err;
    std::optional<MappedFile> t = map_file(tmp, err);
    std::optional<std::string> e;
    // A temporary file that is exactly one delta head is the new log, ready but not yet renamed.
    // With anything else there, a fresh head is written instead.
    if (t && t->size() == HEAD_BYTES && delta_generation(*t)) {
      if (::rename(tmp.c_str(), LOG_NAME.c_str()) != 0) e = base::os_error_text(errno);
    } else {
      const uint64_t g = read_generation();
      // The new log continues from the next save: generation 7 gives a head of 8. The largest
      // value is kept as it is, because adding one would wrap to 0, which names no save.
      e = write_file_durably(LOG_NAME, delta_head(g == UINT64_MAX ? UINT64_MAX : g + 1));
    }
    if (!e) e = sync_dir();
    if (e) fatal(LOG_NAME + " could not be put back after an interrupted checkpoint: " + *e);
  } else if (exists(tmp)) {
    const KeptResult k = keep_aside(tmp);
    std::optional<std::string> e = k.ok() ? std::nullopt : std::optional<std::string>(k.error);
    if (!e && k.kept) {
      e = sync_dir();
      if (!e) warn(kept_warning(KeptReason::OlderThanDump, false, false, tmp, *k.kept));
    }
    // Reached with no error only when the copy, if one was made, is durable. A failure here just
    // warns, since this file is not replayed.
    if (!e) e = remove(tmp);
    if (e) warn("AOF: " + tmp + " could not be removed: " + *e);
  }

  // The new log of a turn-on that had not made it count: nothing it holds was
  // acknowledged as logged, and until it takes appendonly.aof's place it
  // goes on from no snapshot start-up relies on.
  const std::string enabling(ENABLING_FILE);
  if (::stat(enabling.c_str(), &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) > HEAD_BYTES)
      warn("AOF: " + enabling + " is removed: the AOF was being turned on when the server stopped, before this new log "
           "took the place of " + LOG_NAME + ". No reply or WAITAOF counted its " +
           std::to_string(static_cast<uint64_t>(st.st_size) - HEAD_BYTES) +
           " bytes of records as logged, and they are not replayed");
    if (std::optional<std::string> e = remove(enabling)) warn("AOF: " + enabling + " could not be removed: " + *e);
  }

  // The log.
  if (::stat(LOG_NAME.c_str(), &st) != 0 || st.st_size == 0) return out;
  std::string err;
  const std::optional<MappedFile> l = map_file(LOG_NAME, err);
  if (!l) fatal(LOG_NAME + " cannot be read: " + err);
  DumpOnDisk d;
  d.record = snapshot::read_saved();
  if (d.record) {
    const std::optional<snapshot::Fingerprint> fp = snapshot::file_fingerprint(std::string(snapshot::DUMP_FILE), err);
    // Stays false when dump.vmr cannot be read, so an unreadable dump is judged like a replaced
    // one.
    d.dump_matches = fp && *fp == d.record->dump;
  }
  d.from_dump = from_dump;

  const std::string_view live_head = std::string_view(*l).substr(0, std::min<std::size_t>(l->size(), HEAD_BYTES));
  // The old log comes first unless the live log's head shows the checkpoint completed. The base is
  // then checked on the old log alone, since the live log carries on from it and not from the dump
  // on disk.
  const bool prev_first = exists(PREV_NAME) && !checkpoint_completed(live_head);
  if (prev_first) {
    check_base(PREV_NAME, read_head(PREV_NAME), from_dump, d);
  } else {
    check_base(LOG_NAME, live_head, from_dump, d);
  }

  // Cleared when the two logs are settled as a pair. An old log left by a finished checkpoint is
  // only tidied away, and the live log is still judged on its own below.
  bool judge_live = true;
  if (exists(PREV_NAME)) {
    if (!prev_first) {
      // Has to succeed before the old log is removed, or the last copy of its writes could go with
      // it.
      if (std::optional<std::string> e = keep_finished_old_log()) {
        base::loglevel::write(base::loglevel::FATAL,
                              PREV_NAME + ", left by a checkpoint that finished, cannot be kept aside: " + *e +
                                  ". dump.vmr was saved with the AOF off since, and may not hold its writes, so it "
                                  "is not removed without a copy. Free disk space in the data directory, or move " +
                                  PREV_NAME + " out of it, and start again");
        base::exit_now(1);
      }
      if (std::optional<std::string> e = remove(PREV_NAME))
        warn("AOF: " + PREV_NAME + ", left by a checkpoint that finished, could not be removed: " + *e +
             " \xE2\x80\x94 it is left in place. dump.vmr holds its writes. Until it is removed, every checkpoint "
             "fails (INFO persistence shows aof_last_bgrewrite_status:err) and " +
             LOG_NAME + " keeps growing: fix the permissions of the data directory, and the next checkpoint removes "
                        "it, or remove " +
             PREV_NAME + " by hand");
    } else {
      judge_live = false;
      const Age prev_age = age_of(d, PREV_NAME);
      if (prev_age.kind == AgeKind::GoesOn) {
        warn("AOF: a checkpoint did not finish \xE2\x80\x94 replaying " + PREV_NAME + " and then " + LOG_NAME +
             " on top of the snapshot it started from");
        std::optional<MappedFile> prev = map_file(PREV_NAME, err);
        if (!prev) fatal(PREV_NAME + " cannot be replayed: " + err);
        if (snapshot_loaded && !delta_generation(*prev))
          fatal(PREV_NAME + " is a full-history log, not a delta: replayed on top of dump.vmr it would apply the "
                            "writes dump.vmr already holds a second time. To start from the logs, move dump.vmr and "
                            "dump.vmr.gen out of the data directory; to start from dump.vmr, move " +
                PREV_NAME + " and " + LOG_NAME + " out of it");
        out.dataset_is_snapshot = false;
        // The old log holds the earlier writes, so it is replayed before the live log; the other
        // order would let old values overwrite newer ones.
        ReplayResult r = replay_bytes(*prev, env, snapshot_loaded, prev->releasing());
        if (!r.report) fatal(PREV_NAME + " cannot be replayed: " + r.error);
        replay_live_log(env, snapshot_loaded, out, &*l);
      } else if (prev_age.kind == AgeKind::AddedTo) {
        std::optional<MappedFile> prev = map_file(PREV_NAME, err);
        if (!prev) fatal(PREV_NAME + " cannot be read: " + err);
        // The carry is what was added to the old log, then the live log's records without their
        // head, in the order they were written. An offset of 500 in an old log of 620 bytes
        // carries its last 120 bytes first.
        std::string carry = prev_age.offset < prev->size() ? prev->substr(prev_age.offset) : std::string();
        carry.append(records_of(*l));
        added_to_warning(PREV_NAME);
        new_log(KeptReason::Replayed, true, true, carry, env, snapshot_loaded, out, true);
      } else {
        // The old log is left out from here on, so the live log is judged by itself: replayed
        // whole, from its offset, or not at all.
        const Age live = age_of(d, LOG_NAME);
        if (live.kind == AgeKind::GoesOn && replayed_beside_an_older_old_log(d, *l)) {
          warn("AOF: " + LOG_NAME +
               " was written to after dump.vmr was saved with the AOF off (by an earlier release started with the "
               "AOF on) \xE2\x80\x94 it is replayed on top of dump.vmr, all of it, as that release replayed it; " +
               PREV_NAME + ", older than dump.vmr, is not");
          new_log(KeptReason::Replayed, false, true, records_of(*l), env, snapshot_loaded, out, true);
        } else if (live.kind == AgeKind::AddedTo) {
          added_to_warning(LOG_NAME);
          // The offset is held to the log's size because `substr` throws when it starts past the
          // end.
          new_log(KeptReason::Replayed, false, false, std::string_view(*l).substr(std::min<std::size_t>(live.offset, l->size())),
                  env, snapshot_loaded, out, true);
        } else {
          older_warning(PREV_NAME + " and " + LOG_NAME + " are");
          new_log(KeptReason::OlderThanDump, false, false, {}, env, snapshot_loaded, out, false);
        }
      }
    }
  }
  if (!judge_live) return out;

  // A log of a later save than dump.vmr does not belong with it.
  if (const std::optional<uint64_t> g = delta_generation(*l)) {
    // Has to come before `age_of`, which lets a log of a later generation go on. A log from save 9
    // beside a dump of save 8 stops the start here; a saved generation of 0 skips the comparison.
    const uint64_t saved = read_generation();
    if (saved != 0 && *g > saved)
      fatal(LOG_NAME + " continues from save number " + std::to_string(*g) + ", but dump.vmr is save number " +
            std::to_string(saved) +
            ": the two files do not belong together, and the writes made between those saves are in neither");
  }
  const Age live = age_of(d, LOG_NAME);
  if (live.kind == AgeKind::GoesOn) {
    // Reuses the mapping made above, as the log has not been rewritten on this path.
    replay_live_log(env, snapshot_loaded, out, &*l);
  } else if (live.kind == AgeKind::AddedTo) {
    added_to_warning(LOG_NAME);
    // Carries just the bytes past the offset; those before it are in the dump, and replaying them
    // would apply them twice.
    new_log(KeptReason::Replayed, false, false, std::string_view(*l).substr(std::min<std::size_t>(live.offset, l->size())),
            env, snapshot_loaded, out, true);
  } else {
    older_warning(LOG_NAME + " is");
    new_log(KeptReason::OlderThanDump, false, false, {}, env, snapshot_loaded, out, false);
  }
  return out;
}

void start_aof_rewrite() {
  spawn_auto_rewrite_thread(snapshot::saved_store());
  install_log_switch(snapshot::saved_store());
}

void start_aof_writer(const config::Config&) {
  // A write past the file-size limit fails with EFBIG (and is cut back)
  // instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Static, so the address published on the next line stays valid after this function returns. The
  // release store lets a thread that loads it with acquire see a fully built sender.
  static QueueSender global;
  GLOBAL_AOF_TX.store(&global, std::memory_order_release);
  if (AOF_ENABLED.load(std::memory_order_relaxed)) {
    base::MutexLock g(LOG);
    // Tested and filled under the `LOG` mutex; a log that is already open is kept.
    if (!OPEN_LOG) {
      struct stat st;
      // An empty file counts as no log: appending to it would leave records with no head in front,
      // so a new log is written instead.
      const bool usable = ::stat(LOG_NAME.c_str(), &st) == 0 && st.st_size > 0;
      // With `O_APPEND` writes land at the current end of the file, after the records recovery
      // kept.
      const int fd = usable ? ::open(LOG_NAME.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
      if (fd >= 0) {
        // The descriptor is handed over here and is not closed by this function.
        install_open_log(fd);
      } else if (usable) {
        fatal(LOG_NAME + " cannot be opened for appending: " + base::os_error_text(errno));
      } else {
        NewLog n = write_new_log({});
        if (n.fd < 0) fatal(LOG_NAME + " cannot be opened for appending: " + n.error);
        install_open_log(n.fd);
      }
    }
    LOG_IS_OURS.store(true);
  }
  // Started last, when the sender and any open log are in place. It runs even with the AOF off.
  start_writer_thread();
}

void close_aof_sender() {}
// Held by the shutdown thread until the process ends (the final save runs under it).
void take_checkpoint_lock() { snapshot::CHECKPOINT_LOCK.lock(); }
// Pairs with `take_checkpoint_lock`, and is to be called only while that hold lasts.
void release_checkpoint_lock() { snapshot::CHECKPOINT_LOCK.unlock(); }

}  // namespace velmor::persistence::aof
