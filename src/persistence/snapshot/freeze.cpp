/*
 * Captures the dataset at one moment and encodes most of it afterwards, so that writers wait only
 * for the capture. freeze keeps references to string entries, encodes small collections at once
 * and leaves big ones to Deferred records. The resulting FrozenDataset is used up either by
 * write_file, which streams the image to a file, or by build_image, which lays it out in memory
 * and fills in the strings in parallel. Both produce the same order: header, database blocks, then
 * through write_tail the deadlines, functions and sections, and last the checksum.
 */
#include "persistence/snapshot/freeze.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/os_files.h"
#include "mem/huge_pages.h"
#include "mem/memory_use.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/search_sections.h"
#include "persistence/snapshot/values.h"
#include "runtime/workers.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmor::persistence::snapshot {

namespace {

// Below this many keys the work stays on the calling thread. freeze applies it to the keys of one
// database, build_image to the string entries of all databases together.
constexpr uint64_t PARALLEL_KEYS = 100000;
constexpr std::size_t FILE_BUFFER = 1 << 20;

// Adjusts a shared counter, so an amount added for a buffer has to be subtracted again once that
// buffer is gone.
void not_counted(int64_t delta) {
  mem::memory_use::NOT_COUNTED.bytes.fetch_add(delta, std::memory_order_relaxed);
}

// What is taken from one range of shards. Each range has its own, so capturing threads share no
// container. `expiries` covers collections only: a string's deadline is read from its entry when
// the string is encoded.
struct Capture {
  std::vector<store::entry::EntryRef> strings;
  std::string records;
  std::vector<std::pair<types::key_bytes::KeyBytes, uint64_t>> expiries;
  std::vector<std::unique_ptr<Deferred>> deferred;
  std::optional<Error> error;
};

void capture(const std::vector<std::shared_ptr<store::ShardLock>>& shards, std::size_t from, std::size_t to,
             Capture& out) {
  // One allocation for the whole range: growing shard by shard to the exact
  // size reallocates (and faults in fresh pages) at every shard, all of it
  // while the cut holds every writer.
  std::size_t keys = 0;
  for (std::size_t i = from; i < to; ++i) keys += shards[i]->read().map().len();
  out.strings.reserve(keys);
  for (std::size_t i = from; i < to && !out.error; ++i) {
    store::ShardRead r = shards[i]->read();
    const store::shard_map::ShardMap& m = r.map();
    m.for_each_entry([&](const store::entry::Entry& e) {
      // The callback returns nothing and so cannot stop the walk; after an error the rest of the
      // shard is passed over.
      if (out.error) return;
      const store::shard_map::ValueRef v = e.view();
      if (v.is_string()) {
        out.strings.emplace_back(&e);
        return;
      }
      // Checked before the entry goes into `records` or `deferred`, which is why later write_key
      // results for these keys are ignored. The call here only fetches the error and writes
      // nothing. String keys are checked when they are encoded.
      if (e.key().size() >= 0xFFFFFFFFull) {
        std::string unused;
        out.error = write_key(unused, e.key());
        return;
      }
      if (worth_deferring(v.value())) {
        // Made while `r` still holds the shard lock and the value's own lock is free, as the
        // Deferred constructor requires.
        out.deferred.push_back(std::make_unique<Deferred>(&e));
      } else {
        (void)write_key(out.records, e.key());
        write_vmr_value(out.records, v);
      }
      if (e.has_deadline()) out.expiries.emplace_back(types::key_bytes::KeyBytes(e.key()), e.deadline());
    });
  }
}

// The writer's sink: the image buffer, or a file behind a 1 MiB buffer.
class Sink {
 public:
  virtual ~Sink() = default;
  // False means the bytes were refused. The encoding functions then return an empty Error, and the
  // reason stays in the sink.
  virtual bool put(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool put(std::string_view b) override {
    s_.append(b);
    return true;
  }

 private:
  std::string& s_;
};

// Hashes every byte it writes, for the image's checksum.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {
    buf_.reserve(FILE_BUFFER);
    XXH3_64bits_reset(&hash_);
  }
  // A piece that does not fit flushes the buffer first, and one of 1 MiB or more is then written
  // directly, so bytes reach the file in the order they were put. After an error every later put
  // fails.
  bool put(std::string_view b) override {
    if (error) return false;
    if (buf_.size() + b.size() > FILE_BUFFER && !flush()) return false;
    if (b.size() >= FILE_BUFFER) return write_all(b, "failed to write whole buffer");
    buf_.append(b);
    return true;
  }
  // With nothing buffered it still reports an earlier failure.
  bool flush() {
    if (buf_.empty()) return !error;
    const bool ok = write_all(buf_, "failed to write the buffered data");
    buf_.clear();
    return ok;
  }
  std::optional<Error> error;
  // The checksum section of everything put so far. REQUIRES: flushed.
  std::string check_section() const { return snapshot::check_section(XXH3_64bits_digest(&hash_)); }

 private:
  // The hash advances here and not in put, so it covers only bytes that have left the buffer; this
  // is why check_section needs a flush first. A write may take only part of the bytes, and the
  // loop goes on with the rest.
  bool write_all(std::string_view b, const char* stalled) {
    XXH3_64bits_update(&hash_, b.data(), b.size());
    while (!b.empty()) {
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = Error{ErrorKind::Io, std::strerror(errno), ErrorPayload::None};
        return false;
      }
      if (n == 0) {
        error = Error{ErrorKind::Io, stalled, ErrorPayload::None};
        return false;
      }
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_;
  std::string buf_;
  XXH3_state_t hash_;
};

using StringDeadlines = std::vector<std::vector<std::pair<std::string, uint64_t>>>;

// Everything after the database blocks: the deadlines (those of string keys
// first, in the order their records were written), the functions and the
// ready-made sections.
std::optional<Error> write_tail(FrozenDataset& d, const StringDeadlines& string_deadlines, Sink& out) {
  // Without any deadline the section is left out. With one anywhere, every database gets a count,
  // zero included, so that the position gives the database number.
  bool any_deadline = false;
  for (std::size_t i = 0; i < d.databases.size(); ++i) {
    any_deadline = any_deadline || !string_deadlines[i].empty();
    for (const auto& e : d.databases[i].expiries) any_deadline = any_deadline || !e.empty();
  }
  std::string small;
  if (any_deadline) {
    // The length 8 takes in the closing zero byte, at which a plain C string would stop after 7.
    small.assign("VELMEX1\0", 8);
    put_u32(small, static_cast<uint32_t>(d.databases.size()));
    for (std::size_t i = 0; i < d.databases.size(); ++i) {
      std::size_t n = string_deadlines[i].size();
      for (const auto& e : d.databases[i].expiries) n += e.size();
      put_u32(small, static_cast<uint32_t>(n));
      for (const auto& [k, t] : string_deadlines[i]) {
        put_bytes(small, k);
        put_u64(small, t);
      }
      for (const auto& list : d.databases[i].expiries)
        for (const auto& [k, t] : list) {
          put_bytes(small, k.view());
          put_u64(small, t);
        }
      // Checked after each database: what has gathered is handed on once it reaches 1 MiB, so the
      // deadlines of all databases need not sit in one buffer.
      if (small.size() >= FILE_BUFFER) {
        if (!out.put(small)) return Error{};
        small.clear();
      }
    }
    if (!out.put(small)) return Error{};
  }
  if (d.functions) {
    small.assign("VELMFN1\0", 8);
    put_bytes(small, *d.functions);
    if (!out.put(small)) return Error{};
  }
  if (!d.sections.empty() && !out.put(d.sections)) return Error{};
  return std::nullopt;
}

// Writes record by record and frees as it goes. Each database block ends with a zero where the
// next key's length would stand, so no key may be written with length zero; write_key sees to
// that.
std::optional<Error> write_image(FrozenDataset& d, Sink& out) {
  std::string small;
  small.append(IMAGE_MAGIC);
  put_u32(small, static_cast<uint32_t>(d.databases.size()));
  if (!out.put(small)) return Error{};
  StringDeadlines string_deadlines(d.databases.size());
  for (std::size_t i = 0; i < d.databases.size(); ++i) {
    FrozenDb& db = d.databases[i];
    for (auto& list : db.strings) {
      for (store::entry::EntryRef& ref : list) {
        small.clear();
        if (std::optional<Error> bad = write_key(small, ref->key())) return bad;
        const store::shard_map::StrRef s = ref->view().as_str();
        small.push_back(static_cast<char>(TAG_STRING));
        put_u32(small, static_cast<uint32_t>(s.size()));
        if (!out.put(small) || !out.put(s.view())) return Error{};
        // Copied now, because the entry reference is given up next and the deadlines are written
        // only after all the databases.
        if (ref->has_deadline()) string_deadlines[i].emplace_back(std::string(ref->key()), ref->deadline());
        // Drops the reference at the end of this pass. If it was the last one, because the key was
        // replaced or deleted since the cut, the entry is freed now and not with the whole
        // dataset.
        store::entry::EntryRef released(std::move(ref));
      }
      std::vector<store::entry::EntryRef>().swap(list);
    }
    for (const std::string& rec : db.records)
      if (!out.put(rec)) return Error{};
    for (std::unique_ptr<Deferred>& rec : db.deferred) {
      small.clear();
      (void)write_key(small, rec->entry().key());
      // Encodes the value on this thread unless a writer did it first. The body is a temporary,
      // freed before the next value is encoded.
      if (!out.put(small) || !out.put(rec->take_body())) return Error{};
    }
    small.clear();
    put_u32(small, 0);
    if (!out.put(small)) return Error{};
  }
  return write_tail(d, string_deadlines, out);
}

// The string records of one capture list, written in place into the image:
// sized first (every list at once), then written at the list's own offset,
// so that the lists of a large database are encoded in parallel.
struct StringPart {
  std::vector<store::entry::EntryRef>* refs = nullptr;
  std::size_t db = 0;
  // Offset of the list's first record in the image, set by build_image once the sizes of all parts
  // are known.
  std::size_t at = 0;
  std::size_t bytes = 0;
  std::size_t outside_from = SIZE_MAX;  // strings this long are left in place
  // Those strings, each with the image offset its bytes belong at.
  std::vector<std::pair<std::size_t, types::shared_bytes::SharedBytes>> outside;
  // Kept per part, so that the threads share no list; build_image joins them in part order.
  std::vector<std::pair<std::string, uint64_t>> deadlines;
  std::optional<Error> error;
};

// size_part and write_part both ask this and must get the same answer: a string counted by one and
// skipped by the other would shift every record after it. Inline strings are copied whatever their
// length.
bool left_outside(const store::shard_map::StrRef& s, std::size_t from) noexcept {
  return !s.is_inline() && s.size() >= from;
}

void size_part(StringPart& p) {
  std::size_t n = 0;
  for (const store::entry::EntryRef& ref : *p.refs) {
    const std::size_t key = ref->key().size();
    if (key >= 0xFFFFFFFFull) {
      std::string unused;
      p.error = write_key(unused, ref->key());
      return;
    }
    const store::shard_map::StrRef s = ref->view().as_str();
    // Nine bytes besides key and value: 4 for the key length, 1 for the tag, 4 for the value
    // length. Key "a" with value "hello" takes 1 + 9 + 5 = 15. An empty key fits too, since its
    // marker is just the 4-byte length.
    n += key + 9 + (left_outside(s, p.outside_from) ? 0 : s.size());
  }
  p.bytes = n;
}

void put_u32_at(char* at, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::memcpy(at, b, 4);
}

// Fills exactly the p.bytes bytes from p.at on that size_part measured, so parts can be written at
// the same time without a lock. Key lengths need no check here, because size_part has already
// refused those that are too long.
void write_part(StringPart& p, char* image) {
  char* at = image + p.at;
  for (store::entry::EntryRef& ref : *p.refs) {
    const std::string_view key = ref->key();
    if (key.empty()) {
      put_u32_at(at, 0xFFFFFFFFu);
      at += 4;
    } else {
      put_u32_at(at, static_cast<uint32_t>(key.size()));
      std::memcpy(at + 4, key.data(), key.size());
      at += 4 + key.size();
    }
    const store::shard_map::StrRef s = ref->view().as_str();
    const std::string_view value = s.view();
    *at++ = static_cast<char>(TAG_STRING);
    put_u32_at(at, static_cast<uint32_t>(value.size()));
    at += 4;
    if (left_outside(s, p.outside_from)) {
      // The value's length is written but its bytes are not: the offset where they belong is kept
      // with a shared handle, which remains after the entry reference is dropped below. `at` does
      // not move, so the next record follows directly.
      p.outside.emplace_back(static_cast<std::size_t>(at - image), s.to_shared());
    } else {
      // The view of an empty string may hold a null pointer, which memcpy does not allow even for
      // zero bytes.
      if (!value.empty()) std::memcpy(at, value.data(), value.size());
      at += value.size();
    }
    if (ref->has_deadline()) p.deadlines.emplace_back(std::string(key), ref->deadline());
    store::entry::EntryRef released(std::move(ref));
  }
  std::vector<store::entry::EntryRef>().swap(*p.refs);
}

// Runs `job(part)` for every part, on up to `threads` threads (this one
// included); parts are taken in order as threads come free.
template <class Job>
void for_each_part(std::vector<StringPart>& parts, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Relaxed order is enough: the counter only deals out indices, and the joins below make the
    // results visible to the caller.
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();) job(parts[i]);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread takes their parts
    }
  }
  // Runs until the indices are used up, so every part is done even when no helper could start.
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

// Takes the byte count along and leaves zero behind, so that the amount is subtracted once, by the
// object that ends up with it.
FrozenDataset::FrozenDataset(FrozenDataset&& o) noexcept
    : databases(std::move(o.databases)),
      functions(std::move(o.functions)),
      sections(std::move(o.sections)),
      uncounted_bytes(std::exchange(o.uncounted_bytes, 0)) {}

FrozenDataset& FrozenDataset::operator=(FrozenDataset&& o) noexcept {
  if (this != &o) {
    // The old content and its count go first; otherwise the count would be overwritten and never
    // subtracted.
    release();
    databases = std::move(o.databases);
    functions = std::move(o.functions);
    sections = std::move(o.sections);
    uncounted_bytes = std::exchange(o.uncounted_bytes, 0);
  }
  return *this;
}

FrozenDataset::~FrozenDataset() { release(); }

// Clearing drops the entry references and any Deferred records not yet encoded, whose destructors
// thaw a lock when nobody else waits for it. A second call subtracts nothing, because the count is
// then zero.
void FrozenDataset::release() noexcept {
  databases.clear();
  if (uncounted_bytes != 0) not_counted(-std::exchange(uncounted_bytes, 0));
}

// An empty key is written as the all-ones length, because a zero length ends a database block.
// That length is therefore taken, and the longest key that can be written has 2^32 - 2 bytes. On
// an error `out` is unchanged.
std::optional<Error> write_key(std::string& out, std::string_view key) {
  if (key.empty()) {
    put_u32(out, 0xFFFFFFFFu);
    return std::nullopt;
  }
  if (key.size() >= 0xFFFFFFFFull)
    return Error{ErrorKind::InvalidInput, "a key of 4 GiB or more cannot be written to a snapshot",
                 ErrorPayload::None};
  put_bytes(out, key);
  return std::nullopt;
}

// Between 1 and 8; when the processor count is not known, 1.
unsigned capture_threads() noexcept {
  const std::optional<std::size_t> n = runtime::cpu_count();
  if (!n || *n == 0) return 1;
  return *n < 8 ? static_cast<unsigned>(*n) : 8;
}

// The caller must keep writers out until this returns: shards are locked one after another, so the
// result shows a single moment only if nothing changes in between. On failure `err` is set and the
// captures are dropped, which also gives up the Deferred records they made.
std::optional<FrozenDataset> freeze(const store::Store& s, Error& err, bool with_graphs) {
  FrozenDataset out;
  const unsigned threads = capture_threads();
  for (const store::Db& db : *s) {
    const auto& shards = *db;
    FrozenDb frozen;
    if (shards.empty()) {
      // An empty database still gets its place, since the index in `databases` is the database
      // number.
      out.databases.push_back(std::move(frozen));
      continue;
    }
    uint64_t keys = 0;
    for (const auto& sh : shards) keys += sh->read().map().len();
    // Nothing to capture: no thread (under the cut, every thread start and
    // join is paid by every waiting writer).
    if (keys == 0) {
      out.databases.push_back(std::move(frozen));
      continue;
    }
    std::size_t chunk = shards.size();
    // Rounded up: 10 shards on 8 threads give chunks of 2 and so 5 parts. With fewer keys the
    // chunk is all the shards, which makes one part and needs no thread.
    if (keys >= PARALLEL_KEYS) chunk = (shards.size() + threads - 1) / threads;
    if (chunk == 0) chunk = 1;
    const std::size_t parts = (shards.size() + chunk - 1) / chunk;
    std::vector<Capture> captures(parts);
    {
      std::vector<std::thread> running;
      running.reserve(parts);
      for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t from = p * chunk, to = std::min(shards.size(), from + chunk);
        if (parts == 1) {
          capture(shards, from, to, captures[p]);
          break;
        }
        try {
          // `captures` has its full size before the first thread starts, so the reference to its
          // element stays good.
          running.emplace_back([&shards, from, to, &c = captures[p]] { capture(shards, from, to, c); });
        } catch (const std::system_error& e) {
          // This range stays uncaptured, so the whole freeze fails below. The exception must not
          // get past this point: destroying threads that are still joinable would end the process.
          captures[p].error = Error{ErrorKind::Io, std::string("capture thread could not start: ") + e.what(),
                                    ErrorPayload::None};
        }
      }
      for (std::thread& t : running) t.join();
    }
    for (Capture& c : captures)
      if (c.error) {
        err = std::move(*c.error);
        return std::nullopt;
      }
    for (Capture& c : captures) {
      frozen.strings.push_back(std::move(c.strings));
      frozen.records.push_back(std::move(c.records));
      frozen.expiries.push_back(std::move(c.expiries));
      for (std::unique_ptr<Deferred>& rec : c.deferred) frozen.deferred.push_back(std::move(rec));
    }
    out.databases.push_back(std::move(frozen));
  }
  // The catalogue's own lock keeps its copy consistent; no write changes it
  // while the cut is held anyway.
  if (std::shared_ptr<search::Catalogue> c = search::find_catalogue(s))
    out.sections = search_sections(c->contents(), with_graphs ? c.get() : nullptr);
  // Adds up capacities, not sizes, because spare room is allocated too. The bodies of deferred
  // values are not in the sum.
  int64_t bytes = static_cast<int64_t>(out.sections.capacity());
  for (const FrozenDb& db : out.databases) {
    for (const auto& l : db.strings) bytes += static_cast<int64_t>(l.capacity() * sizeof(store::entry::EntryRef));
    for (const auto& r : db.records) bytes += static_cast<int64_t>(r.capacity());
    for (const auto& e : db.expiries)
      bytes += static_cast<int64_t>(e.capacity() * sizeof(std::pair<types::key_bytes::KeyBytes, uint64_t>));
  }
  out.uncounted_bytes = bytes;
  not_counted(bytes);
  return out;
}

std::size_t SpreadImage::size() const noexcept {
  std::size_t n = bytes.size();
  for (const auto& o : outside) n += o.second.size();
  return n;
}

std::optional<std::pair<std::string, int64_t>> FrozenDataset::into_image(Error& err) && {
  // With SIZE_MAX as the limit no string is left outside, so `bytes` alone is the complete image.
  std::optional<SpreadImage> image = build_image(err, SIZE_MAX);
  if (!image) return std::nullopt;
  return std::make_pair(std::move(image->bytes), image->not_counted);
}

std::optional<SpreadImage> FrozenDataset::into_spread_image(Error& err) && { return build_image(err, OUTSIDE_FROM); }

std::optional<SpreadImage> FrozenDataset::build_image(Error& err, std::size_t outside_from) {
  // Moved into a local, so that references, frozen locks and the byte count are given up on every
  // way out; this object is left empty.
  FrozenDataset d(std::move(*this));
  failpoints::failpoint("snapshot-writing");
  std::vector<StringPart> parts;
  std::size_t refs = 0;
  for (std::size_t i = 0; i < d.databases.size(); ++i)
    for (auto& list : d.databases[i].strings) {
      StringPart& p = parts.emplace_back();
      p.refs = &list;
      p.db = i;
      p.outside_from = outside_from;
      refs += list.size();
    }
  // The values left out of the cut, encoded now (or taken from the writer
  // that encoded them first), as whole key records.
  std::vector<std::vector<std::string>> late(d.databases.size());
  for (std::size_t i = 0; i < d.databases.size(); ++i)
    for (std::unique_ptr<Deferred>& rec : d.databases[i].deferred) {
      std::string& r = late[i].emplace_back();
      (void)write_key(r, rec->entry().key());
      // Coming before the strings are sized and copied, this thaws the values' locks early, and a
      // writer that comes later need not encode them.
      r += rec->take_body();
    }
  const unsigned threads =
      refs < PARALLEL_KEYS ? 1u : static_cast<unsigned>(std::min<std::size_t>(capture_threads(), parts.size()));
  // Sizes for all parts come first, since a part's offset depends on every part before it.
  for_each_part(parts, threads, size_part);
  for (StringPart& p : parts)
    if (p.error) {
      err = std::move(*p.error);
      return std::nullopt;
    }
  // The database blocks, laid out: the header, then per database its string
  // lists in order, its records and the end marker.
  std::size_t size = IMAGE_MAGIC.size() + 4;
  {
    std::size_t part = 0;
    for (std::size_t i = 0; i < d.databases.size(); ++i) {
      const FrozenDb& db = d.databases[i];
      for (std::size_t l = 0; l < db.strings.size(); ++l, ++part) {
        parts[part].at = size;
        size += parts[part].bytes;
      }
      for (const auto& r : db.records) size += r.size();
      for (const auto& r : late[i]) size += r.size();
      size += 4;
    }
  }
  std::string image;
  // Deadlines and functions are not in this reserve, so write_tail may make the string grow; the
  // count is corrected for that at the end.
  image.reserve(size + d.sections.size() + CHECK_BYTES);
  const int64_t reserved = static_cast<int64_t>(image.capacity());
  not_counted(reserved);
  // Zeroed before it is written: in 2 MB pages, that is one quick pass.
  mem::prefer_huge_pages(image.data(), image.capacity());
  image.resize(size);
  {
    char* out = image.data();
    std::memcpy(out, IMAGE_MAGIC.data(), IMAGE_MAGIC.size());
    put_u32_at(out + IMAGE_MAGIC.size(), static_cast<uint32_t>(d.databases.size()));
    std::size_t at = IMAGE_MAGIC.size() + 4;
    std::size_t part = 0;
    for (std::size_t i = 0; i < d.databases.size(); ++i) {
      const FrozenDb& db = d.databases[i];
      // Steps over the string lists, which write_part fills in later. This walk must follow the
      // same order as the layout above, or the records would land on the strings.
      for (std::size_t l = 0; l < db.strings.size(); ++l, ++part) at += parts[part].bytes;
      for (const auto& r : db.records) {
        if (!r.empty()) std::memcpy(out + at, r.data(), r.size());
        at += r.size();
      }
      for (std::string& r : late[i]) {
        std::memcpy(out + at, r.data(), r.size());
        at += r.size();
        // Frees each encoded value once it is copied, so that it is not held twice until the end.
        std::string().swap(r);
      }
      put_u32_at(out + at, 0);
      at += 4;
    }
  }
  // The string does not grow while the threads write, so the pointer stays good; appending begins
  // only after they are joined.
  for_each_part(parts, threads, [out = image.data()](StringPart& p) { write_part(p, out); });
  StringDeadlines string_deadlines(d.databases.size());
  for (StringPart& p : parts) {
    // Parts of one database are joined in list order, so the deadlines follow the order of the
    // string records.
    auto& into = string_deadlines[p.db];
    if (into.empty()) {
      into = std::move(p.deadlines);
    } else {
      into.insert(into.end(), std::make_move_iterator(p.deadlines.begin()),
                  std::make_move_iterator(p.deadlines.end()));
    }
  }
  StringSink sink(image);
  if (std::optional<Error> e = write_tail(d, string_deadlines, sink)) {
    // The image is destroyed on this return, so its count goes too; on success the count is handed
    // on with the image.
    not_counted(-reserved);
    err = std::move(*e);
    return std::nullopt;
  }
  SpreadImage out;
  // Parts stand in image order, so the offsets come out ascending. The tail was appended behind
  // them and moved none.
  for (StringPart& p : parts)
    for (auto& o : p.outside) out.outside.push_back(std::move(o));
  out.bytes = std::move(image);
  XXH3_state_t hash;
  XXH3_64bits_reset(&hash);
  // Goes through the pieces, so that strings left outside are hashed too, and runs before the
  // checksum section is added, which is not part of its own hash.
  out.for_each_piece([&hash](std::string_view piece) { XXH3_64bits_update(&hash, piece.data(), piece.size()); });
  out.bytes.append(check_section(XXH3_64bits_digest(&hash)));
  const int64_t now = static_cast<int64_t>(out.bytes.capacity());
  // Only growth is added: with 1000 reserved and 1200 now, 200 more are counted and
  // out.not_counted becomes 1200.
  if (now > reserved) not_counted(now - reserved);
  out.not_counted = now > reserved ? now : reserved;
  return out;
}

// Needs a 1 MiB buffer instead of the whole image in memory. An existing file at `path` is emptied
// first, and after an error the file is left as it is for the caller to deal with.
std::optional<Error> FrozenDataset::write_file(const std::string& path) && {
  FrozenDataset d(std::move(*this));
  failpoints::failpoint("snapshot-writing");
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{ErrorKind::Io, std::strerror(errno), ErrorPayload::None};
  FileSink sink(fd);
  std::optional<Error> e = write_image(d, sink);
  // When the sink refused bytes, write_image returned only an empty Error, and the real reason is
  // in the sink. A key that is too long keeps its own error.
  if (e && sink.error) e = sink.error;
  if (!e && !sink.flush()) e = sink.error;
  // The flush before this brought all image bytes into the hash. The checksum is computed before
  // it is put, and the second flush sends it to the file.
  if (!e && !(sink.put(sink.check_section()) && sink.flush())) e = sink.error;
  if (!e) {
    // Without this sync a success would not mean that the bytes survive a power loss, and the file
    // could be renamed into place too early.
    if (const int err = base::fsync_retrying(fd)) e = Error{ErrorKind::Io, std::strerror(err), ErrorPayload::None};
  }
  ::close(fd);
  return e;
}

}  // namespace velmor::persistence::snapshot
