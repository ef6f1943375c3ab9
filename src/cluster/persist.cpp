#include "cluster/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/text.h"
#include "persistence/failpoints/failpoints.h"

namespace velmor::cluster::persist {

thread_local bool DEFER_SYNC = false;

namespace {

using lock_order::Hold;
using lock_order::Read;
namespace log = base::loglevel;

std::vector<const ClusterNode*> sorted_nodes(const NodeMap& nodes) {
  std::vector<const ClusterNode*> out;
  out.reserve(nodes.size());
  for (const auto& [id, n] : nodes) out.push_back(&n);
  std::stable_sort(out.begin(), out.end(), [](const ClusterNode* a, const ClusterNode* b) { return a->id < b->id; });
  return out;
}

// "7" or "7-12".
void append_run(std::string& out, std::size_t first, std::size_t last) {
  out += std::to_string(first);
  if (last != first) {
    out += '-';
    out += std::to_string(last);
  }
}

void append_ranges(std::string& out, const SlotOwners& slots, const NodeId& id) {
  for (const auto& [first, last] : slot_ranges(slots, id)) {
    out += ' ';
    append_run(out, first, last);
  }
}

// What ranks a master besides its config epoch, as two more words of the
// flags field (older readers pass over words they do not know), for a node
// that says its rank; and, on this node's own line, the master it took over
// from last.
// This node's own rank of a node that never won an election nor took a slot
// over needs no words: it ranks whatever its file says.
bool rank_words_written(const ClusterNode& n) {
  return n.ranked && !(n.has(MYSELF) && n.grant_epoch == 0 && n.epoch_basis == EpochBasis::moved);
}

void append_rank_words(std::string& out, const ClusterNode& n) {
  if (rank_words_written(n)) {
    out += ",grant=";
    out += std::to_string(n.grant_epoch);
    out += ",by=";
    out += node::basis_word(n.epoch_basis);
  }
  if (n.replaced_master) {
    out += ",replaced=";
    out += n.replaced_master->view();
  }
}

// " handoverEpochs 4748:3,5000-5100:7": each maximal run of slots of one
// hand-over epoch above 0; nothing when there is none.
void append_handover_epochs(std::string& out, const HandoverEpochs* handover) {
  if (handover == nullptr) return;
  const HandoverEpochs& h = *handover;
  bool first = true;
  for (std::size_t i = 0; i < SLOTS;) {
    if (h[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < SLOTS && h[j + 1] == h[i]) ++j;
    out += first ? " handoverEpochs " : ",";
    first = false;
    append_run(out, i, j);
    out += ':';
    out += std::to_string(h[i]);
    i = j + 1;
  }
  // " unannouncedHandovers 7,9-12": the slots whose hand-over this node heard
  // of only from a claim its taker withheld.
  first = true;
  for (std::size_t i = 0; i < SLOTS;) {
    if (h.announced(i) || h[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < SLOTS && h[j + 1] != 0 && !h.announced(j + 1)) ++j;
    out += first ? " unannouncedHandovers " : ",";
    first = false;
    append_run(out, i, j);
    i = j + 1;
  }
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string error_at(const std::string& what, int err) { return what + ": " + base::os_error_text(err); }

// Opens `path` for writing (no create, no truncation), syncs and closes it.
int sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = base::fsync_retrying(fd);
  ::close(fd);
  return e;
}

// Only a regular file holds a saved topology: a directory of that name (the
// rename over it failed) leaves nothing saved.
bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Hasher {
  XXH3_state_t* s = XXH3_createState();
  Hasher() { XXH3_64bits_reset(s); }
  ~Hasher() { XXH3_freeState(s); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void bytes(std::string_view b) {
    u64(b.size());
    XXH3_64bits_update(s, b.data(), b.size());
  }
  void u64(uint64_t v) { XXH3_64bits_update(s, &v, sizeof v); }
  void opt_id(const std::optional<NodeId>& id) {
    u64(id ? 1 : 0);
    if (id) bytes(id->view());
  }
  uint64_t digest() { return XXH3_64bits_digest(s); }
};

// A copy of what a save writes, taken under the tables' reader locks.
struct Copy {
  NodeMap nodes;
  std::unique_ptr<SlotOwners> slots = std::make_unique<SlotOwners>();
  std::unique_ptr<HandoverEpochs> handover = std::make_unique<HandoverEpochs>();
  uint64_t current_epoch = 0;
  uint64_t last_vote_epoch = 0;
};

Copy copy_of(ClusterState& state) {
  Copy c;
  Read n(state.nodes_lock);
  Read s(state.slots_lock);
  *c.slots = *state.slots;
  *c.handover = *state.handover_epochs;
  c.current_epoch = state.current_epoch.load(std::memory_order_acquire);
  c.last_vote_epoch = state.last_vote_epoch.load(std::memory_order_acquire);
  c.nodes = state.nodes;
  return c;
}

// Writes `c` unless its fingerprint was the last one saved and the file is
// there. A failed save forgets the fingerprint (0, which no topology's has: its
// low bit is always set), so the next save writes again even when the topology
// went back to the one on disk: a node whose saves fail keeps saying so instead
// of answering OK to the change that happens to undo the failed one. So does
// a save whose syncs are deferred while the replicas it names are not all on
// disk yet: the next save syncs them, and WAIT may count them from then on.
// `record_changed`: the replicas on disk changed (the caller tells the
// replication link once the save lock is let go).
// REQUIRES: the caller holds state.save_lock.
std::optional<std::string> write_copy(ClusterState& state, const Copy& c, int64_t t0_us, int64_t locked_us,
                                      bool& record_changed) VELMOR_REQUIRES(state.save_lock) {
  const std::string& path = *state.config_file;
  const uint64_t fp =
      topology_fingerprint(c.nodes, *c.slots, c.current_epoch, c.last_vote_epoch, c.handover.get()) | 1;
  if (fp == state.saved_fingerprint && file_exists(path)) return std::nullopt;
  // Tests hold a save that writes here, as a slow disk would, with the save
  // lock held and the topology already changed in memory.
  persistence::failpoints::failpoint("nodes-conf-saving");
  std::optional<std::string> e = save(path, c.nodes, *c.slots, c.current_epoch, c.last_vote_epoch, c.handover.get());
  state.note_save(e);
  const ClusterState::SavedReplicas record = state.note_replicas_saved(c.nodes, !e && !DEFER_SYNC);
  record_changed = record.changed;
  if (e) {
    state.saved_fingerprint = 0;
    return e;
  }
  state.saved_fingerprint = record.short_of_saved ? 0 : fp;
  const int64_t all_us = mono_us() - t0_us;
  if (all_us > 100000 && log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: slow nodes.conf save: " + std::to_string((locked_us - t0_us) / 1000) +
                              " ms for the lock, " + std::to_string(all_us / 1000) + " ms in all");
  return std::nullopt;
}

// The replication link rechecks which replicas count.
void tell_record_changed(const ClusterState& state) {
  if (const std::function<void()>* recheck = state.replicas_on_disk_changed.get(); recheck != nullptr && *recheck)
    (*recheck)();
}

}  // namespace

std::string temp_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A leading dot starts a name, not an extension (".conf" has none).
  if (dot != std::string::npos && dot > name_at) return path.substr(0, dot) + ".conf.tmp";
  return path + ".conf.tmp";
}

std::string render(const NodeMap& nodes, const SlotOwners& slots, uint64_t current_epoch, uint64_t last_vote_epoch,
                   const HandoverEpochs* handover) {
  std::string out;
  out.reserve(4096);
  for (const ClusterNode* n : sorted_nodes(nodes)) {
    if (n->has(HANDSHAKE)) continue;
    out += n->id.view();
    out += ' ';
    out += n->ip;
    out += ':';
    out += std::to_string(n->client_port);
    out += '@';
    out += std::to_string(n->cluster_port);
    if (!n->hostname.empty()) {
      out += ',';
      out += n->hostname;
    }
    out += ' ';
    out += node::flag_words_for_file(n->flags);
    append_rank_words(out, *n);
    out += ' ';
    if (n->master_id) {
      out += n->master_id->view();
    } else {
      out += '-';
    }
    out += ' ';
    out += std::to_string(n->ping_sent);
    out += ' ';
    out += std::to_string(n->pong_received);
    out += ' ';
    out += std::to_string(n->config_epoch);
    out += " connected";
    if (n->has(MASTER)) append_ranges(out, slots, n->id);
    out += '\n';
  }
  out += "vars currentEpoch " + std::to_string(current_epoch) + " lastVoteEpoch " + std::to_string(last_vote_epoch);
  append_handover_epochs(out, handover);
  out += '\n';
  return out;
}

std::optional<std::string> save(const std::string& path, const NodeMap& nodes, const SlotOwners& slots,
                                uint64_t current_epoch, uint64_t last_vote_epoch, const HandoverEpochs* handover) {
  const std::string text = render(nodes, slots, current_epoch, last_vote_epoch, handover);
  // A file the next start cannot read, or reads as another topology, is
  // worse than the last good one: that stays, and the save fails loudly.
  if (std::optional<std::string> why = misread(text, nodes, slots, current_epoch, last_vote_epoch, handover))
    return "refused to write " + path + ", which the next start would not read back as written: " + *why;
  const std::string tmp = temp_path(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error_at(tmp, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return error_at(tmp, e);
    }
    done += static_cast<std::size_t>(w);
  }
  // Synced before the rename: a crash must find the old file or the whole new
  // one under the name, never an empty or torn one.
  if (!DEFER_SYNC) {
    if (const int e = base::fsync_retrying(fd); e != 0) {
      ::close(fd);
      return error_at(tmp, e);
    }
  }
  if (::close(fd) != 0) return error_at(tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return error_at(path, errno);
  const std::string dir = dir_of(path);
  if (DEFER_SYNC) {
    // The take-over goes on at once; the file and the rename reach the disk
    // shortly after. Errors here have nobody left to report to.
    std::thread([path, dir] {
      (void)sync_file(path);
      (void)base::sync_directory(dir);
    }).detach();
    return std::nullopt;
  }
  // The rename itself survives a crash only once the directory is synced.
  if (const int e = base::sync_directory(dir); e != 0) return error_at(dir, e);
  return std::nullopt;
}

std::optional<std::string> misread(std::string_view text, const NodeMap& nodes, const SlotOwners& slots,
                                   uint64_t current_epoch, uint64_t last_vote_epoch, const HandoverEpochs* handover) {
  std::variant<ParsedFile, std::string> parsed = parse(text);
  if (const std::string* e = std::get_if<std::string>(&parsed)) return *e;
  const ParsedFile& back = std::get<ParsedFile>(parsed);
  std::size_t written = 0;
  for (const auto& [id, n] : nodes) {
    if (n.has(HANDSHAKE)) continue;
    ++written;
    const auto it = back.nodes.find(id);
    if (it == back.nodes.end()) return "node " + id.str() + " would be missing";
    const ClusterNode& b = it->second;
    const bool ranked = rank_words_written(n);
    const bool same = b.ip == n.ip && b.client_port == n.client_port && b.cluster_port == n.cluster_port &&
                      b.hostname == n.hostname && b.flags == (n.flags & node::flags::PERSISTED) &&
                      b.master_id == n.master_id && b.config_epoch == n.config_epoch && b.ping_sent == n.ping_sent &&
                      b.pong_received == n.pong_received && b.replaced_master == n.replaced_master &&
                      b.ranked == ranked && (!ranked || (b.grant_epoch == n.grant_epoch && b.epoch_basis == n.epoch_basis));
    if (!same) return "node " + id.str() + " would read back otherwise";
  }
  if (back.nodes.size() != written) return "it would hold a node this one does not know";
  // Slots are written on their owner's line, and only on a master's. Owners
  // come in runs: each run's owner is looked up once.
  const std::optional<NodeId>* run = nullptr;
  bool written_here = false;
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    const std::optional<NodeId>& owner = slots[slot];
    if (run == nullptr || owner != *run) {
      run = &owner;
      const auto it = owner ? nodes.find(*owner) : nodes.end();
      written_here = it != nodes.end() && !it->second.has(HANDSHAKE) && it->second.has(MASTER);
    }
    const std::optional<NodeId>& read = (*back.slots)[slot];
    if (written_here ? read != owner : read.has_value())
      return "slot " + std::to_string(slot) + " would read back otherwise";
  }
  if (back.current_epoch != current_epoch || back.last_vote_epoch != last_vote_epoch)
    return std::string("its epochs would read back otherwise");
  for (std::size_t slot = 0; slot < SLOTS; ++slot)
    if ((handover != nullptr ? (*handover)[slot] : 0) != (*back.handover_epochs)[slot] ||
        (handover != nullptr && (*handover)[slot] != 0 && handover->announced(slot) != back.handover_epochs->announced(slot)))
      return "the hand-over epoch of slot " + std::to_string(slot) + " would read back otherwise";
  return std::nullopt;
}

uint64_t topology_fingerprint(const NodeMap& nodes, const SlotOwners& slots, uint64_t current_epoch,
                              uint64_t last_vote_epoch, const HandoverEpochs* handover) {
  Hasher h;
  for (const ClusterNode* n : sorted_nodes(nodes)) {
    h.bytes(n->id.view());
    h.bytes(n->ip);
    h.u64(n->client_port);
    h.u64(n->cluster_port);
    h.u64(n->flags & node::flags::PERSISTED);
    h.opt_id(n->master_id);
    h.u64(n->config_epoch);
    h.u64(n->grant_epoch);
    h.u64(static_cast<uint64_t>(n->epoch_basis));
    h.opt_id(n->replaced_master);
    h.u64(n->ranked ? 1 : 0);
    h.bytes(n->hostname);
  }
  for (const std::optional<NodeId>& owner : slots) h.opt_id(owner);
  // Hand-over epochs are few: the slots that have one, with it.
  if (handover != nullptr)
    for (std::size_t i = 0; i < SLOTS; ++i)
      if ((*handover)[i] != 0) {
        h.u64(i);
        h.u64((*handover)[i]);
        h.u64(handover->announced(i) ? 1 : 0);
      }
  h.u64(current_epoch);
  h.u64(last_vote_epoch);
  return h.digest();
}

std::optional<std::string> save_from_state(ClusterState& state) {
  if (!state.config_file) return std::nullopt;
  const int64_t t0 = mono_us();
  bool record_changed = false;
  std::optional<std::string> e;
  {
    Hold g(state.save_lock);
    const int64_t locked = mono_us();
    const Copy c = copy_of(state);
    e = write_copy(state, c, t0, locked, record_changed);
  }
  if (record_changed) tell_record_changed(state);
  return e;
}

std::optional<std::string> save_then(ClusterState& state, std::span<const uint16_t> taken,
                                     std::optional<uint64_t> handover_epoch, const std::function<void()>& apply) {
  const int64_t t0 = mono_us();
  bool record_changed = false;
  std::optional<std::string> e;
  {
    Hold g(state.save_lock);
    const int64_t locked = mono_us();
    if (state.config_file) {
      Copy c = copy_of(state);
      const NodeId me = state.my_node_id();
      for (const uint16_t s : taken)
        if (s < SLOTS) {
          (*c.slots)[s] = me;
          if (handover_epoch) {
            (*c.handover)[s] = *handover_epoch;
            c.handover->unannounced.reset(s);
          }
        }
      e = write_copy(state, c, t0, locked, record_changed);
    }
    if (!e) apply();
  }
  if (record_changed) tell_record_changed(state);
  return e;
}

// ---- reading ---------------------------------------------------------------------------

namespace {

std::optional<uint16_t> read_port(std::string_view t) {
  const std::optional<uint64_t> n = base::read_unsigned(t, 65535);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

uint64_t read_u64_or_zero(std::string_view t) { return base::read_unsigned(t, UINT64_MAX).value_or(0); }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f'))
      ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// "<slot|first-last>:<epoch>,..." into `out`; false at the first item that
// does not read so (slots past the last, a range backwards, no epoch).
bool read_handover_epochs(std::string_view text, HandoverEpochs& out) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view range = item.substr(0, colon);
    const std::size_t dash = range.find('-');
    const std::optional<uint64_t> first = base::read_unsigned(range.substr(0, dash), SLOTS - 1);
    const std::optional<uint64_t> last =
        dash == std::string_view::npos ? first : base::read_unsigned(range.substr(dash + 1), SLOTS - 1);
    const std::optional<uint64_t> epoch = base::read_unsigned(item.substr(colon + 1), UINT64_MAX);
    if (!first || !last || !epoch || *first > *last || !node::raisable(*epoch)) return false;
    for (uint64_t slot = *first; slot <= *last; ++slot) out[slot] = *epoch;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An epoch of the file that could not be raised by one (no election or
// hand-over could follow it): the error that names it; none when it can be.
std::optional<std::string> unraisable(std::string_view what, uint64_t epoch, const std::string& line) {
  if (node::raisable(epoch)) return std::nullopt;
  return std::string(what) + " " + std::to_string(epoch) + " on line " + line + " cannot be raised: no epoch follows it";
}

}  // namespace

std::variant<ParsedFile, std::string> parse(std::string_view text) {
  ParsedFile out;
  out.slots = std::make_unique<SlotOwners>();
  out.handover_epochs = std::make_unique<HandoverEpochs>();
  std::optional<NodeId> me;
  // Read once the whole vars line is: it marks slots handoverEpochs gives.
  std::optional<std::string_view> unannounced;
  std::string unannounced_line;
  std::size_t line_no = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (nl == std::string_view::npos && raw.empty()) break;
    ++line_no;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string n = std::to_string(line_no);

    if (line.substr(0, 5) == "vars ") {
      const std::vector<std::string_view> words = fields_of(line);
      for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == "currentEpoch") {
          out.current_epoch = read_u64_or_zero(words[++i]);
          if (auto e = unraisable("current epoch", out.current_epoch, n)) return std::move(*e);
        } else if (words[i] == "lastVoteEpoch") {
          out.last_vote_epoch = read_u64_or_zero(words[++i]);
          if (auto e = unraisable("last vote epoch", out.last_vote_epoch, n)) return std::move(*e);
        } else if (words[i] == "handoverEpochs") {
          if (!read_handover_epochs(words[++i], *out.handover_epochs))
            return "invalid hand-over epochs '" + std::string(words[i]) + "' on line " + n;
        } else if (words[i] == "unannouncedHandovers") {
          unannounced = words[++i];
          unannounced_line = n;
        }
      }
      continue;
    }

    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() < 8)
      return "nodes.conf line " + n + ": expected >=8 fields, got " + std::to_string(f.size());
    const std::optional<NodeId> id = node::parse_node_id(f[0]);
    if (!id) return "invalid node id on line " + n;

    ClusterNode node;
    node.id = *id;
    std::string_view addr = f[1];
    if (const std::size_t comma = addr.find(','); comma != std::string_view::npos) {
      node.hostname = std::string(addr.substr(comma + 1));
      addr = addr.substr(0, comma);
    }
    const std::size_t at_sign = addr.find('@');
    if (at_sign == std::string_view::npos) return "invalid address on line " + n;
    const std::string_view host_port = addr.substr(0, at_sign);
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return "invalid address on line " + n;
    const std::optional<uint16_t> port = read_port(host_port.substr(colon + 1));
    const std::optional<uint16_t> bus = read_port(addr.substr(at_sign + 1));
    if (!port || !bus) return "invalid address on line " + n;
    node.ip = std::string(host_port.substr(0, colon));
    node.client_port = *port;
    node.cluster_port = *bus;

    bool handshake = false;
    if (f[2] != "noflags") {
      std::size_t i = 0;
      while (i <= f[2].size()) {
        const std::size_t c = f[2].find(',', i);
        const std::string_view w = f[2].substr(i, c == std::string_view::npos ? std::string_view::npos : c - i);
        if (w == "myself") node.flags |= MYSELF;
        else if (w == "master") node.flags |= MASTER;
        else if (w == "slave" || w == "replica") node.flags |= REPLICA;
        else if (w == "noaddr") node.flags |= NOADDR;
        else if (w == "handshake") handshake = true;
        else if (w.starts_with("grant=")) node.grant_epoch = read_u64_or_zero(w.substr(6));
        else if (w.starts_with("by=")) {
          if (const std::optional<EpochBasis> b = node::parse_basis(w.substr(3))) {
            node.epoch_basis = *b;
            node.ranked = true;
          }
        } else if (w.starts_with("replaced=")) node.replaced_master = node::parse_node_id(w.substr(9));
        if (c == std::string_view::npos) break;
        i = c + 1;
      }
    }
    if (handshake) continue;
    node.master_id = node::parse_node_id(f[3]);
    node.ping_sent = read_u64_or_zero(f[4]);
    node.pong_received = read_u64_or_zero(f[5]);
    node.config_epoch = read_u64_or_zero(f[6]);
    if (auto e = unraisable("config epoch", node.config_epoch, n)) return std::move(*e);
    if (auto e = unraisable("grant epoch", node.grant_epoch, n)) return std::move(*e);

    for (std::size_t i = 8; i < f.size(); ++i) {
      const std::string_view spec = f[i];
      if (spec.front() == '[') continue;
      const std::string bad = "invalid slot spec '" + std::string(spec) + "' on line " + n;
      uint64_t a = 0;
      uint64_t b = 0;
      if (const std::size_t dash = spec.find('-'); dash != std::string_view::npos) {
        const std::optional<uint64_t> x = base::read_unsigned(spec.substr(0, dash), UINT64_MAX);
        const std::optional<uint64_t> y = base::read_unsigned(spec.substr(dash + 1), UINT64_MAX);
        if (!x || !y || *y >= SLOTS || *x > *y) return bad;
        a = *x;
        b = *y;
      } else {
        const std::optional<uint64_t> x = base::read_unsigned(spec, UINT64_MAX);
        if (!x || *x >= SLOTS) return bad;
        a = b = *x;
      }
      for (uint64_t s = a; s <= b; ++s) (*out.slots)[s] = node.id;
    }
    if (node.has(MYSELF)) me = node.id;
    out.nodes.insert_or_assign(node.id, std::move(node));
  }
  if (unannounced) {
    for (std::string_view list = *unannounced;;) {
      const std::size_t comma = list.find(',');
      const std::string_view range = list.substr(0, comma);
      const std::size_t dash = range.find('-');
      const std::optional<uint64_t> first = base::read_unsigned(range.substr(0, dash), SLOTS - 1);
      const std::optional<uint64_t> last =
          dash == std::string_view::npos ? first : base::read_unsigned(range.substr(dash + 1), SLOTS - 1);
      if (!first || !last || *first > *last)
        return "invalid unannounced hand-overs '" + std::string(*unannounced) + "' on line " + unannounced_line;
      for (uint64_t slot = *first; slot <= *last; ++slot)
        if ((*out.handover_epochs)[slot] != 0) out.handover_epochs->unannounced.set(slot);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!me) return std::string("nodes.conf: no node has the 'myself' flag");
  out.my_id = *me;
  return out;
}

std::variant<std::optional<std::string>, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::os_error_text(errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::os_error_text(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmor::cluster::persist
