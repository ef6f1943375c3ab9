/*
 * Keeps a set of open take-overs in memory and mirrors it to a text file that a restarted node
 * reads back. Changes through `open` and `settle` edit `open_` under `mu_`, render it to text
 * there, then release `mu_` and write the file while `writer_mu_` is still held. `hold` changes
 * memory alone and leaves the disk to a later `rewrite`. Slots are refused only for records that
 * are also in `held_ids_`, which `load` and `hold` fill; `rebuild_held` turns the two lists into
 * the bits that lock-free readers test.
 */
#include "cluster/takeover_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/sha256.h"
#include "base/text.h"

namespace velmor::cluster::migration {

namespace {

namespace log = base::loglevel;
using lock_order::Hold;

// Names the directory to sync after a rename: "a/b" gives "a", "/b" gives "/", and a bare "b"
// gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string error_at(const std::string& what, int err) { return what + ": " + base::os_error_text(err); }

}  // namespace

// Both ends are inclusive, so "7-7" is one slot. "7" has no dash and "9-5" runs backwards: both
// give none.
std::optional<Range> range_of(std::string_view word) {
  const std::size_t dash = word.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> a = base::read_unsigned(word.substr(0, dash), SLOTS - 1);
  const std::optional<uint64_t> b = base::read_unsigned(word.substr(dash + 1), SLOTS - 1);
  if (!a || !b || *b < *a) return std::nullopt;
  return Range{static_cast<uint16_t>(*a), static_cast<uint16_t>(*b)};
}

// Ranges {0,5} and {9,9} come out as "<id> <dest> 0-5 9-9". An empty set gives empty text, which
// write() takes as the order to remove the file.
std::string takeovers_text(std::span<const OpenTakeover> open) {
  std::string out;
  for (const OpenTakeover& t : open) {
    out += t.id;
    out += ' ';
    out += t.dest.view();
    for (const Range& r : t.ranges) out += ' ' + std::to_string(r.first) + "-" + std::to_string(r.second);
    if (t.asker) {
      out += " for=";
      out += t.asker->view();
    }
    out += '\n';
  }
  return out;
}

std::vector<OpenTakeover> parse_takeovers(std::string_view text) {
  std::vector<OpenTakeover> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    // A last line without its newline is still parsed.
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::vector<std::string> words = base::split_words(line);
    if (words.size() < 3 || !base::is_hex_lower(words[0], node::ID_LEN)) continue;
    const std::optional<node::NodeId> dest = node::parse_written_node_id(words[1]);
    if (!dest) continue;
    OpenTakeover t{words[0], *dest, {}, std::nullopt};
    std::size_t end = words.size();
    if (std::string_view last = words.back(); last.starts_with("for=")) {
      t.asker = node::parse_written_node_id(last.substr(4));
      // An unreadable asker drops the whole line: kept without it, the record would pass for this
      // node's own request.
      if (!t.asker) continue;
      --end;
    }
    // With for= taken off, at least one range must remain: "<id> <dest> for=<source>" has three
    // words but `end` is 2, so it is dropped.
    bool whole = end > 2;
    for (std::size_t i = 2; i < end && whole; ++i) {
      const std::optional<Range> r = range_of(words[i]);
      // One bad range rejects the line, so a record never comes back covering fewer slots than its
      // line names.
      whole = r.has_value();
      if (r) t.ranges.push_back(*r);
    }
    if (whole) out.push_back(std::move(t));
  }
  return out;
}

void TakeoverRecord::set_path(std::optional<std::string> path) {
  base::MutexLock w(writer_mu_);
  path_ = std::move(path);
}

// None means success, also when there is no path and nothing was written.
std::optional<std::string> TakeoverRecord::write(const std::string& text) {
  if (!path_) return std::nullopt;
  const std::string& path = *path_;
  if (text.empty()) {
    // A file already gone is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error_at(path, errno);
  } else {
    // A name of this writer's own: no other writer (of this process, or of a
    // process on the same directory) renames a file it is still writing.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++writes_);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return error_at(tmp, errno);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close and unlink may overwrite errno.
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return error_at(tmp, e);
      }
      // A write may be short: if 10 of 25 bytes went out, the next pass starts at offset 10 with
      // 15 left.
      at += static_cast<std::size_t>(n);
    }
    // Synced before the rename: a crash finds the old file or the whole new one.
    if (const int e = base::fsync_retrying(fd); e != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return error_at(tmp, e);
    }
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return error_at(tmp, e);
    }
    // The temporary name extends `path`, so both lie in one directory and the rename replaces the
    // old file in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return error_at(path, e);
    }
  }
  // The rename (or the removal) itself survives a crash only once the
  // directory is synced: before that, the request must not go out.
  if (const int e = base::sync_directory(directory_of(path)); e != 0) return error_at(directory_of(path), e);
  return std::nullopt;
}

// Leaves `held_ids_` alone, so recording a new request does not by itself block writes to its
// slots.
std::optional<std::string> TakeoverRecord::open(OpenTakeover t) {
  base::MutexLock w(writer_mu_);
  std::string text;
  {
    Hold g(mu_);
    std::erase_if(open_, [&](const OpenTakeover& o) { return o.id == t.id; });
    open_.push_back(t);
    any_open_.store(true, std::memory_order_release);
    text = takeovers_text(open_);
  }
  std::optional<std::string> e = write(text);
  if (e) {
    Hold g(mu_);
    std::erase_if(open_, [&](const OpenTakeover& o) { return o.id == t.id; });
    any_open_.store(!open_.empty(), std::memory_order_release);
  }
  return e;
}

void TakeoverRecord::hold(OpenTakeover t) {
  Hold g(mu_);
  std::erase_if(open_, [&](const OpenTakeover& o) { return o.id == t.id; });
  // The id is listed before rebuild_held() runs, since a record whose id is missing there sets no
  // bits.
  if (std::find(held_ids_.begin(), held_ids_.end(), t.id) == held_ids_.end()) held_ids_.push_back(t.id);
  open_.push_back(std::move(t));
  any_open_.store(true, std::memory_order_release);
  rebuild_held();
}

std::optional<std::string> TakeoverRecord::rewrite() {
  base::MutexLock w(writer_mu_);
  std::string text;
  {
    Hold g(mu_);
    // Taken after `writer_mu_`, so a rewrite that waited for another writes the set as it is now,
    // not as it was when called.
    text = takeovers_text(open_);
  }
  return write(text);
}

std::string_view TakeoverRecord::refusal(uint16_t slot) const {
  Hold g(mu_);
  for (const OpenTakeover& t : open_) {
    if (!t.asker || std::find(held_ids_.begin(), held_ids_.end(), t.id) == held_ids_.end()) continue;
    for (const Range& r : t.ranges)
      if (slot >= r.first && slot <= r.second) return TAKEOVER_INHERITED;
  }
  // Also the answer when no record matches any more: settle() drops the record before its disk
  // write but clears the bits after it, so a slot can still be held meanwhile.
  return TAKEOVER_UNSETTLED;
}

void TakeoverRecord::settle(std::string_view id) {
  base::MutexLock w(writer_mu_);
  std::string text;
  {
    Hold g(mu_);
    const std::size_t before = open_.size();
    std::erase_if(open_, [&](const OpenTakeover& o) { return o.id == id; });
    // An unknown or already settled id costs no disk write.
    if (open_.size() == before) return;
    any_open_.store(!open_.empty(), std::memory_order_release);
    text = takeovers_text(open_);
  }
  if (std::optional<std::string> e = write(text))
    log::log_at(log::WARN, "Cluster: Could not rewrite the record of the take-overs this node asked for (" + *e +
                               "): a restart asks their destinations again");
  // Let go only now: a write taken before the file forgot the take-over
  // would be refused again by a start that still read it, which is safe.
  Hold g(mu_);
  // Removes every copy of the id, as load() appends without looking for one already there.
  std::erase(held_ids_, std::string(id));
  rebuild_held();
}

std::variant<std::vector<OpenTakeover>, std::string> TakeoverRecord::load() {
  base::MutexLock w(writer_mu_);
  if (!path_) return std::vector<OpenTakeover>();
  const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file means no open take-overs; other failures return the error text, so the caller can
    // tell them apart.
    if (errno == ENOENT) return std::vector<OpenTakeover>();
    return error_at(*path_, errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return error_at(*path_, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<OpenTakeover> loaded = parse_takeovers(text);
  Hold g(mu_);
  for (const OpenTakeover& t : loaded) {
    // When two lines share an id, the later one stays in `open_`.
    std::erase_if(open_, [&](const OpenTakeover& o) { return o.id == t.id; });
    open_.push_back(t);
    held_ids_.push_back(t.id);
  }
  any_open_.store(!open_.empty(), std::memory_order_release);
  rebuild_held();
  return loaded;
}

std::vector<OpenTakeover> TakeoverRecord::all() const {
  Hold g(mu_);
  return open_;
}

// Starts from zero rather than clearing one record's bits, because ranges may overlap: with 10-20
// and 15-30 held, settling the first must leave 15-30 set. Slot 130, for example, is bit 2 of word
// 2.
void TakeoverRecord::rebuild_held() {
  // Bits are only ever set here before the flag goes up, and the flag goes
  // down before they are cleared: a reader that sees the flag down takes no
  // bit for a hold.
  std::array<uint64_t, SLOTS / 64> wanted{};
  for (const OpenTakeover& t : open_) {
    if (std::find(held_ids_.begin(), held_ids_.end(), t.id) == held_ids_.end()) continue;
    for (const Range& r : t.ranges)
      for (uint32_t s = r.first; s <= r.second && s < SLOTS; ++s) wanted[s / 64] |= uint64_t{1} << (s % 64);
  }
  const bool any = std::any_of(wanted.begin(), wanted.end(), [](uint64_t w) { return w != 0; });
  if (!any) any_held_.store(false, std::memory_order_release);
  // Each word is replaced whole, so a slot held both before and after never reads as free in
  // between.
  for (std::size_t i = 0; i < wanted.size(); ++i) held_[i].store(wanted[i], std::memory_order_release);
  if (any) any_held_.store(true, std::memory_order_release);
}

}  // namespace velmor::cluster::migration
