// Task records, the registry, slot ranges and the file of imports under way.
#include "cluster/migration_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/text.h"
#include "cluster/slot.h"
#include "cluster/state.h"

namespace velmor::cluster::migration {

namespace {

using lock_order::Hold;
namespace log = base::loglevel;

// Both ends are inclusive, so ranges that share one slot overlap: 0-5 and 5-9 do (5 >= 5 and 9 >=
// 0), 0-5 and 6-9 don't (5 >= 6 fails).
bool overlaps(const Range& a, const Range& b) noexcept { return a.second >= b.first && b.second >= a.first; }

// The newest record of `id` (of operation `only` when given).
template <class Tasks>
auto newest(Tasks& tasks, std::string_view id, std::optional<Operation> only = std::nullopt) -> decltype(&tasks[0]) {
  // Records stand in the order they were added, so the walk from the back meets the newest first.
  // The pointer is into `tasks` itself: it is good only while the caller holds the lock and
  // neither adds nor erases.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it)
    if (it->id == id && (!only || it->operation == *only)) return &*it;
  return nullptr;
}

}  // namespace

// Expands inclusive ranges in the order given; a slot in two ranges comes out twice, and anything
// from SLOTS up is dropped.
std::vector<uint16_t> slots_of(std::span<const Range> ranges) {
  std::vector<uint16_t> out;
  for (const Range& r : ranges)
    for (uint32_t s = r.first; s <= r.second && s < SLOTS; ++s) out.push_back(static_cast<uint16_t>(s));
  return out;
}

// Ranges 0-5 and 10-10 give "0-5 10-10"; a single slot keeps both ends, and no ranges give an
// empty string.
std::string ranges_text(std::span<const Range> ranges) {
  std::string out;
  for (const Range& r : ranges) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r.first) + "-" + std::to_string(r.second);
  }
  return out;
}

std::string_view operation_name(Operation o) noexcept { return o == Operation::Import ? "import" : "migrate"; }

std::string_view state_name(TaskState s) noexcept {
  switch (s) {
    case TaskState::InProgress: return "in_progress";
    case TaskState::Completed: return "completed";
    case TaskState::Failed: return "failed";
    case TaskState::Canceled: return "canceled";
  }
  // Reached only by a value outside the enumerators.
  return "in_progress";
}

// ---- registry ------------------------------------------------------------------------------

std::optional<std::string> Registry::add(Task task) {
  Hold g(mu_);
  for (const Task& t : tasks_) {
    if (!t.in_progress()) continue;
    for (const Range& a : task.ranges)
      for (const Range& b : t.ranges)
        if (overlaps(a, b)) return std::string("a migration of some of these slots is already in progress");
  }
  // Comes after the overlap check, so a refused task leaves the registry as it was. An accepted
  // one replaces earlier records of its id.
  std::erase_if(tasks_, [&](const Task& t) { return t.id == task.id; });
  const auto finished = std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.in_progress(); });
  // Running tasks don't count towards the limit and are never the ones dropped here. As new
  // records go to the back, the first finished one found is the one added longest ago.
  if (static_cast<std::size_t>(finished) >= FINISHED_KEPT) {
    const auto first = std::find_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.in_progress(); });
    tasks_.erase(first);
  }
  tasks_.push_back(std::move(task));
  return std::nullopt;
}

std::vector<Task> Registry::all() const {
  Hold g(mu_);
  return tasks_;
}

std::optional<Task> Registry::get(std::string_view id) const {
  Hold g(mu_);
  if (const Task* t = newest(tasks_, id)) return *t;
  return std::nullopt;
}

void Registry::finish(std::string_view id, TaskState state, std::optional<std::string> error) {
  Hold g(mu_);
  Task* t = newest(tasks_, id);
  // The first final state wins: a later finish, say Failed after Canceled, changes neither the
  // state, the times nor the error.
  if (t == nullptr || !t->in_progress()) return;
  t->state = state;
  t->end_time = base::clock::real_ms();
  // fence_imports measures the age of a completed import against this same clock, not against
  // end_time.
  t->finished_at_us = base::clock::mono_us();
  if (error) t->last_error = std::move(*error);
}

bool Registry::update(std::string_view id, std::optional<Operation> only, absl::FunctionRef<void(Task&)> f) {
  Hold g(mu_);
  Task* t = newest(tasks_, id, only);
  if (t == nullptr) return false;
  // Runs with mu_ held. `f` must not keep the reference, since a later add can erase or move the
  // record.
  f(*t);
  return true;
}

// Only raises the flag of running tasks, all of them when no id is given. Their state stays
// InProgress until finish is called, so a second cancel counts them again.
std::size_t Registry::cancel(std::optional<std::string_view> id) {
  Hold g(mu_);
  std::size_t n = 0;
  for (Task& t : tasks_) {
    if (!t.in_progress() || (id && t.id != *id)) continue;
    t.cancel->store(true, std::memory_order_release);
    ++n;
  }
  return n;
}

// Either refuses with a text or marks the matching running imports abandoned and returns nullopt.
// Both refusals are tested before anything is marked, under one hold of the lock, so a refusal
// abandons nothing and no import can start taking over in between. Without a source every import
// matches.
std::optional<std::string> Registry::fence_imports(std::optional<node::NodeId> source, std::string_view reason) {
  Hold g(mu_);
  auto mine = [&](const Task& t) { return t.operation == Operation::Import && (!source || t.source == *source); };
  for (const Task& t : tasks_)
    if (mine(t) && t.in_progress() && t.taking_over)
      return "this node is taking slots " + ranges_text(t.ranges) + " over in an atomic slot migration";
  if (source) {
    const int64_t now = base::clock::mono_us();
    for (const Task& t : tasks_) {
      if (!mine(t) || t.state != TaskState::Completed || !t.finished_at_us) continue;
      // Finished at 10,000,000 us and asked at 11,500,000 gives 1,500,000, under the three
      // seconds, so the fence is refused with "1500 ms ago".
      const int64_t ago_us = std::max<int64_t>(now - *t.finished_at_us, 0);
      if (ago_us < 3'000'000)
        return "this node took slots " + ranges_text(t.ranges) + " over from that master " +
               std::to_string(ago_us / 1000) + " ms ago";
    }
  }
  for (Task& t : tasks_) {
    if (!mine(t) || !t.in_progress()) continue;
    // The exchange tells whether the flag was already up; a repeated fence thus keeps the first
    // reason.
    if (!t.abandoned->exchange(true, std::memory_order_acq_rel)) t.last_error = std::string(reason);
  }
  return std::nullopt;
}

std::vector<uint16_t> Registry::not_handed_over(std::span<const uint16_t> slots) const {
  Hold g(mu_);
  std::vector<uint16_t> out;
  // Failed and canceled migrations count too, not just running ones.
  const auto unhanded = [](const Task& t) {
    return t.operation == Operation::Migrate && t.state != TaskState::Completed && !t.handing_over;
  };
  if (std::none_of(tasks_.begin(), tasks_.end(), unhanded)) return out;
  for (const uint16_t slot : slots) {
    const auto covers = [&](const Task& t) {
      return std::any_of(t.ranges.begin(), t.ranges.end(),
                         [&](const Range& r) { return slot >= r.first && slot <= r.second; });
    };
    // The newest record covering the slot decides alone. After a failed migration of 0-5 and a
    // later import of 3-5, slot 1 is listed and slot 4 is not.
    const auto it = std::find_if(tasks_.rbegin(), tasks_.rend(), covers);
    if (it != tasks_.rend() && unhanded(*it)) out.push_back(slot);
  }
  return out;
}

std::vector<Range> Registry::handing_over_to(const node::NodeId& dest) const {
  Hold g(mu_);
  std::vector<Range> out;
  for (const Task& t : tasks_)
    if (t.operation == Operation::Migrate && t.in_progress() && t.handing_over && t.dest == dest)
      out.insert(out.end(), t.ranges.begin(), t.ranges.end());
  return out;
}

// ---- slot deletions ------------------------------------------------------------------------

void DeletionCounts::sized() {
  // Fills only empty tables, so counts already made survive repeated calls. Callers hold mu_ and
  // call this before indexing.
  if (claims.empty()) claims.assign(SLOTS, 0);
  if (deleting.empty()) deleting.assign(SLOTS, 0);
}

void SlotDeletions::raise_claims(std::span<const uint16_t> slots) {
  Hold g(mu_);
  counts_.sized();
  for (const uint16_t s : slots)
    if (s < SLOTS) ++counts_.claims[s];
}

uint32_t SlotDeletions::claims_of(uint16_t slot) {
  Hold g(mu_);
  counts_.sized();
  return slot < SLOTS ? counts_.claims[slot] : 0;
}

std::vector<uint16_t> SlotDeletions::still_deleting(std::span<const uint16_t> slots) {
  Hold g(mu_);
  std::vector<uint16_t> out;
  // Tables not yet sized mean no deletion was counted, so there is no need to allocate them here.
  if (counts_.deleting.empty()) return out;
  for (const uint16_t s : slots)
    if (s < SLOTS && counts_.deleting[s] > 0) out.push_back(s);
  return out;
}

void SlotDeletions::with(absl::FunctionRef<void(DeletionCounts&)> f) {
  Hold g(mu_);
  counts_.sized();
  f(counts_);
}

// ---- ranges --------------------------------------------------------------------------------

std::variant<std::vector<Range>, std::string> parse_ranges(std::span<const std::string_view> bounds) {
  if (bounds.empty() || bounds.size() % 2 != 0) return std::string("slot ranges are given as pairs: start-slot end-slot");
  std::vector<Range> out;
  for (std::size_t i = 0; i < bounds.size(); i += 2) {
    auto read = [](std::string_view w) {
      return base::is_valid_utf8(w) ? base::read_unsigned(w, SLOTS - 1) : std::nullopt;
    };
    const std::optional<uint64_t> a = read(bounds[i]);
    const std::optional<uint64_t> b = read(bounds[i + 1]);
    if (!a || !b) return std::string("Invalid or out of range slot");
    // Equal bounds pass and name a single slot.
    if (*b < *a) return "start slot " + std::to_string(*a) + " is greater than end slot " + std::to_string(*b);
    // "0 5 5 9" is refused, as slot 5 is in both; "0 5 6 9" passes and stays two ranges, unmerged.
    for (const Range& r : out)
      if (*b >= r.first && r.second >= *a) return std::string("slot ranges overlap");
    out.emplace_back(static_cast<uint16_t>(*a), static_cast<uint16_t>(*b));
  }
  return out;
}

std::variant<node::NodeId, std::string> single_owner(const ClusterState& state, std::span<const Range> ranges) {
  const bool enabled = state.enabled.load(std::memory_order_relaxed);
  std::optional<node::NodeId> common;
  bool any = false;
  for (const Range& r : ranges) {
    for (uint32_t s = r.first; s <= r.second && s < SLOTS; ++s) {
      any = true;
      const auto slot = static_cast<uint16_t>(s);
      // With the cluster disabled every slot counts as unowned, so the first one checked ends the
      // call with an error.
      const std::optional<node::NodeId> owner = enabled ? state.owner_of(slot) : std::nullopt;
      if (!owner) return "slot " + std::to_string(s) + " is not assigned to any node";
      if (*owner == state.my_node_id()) return "I already own slot " + std::to_string(s);
      if (!common) common = owner;
      if (*common != *owner)
        return std::string("the slots are owned by more than one node; import each owner's slots separately");
    }
  }
  // Also guards the dereference below: `common` is set once any slot has passed the loop.
  if (!any) return std::string("no slots given");
  return *common;
}

void save_imports(const ClusterState& state) {
  if (!state.config_file) return;
  const std::string path = *state.config_file + ".imports";
  // Two writers of one temporary name would rename each other's file away,
  // and one that read the registry first could rename the older set over the
  // newer; under the lock each reads and writes in turn. No sync: a record
  // lost with the machine leaves what had arrived of those slots to the look
  // for keys of slots other masters own, which every start makes.
  Hold writing(state.registry.record_writer_);
  std::string text;
  // all() returns a copy and releases the registry's own lock, so the file work below doesn't hold
  // up other users of the registry. Each line is an id and its ranges, as in "abc 0-5 10-10".
  for (const Task& t : state.registry.all())
    if (t.operation == Operation::Import && t.in_progress()) text += t.id + " " + ranges_text(t.ranges) + "\n";
  auto warn = [&](int e) {
    log::log_at(log::WARN, "Cluster: Could not record the imports under way in " + path + ": " + base::os_error_text(e));
  };
  // No import under way is recorded as no file at all; one that is already absent is no error.
  if (text.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) warn(errno);
    return;
  }
  // The full text goes to a second name first, and the rename swaps it in whole. A failure before
  // that leaves the earlier record in place, and O_TRUNC clears any leftover temporary on the next
  // save.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return warn(errno);
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return warn(e);
    }
    // A write may take only part of the text; the loop goes on from there.
    at += static_cast<std::size_t>(n);
  }
  // close can report a write error late, so the rename waits for its success.
  if (::close(fd) != 0) return warn(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) warn(errno);
}

}  // namespace velmor::cluster::migration
