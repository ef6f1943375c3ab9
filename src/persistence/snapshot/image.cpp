#include "persistence/snapshot/image.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/loglevel.h"
#include "base/utf8.h"
#include "persistence/snapshot/bulk_install.h"
#include "persistence/snapshot/values.h"
#include "store/expiry_hooks.h"
#include "store/shard_map.h"
#include "types/hash.h"
#include "types/list.h"

namespace velmor::persistence::snapshot {

std::atomic<uint64_t> SNAPSHOT_DATABASES{16};

namespace {

constexpr std::size_t MAX_PLACES = 1024;
constexpr uint64_t MAX_READINGS = 1024;

bool valid_tag(uint8_t b) { return b >= 1 && b <= 15; }

using base::loglevel::log_at;

Error past_databases(std::string message) {
  return Error{ErrorKind::InvalidInput, std::move(message), ErrorPayload::PastDatabases};
}

ImageResult failed(Error e) { return ImageResult{std::nullopt, std::move(e)}; }
ImageResult failed(Reader& r) { return failed(r.take_error()); }

// The expiry section: per database, entries of key and deadline (handed to
// `install` when there is one, for the databases whose keys it took).
bool read_expiry_section(Reader& r, std::vector<DeadlineMap>& maps, bool keep, BulkInstaller* install,
                         uint64_t server_databases) {
  uint32_t dbs;
  if (!r.u32(dbs)) return false;
  std::string key;
  for (uint32_t g = 0; g < dbs; ++g) {
    uint32_t n;
    if (!r.u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t deadline;
      if (keep) {
        if (!r.read_bytes(key)) return false;
      } else if (!r.skip_bytes()) {
        return false;
      }
      if (!r.u64(deadline)) return false;
      if (!keep || g >= maps.size()) continue;
      if (install) {
        if (g < server_databases) install->put_deadline(g, key, deadline);
      } else {
        maps[g].insert_or_assign(types::key_bytes::KeyBytes(key), deadline);
      }
    }
  }
  return true;
}

// Keys read before a database is sized by the bytes still to come.
constexpr std::size_t SIZE_AFTER = 16384;
// The most keys a sizing adds at once (the map still grows past it).
constexpr uint64_t SIZE_CAP = uint64_t{1} << 25;

// As many keys as the bytes left would hold at the average length of the
// `read` keys read so far, those included (a hint: a wrong guess only costs
// the room); none when the source cannot tell.
std::optional<uint64_t> keys_for_rest(uint64_t read, uint64_t left_at_start, uint64_t left_now) {
  if (left_at_start <= left_now || left_now == 0 || read == 0) return std::nullopt;
  const uint64_t per_key = std::max<uint64_t>((left_at_start - left_now) / read, 1);
  return read + std::min(left_now / per_key, SIZE_CAP);
}

// The largest list or hash body handed to an installer to build; a larger one
// is built where it was read.
constexpr std::size_t BUILD_ELSEWHERE_MAX = std::size_t{1} << 20;

// Builds a list or hash from its body, which the reading thread has checked:
// its counts and lengths are whole and its field names text. The elements
// are made straight from the body's bytes, so a value costs at most the body
// and itself at once.
bool build_checked_collection(std::string_view, std::string_view body, uint8_t tag, bool,
                              std::optional<types::VelmorValue>& out, Error& err) {
  std::size_t pos = 0;
  auto u32 = [&](uint32_t& v) {
    if (body.size() - pos < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(body.data() + pos);
    v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    pos += 4;
    return true;
  };
  auto next = [&](std::string_view& item) {
    uint32_t len;
    if (!u32(len) || body.size() - pos < len) return false;
    item = body.substr(pos, len);
    pos += len;
    return true;
  };
  uint32_t n = 0;
  bool whole = u32(n);
  thread_local types::ElemPacker p;  // installers build many values, one at a time
  p.clear();
  std::string_view a, b;
  if (tag == TAG_LIST) {
    types::ListInner l;
    for (uint32_t i = 0; i < n && whole; ++i) {
      if (!(whole = next(a))) break;
      p.add(a);
      if (p.full()) l.append(p);
    }
    l.append(p);
    if (whole) out = types::VelmorValue::from_list(std::move(l));
  } else {
    types::FieldMap m;
    m.reserve(std::min<uint32_t>(n, RESERVE_CAP));
    for (uint32_t i = 0; i < n && whole; ++i) {
      if (!(whole = next(a) && next(b))) break;
      p.add(a);
      p.add(b);
      if (p.full()) m.insert_pairs(p);
    }
    m.insert_pairs(p);
    if (whole) out = types::VelmorValue::from_hash(std::move(m));
  }
  if (whole && pos == body.size()) return true;
  // Not reached: the reading thread checked these bytes.
  out.reset();
  err = Error::invalid("a list or hash body changed after it was checked");
  return false;
}

void append_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// Reads a list or hash body (tag TAG_LIST or TAG_HASH) for the installer:
// checked and kept as bytes in `body`, to be built on an installer thread,
// while the body stays within BUILD_ELSEWHERE_MAX; past that the value is
// built here into `built`, the bytes kept so far read again and every later
// element read once, straight into its own bytes. `r` reads from `src` and
// holds no byte back.
bool read_collection_for_install(Reader& r, Source& src, uint8_t tag, const ReadContext& cx, std::string_view key,
                                 std::string& body, std::optional<types::VelmorValue>& built) {
  body.clear();
  built.reset();
  uint32_t n;
  if (!r.u32(n)) return false;
  append_u32(body, n);
  const uint64_t strings = tag == TAG_LIST ? uint64_t{n} : uint64_t{n} * 2;
  for (uint64_t i = 0; i < strings; ++i) {
    uint32_t len;
    if (!r.u32(len)) return false;
    append_u32(body, len);
    if (body.size() + len > BUILD_ELSEWHERE_MAX) {
      ChainSource chain(body, src);
      Reader whole(chain);
      built = read_vmr_value(whole, tag, cx, key);
      if (whole.failed()) return r.fail(whole.take_error());
      return true;
    }
    const std::size_t at = body.size();
    body.resize(at + len);
    if (!r.fill(body.data() + at, len)) return false;
    if (tag == TAG_HASH && i % 2 == 0 && !base::utf8::valid(std::string_view(body).substr(at)))
      return r.fail(Error::invalid("bad hash field"));
  }
  return true;
}

constexpr std::string_view EXPIRY_MAGIC("VELMEX1\0", 8);
constexpr std::string_view FUNCTIONS_MAGIC("VELMFN1\0", 8);

}  // namespace

std::optional<std::string> database_of_snapshot(uint64_t n, uint64_t server_databases, std::string_view subject) {
  if (n < server_databases) return std::nullopt;
  if (n < 65536)
    return "the file has " + std::string(subject) + " in database " + std::to_string(n) + ", and this server has " +
           std::to_string(server_databases) + " databases: start it with databases " + std::to_string(n + 1) +
           " or more";
  return "the file has " + std::string(subject) + " in database " + std::to_string(n) +
         ", a number more likely of a damaged file than of a server's databases (this server has " +
         std::to_string(server_databases) + ")";
}

namespace {

// How a reading of the structure ended.
enum class Ending : uint8_t {
  AtEnd,      // the input ended after the databases or a section
  AtCheck,    // at the checksum section, the last bytes of the input
  AtUnknown,  // at a section this release does not know; the rest is unread
};

ImageResult read_structure(Source& src, const ReadOptions& o, std::vector<uint64_t>* places, Ending& ending) {
  ending = Ending::AtEnd;
  Reader r(src);
  char magic[8];
  if (!r.fill(magic, 8)) return failed(r);
  if (std::string_view(magic, 8) != IMAGE_MAGIC) return failed(Error::invalid("bad magic"));
  uint32_t count;
  if (!r.u32(count)) return failed(r);

  LoadedSnapshot out;
  out.databases.reserve(std::min<uint32_t>(count, RESERVE_CAP));
  bool old_reading = !o.plan.empty();
  std::optional<std::string> pending_db_message;
  ReadContext cx{o.keep, o.fields_held, false};
  std::string key;
  std::string text;  // a string value on its way to o.install
  std::string body;  // a list or hash body on its way to o.install

  for (uint64_t d = 0; d < count; ++d) {
    KeyMap db;
    // A large database is sized once its first keys show their average
    // length, instead of growing through every doubling.
    const uint64_t left_at_start = src.bytes_left();
    bool sized = false;
    uint64_t installed = 0;  // records handed to o.install
    bool empty_key_read = false;
    const bool planned = std::find(o.plan.begin(), o.plan.end(), d) != o.plan.end();
    for (;;) {
      uint32_t len;
      {
        unsigned char b[4];
        const std::ptrdiff_t got = r.read_upto(reinterpret_cast<char*>(b), 4);
        if (got < 0) return failed(r);
        if (got < 4) return failed(Error::eof("the snapshot ends before its last database does: it is cut short"));
        len = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      }
      uint8_t tag = 0;
      bool is_empty_key = false;
      if (len == 0xFFFFFFFFu) {
        is_empty_key = true;
        key.clear();
      } else if (len == 0) {
        if (empty_key_read) break;
        if (planned) {
          if (!r.u8(tag)) return failed(r);
          if (!valid_tag(tag)) return failed(Error::invalid("no empty key where 1.2.0 would have written one"));
          empty_key_read = true;
          is_empty_key = true;
          key.clear();
        } else {
          char probe;
          const std::ptrdiff_t got = r.read_upto(&probe, 1);
          if (got < 0) return failed(r);
          if (got == 0) break;
          const uint8_t b = static_cast<uint8_t>(probe);
          if (d + 1 < count) {
            if (valid_tag(b) && places && places->size() < MAX_PLACES) places->push_back(d);
            r.hold(b);
            break;
          }
          if (!valid_tag(b)) {
            r.hold(b);
            break;
          }
          tag = b;
          empty_key_read = true;
          is_empty_key = true;
          key.clear();
          old_reading = true;
          log_at(base::loglevel::WARN, "snapshot holds the empty key in database " + std::to_string(d) +
                                           " as Velmor 1.2.0 wrote it, with the length that ends a database "
                                           "(#441): read as the empty key");
        }
      } else if (o.keep) {
        if (!r.read_exactly(len, key)) return failed(r);
      } else if (!r.skip_exactly(len)) {
        return failed(r);
      }
      if (tag == 0 && !r.u8(tag)) return failed(r);
      if (!valid_tag(tag)) return failed(Error::invalid("unknown type tag " + std::to_string(tag)));
      (void)is_empty_key;
      if (o.install && o.keep && tag == TAG_STRING) {
        // Straight into the store: a short string through the installer's
        // batch, a long one read into the bytes the store keeps.
        uint32_t n;
        if (!r.u32(n)) return failed(r);
        if (n <= BulkInstaller::BATCH_STRING_MAX) {
          if (!r.read_exactly(n, text)) return failed(r);
          if (d < o.server_databases) o.install->put_string(d, key, text, std::nullopt);
        } else {
          types::shared_bytes::SharedBytes value;
          if (!r.read_string(n, value)) return failed(r);
          if (d < o.server_databases) o.install->put_string(d, key, std::move(value), std::nullopt);
        }
        ++out.key_records;
        if (d >= o.server_databases) {
          if (!pending_db_message) pending_db_message = database_of_snapshot(d, o.server_databases, "keys");
          continue;
        }
        if (!sized && ++installed == SIZE_AFTER) {
          sized = true;
          if (auto n = keys_for_rest(installed, left_at_start, src.bytes_left())) o.install->expect(d, *n);
        }
        continue;
      }
      if (o.install && o.keep && (tag == TAG_LIST || tag == TAG_HASH) && d < o.server_databases) {
        // Checked here and built on an installer thread, in parallel with
        // the reading; a large one is built here.
        std::optional<types::VelmorValue> v;
        if (!read_collection_for_install(r, src, tag, cx, key, body, v)) return failed(r);
        ++out.key_records;
        if (v)
          o.install->put_value(d, key, std::move(*v), std::nullopt);
        else
          o.install->put_raw(d, key, body, tag, false, &build_checked_collection, std::nullopt, out.key_records);
        if (body.capacity() > 2 * BUILD_ELSEWHERE_MAX) std::string().swap(body);
        if (!sized && ++installed == SIZE_AFTER) {
          sized = true;
          if (auto n = keys_for_rest(installed, left_at_start, src.bytes_left())) o.install->expect(d, *n);
        }
        continue;
      }
      std::optional<types::VelmorValue> v = read_vmr_value(r, tag, cx, key);
      if (r.failed()) return failed(r);
      ++out.key_records;
      if (d >= o.server_databases && !pending_db_message)
        pending_db_message = database_of_snapshot(d, o.server_databases, "keys");
      if (d >= o.server_databases || !o.keep || !v) continue;
      if (v->kind() == types::Kind::ExpiringHash) {
        auto& obj = v->object<types::HashInner>();
        bool none;
        {
          types::ReadGuard g(obj.lock);
          none = std::as_const(obj.value).fields.empty();
        }
        if (none) continue;
      }
      if (o.install) {
        o.install->put_value(d, key, std::move(*v), std::nullopt);
        if (!sized && ++installed == SIZE_AFTER) {
          sized = true;
          if (auto n = keys_for_rest(installed, left_at_start, src.bytes_left())) o.install->expect(d, *n);
        }
        continue;
      }
      db.insert_or_assign(types::key_bytes::KeyBytes(key), std::move(*v));
      if (!sized && db.size() == SIZE_AFTER) {
        sized = true;
        if (auto n = keys_for_rest(db.size(), left_at_start, src.bytes_left()))
          db.reserve(static_cast<std::size_t>(*n));
      }
    }
    out.databases.push_back(std::move(db));
  }

  out.key_deadlines.resize(count);
  for (;;) {
    char m[8];
    const std::ptrdiff_t got = r.read_upto(m, 8);
    if (got < 0) return failed(r);
    if (got == 0) break;
    if (got < 8) return failed(Error::eof("the snapshot ends inside a section's magic: it is cut short"));
    const std::string_view magic8(m, 8);
    if (magic8.substr(0, 4) != "VELM")
      return failed(Error::invalid("the image goes on past its databases with bytes that are not a section"));
    if (magic8 == EXPIRY_MAGIC) {
      if (!read_expiry_section(r, out.key_deadlines, o.keep, o.install, o.server_databases))
        return failed(whole_section("expiry", r.take_error()));
      continue;
    }
    if (magic8 == CHECK_MAGIC) {
      if (old_reading)
        return failed(Error::invalid("an image read with 1.2.0's empty key holds a section 1.2.0 did not write"));
      uint64_t hash;
      if (!r.u64(hash)) return failed(whole_section("checksum", r.take_error()));
      char more;
      const std::ptrdiff_t after = r.read_upto(&more, 1);
      if (after < 0) return failed(r);
      // Bytes after the checksum are covered by nothing: a writer never
      // puts any there.
      if (after > 0)
        return failed(Error{ErrorKind::InvalidData, "the image goes on past its checksum", ErrorPayload::Damaged});
      ending = Ending::AtCheck;
      break;
    }
    if (magic8 == FUNCTIONS_MAGIC) {
      std::string blob;
      const bool ok = o.keep ? r.read_bytes(blob) : r.skip_bytes();
      if (!ok) return failed(whole_section("functions", r.take_error()));
      out.functions = std::move(blob);
      continue;
    }
    {
      Error e;
      const SectionRead read = read_search_section(r, magic8, out.search, e);
      if (read == SectionRead::Failed) return failed(std::move(e));
      if (read == SectionRead::Read) continue;
    }
    if (old_reading)
      return failed(Error::invalid("an image read with 1.2.0's empty key holds a section 1.2.0 did not write"));
    ending = Ending::AtUnknown;
    break;
  }

  const uint64_t now = store::shard_map::wall_ms();
  const bool held = store::lazy_expiry::HELD != 0;
  for (std::size_t i = 0; i < out.key_deadlines.size(); ++i) {
    DeadlineMap& dl = out.key_deadlines[i];
    KeyMap* db = i < out.databases.size() ? &out.databases[i] : nullptr;
    for (auto it = dl.begin(); it != dl.end();) {
      auto kit = db ? db->find(it->first) : KeyMap::iterator{};
      if (!db || kit == db->end()) {
        dl.erase(it++);
      } else if (it->second <= now && !held) {
        db->erase(kit);
        dl.erase(it++);
      } else {
        ++it;
      }
    }
  }
  if (pending_db_message) return failed(past_databases(std::move(*pending_db_message)));
  for (const search::IndexSchema& schema : out.search.schemas)
    if (auto m = database_of_snapshot(schema.db, o.server_databases, "the index " + schema.name))
      return failed(past_databases(std::move(*m)));
  return ImageResult{std::move(out), std::nullopt};
}

Error damaged(std::string_view reading_failed) {
  std::string m = "its checksum does not match its contents: it was damaged after it was written";
  if (!reading_failed.empty()) m += " (reading it failed: " + std::string(reading_failed) + ")";
  return Error{ErrorKind::InvalidData, std::move(m), ErrorPayload::Damaged};
}

}  // namespace

ImageResult read_image(Source& src, const ReadOptions& o, std::vector<uint64_t>* places) {
  Ending ending;
  ImageResult r = read_structure(src, o, places, ending);
  // The images the 1.2.0 readings are for carry no checksum (and the section
  // fails such a reading).
  if (!o.plan.empty()) return r;
  const bool read_whole = r.snapshot || r.error->payload == ErrorPayload::PastDatabases;
  if (!read_whole && (!r.error->structural() || r.error->payload == ErrorPayload::Damaged)) return r;
  // The checksum covers the bytes, whatever their structure: at an unknown
  // section, on damage the structure shows, and on damage that makes a
  // section's body take in the checksum itself (a length grown by a flipped
  // bit), the end of the input still says whether the image is what was
  // written.
  if (ending != Ending::AtCheck && !(read_whole && ending == Ending::AtEnd)) {
    Error err;
    if (!drain(src, err)) return read_whole ? failed(std::move(err)) : r;
  }
  const Trailer t = src.trailer().value_or(Trailer::Absent);
  if (t == Trailer::Differs) return failed(damaged(read_whole ? std::string_view() : r.error->message));
  if (r.snapshot && t == Trailer::Matches) r.snapshot->checked = true;
  return r;
}

bool push_plans(std::vector<std::vector<uint64_t>>& stack, const std::vector<uint64_t>& base,
                const std::vector<uint64_t>& places, uint64_t room) {
  const uint64_t floor = base.empty() ? 0 : base.back() + 1;
  std::vector<uint64_t> candidates;
  for (uint64_t p : places)
    if (p >= floor) candidates.push_back(p);
  const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(candidates.size(), room));
  for (std::size_t i = take; i-- > 0;) {
    std::vector<uint64_t> plan = base;
    plan.push_back(candidates[i]);
    stack.push_back(std::move(plan));
  }
  return candidates.size() <= room && places.size() < MAX_PLACES;
}

std::string plan_text(const std::vector<uint64_t>& plan) {
  std::string s = "[";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(plan[i]);
  }
  return s + "]";
}

namespace {

Error reads_more_than_one_way_error(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::string m =
      "the snapshot can be read more than one way, with different keys: as written by Velmor 1.2.0 with the "
      "empty key (#441) in database(s) " +
      plan_text(a) + ", or in database(s) " + plan_text(b);
  base::loglevel::write(base::loglevel::ERROR, m + "; it is not loaded");
  return Error{ErrorKind::InvalidData, std::move(m), ErrorPayload::ReadsMoreThanOneWay};
}

Error not_all_read(const Error& e) {
  std::string m =
      "the snapshot was written by Velmor 1.2.0 with the empty key (#441), and one reading of it loads, but not "
      "every other reading of it could be made to rule out that another loads too (" +
      e.message + ")";
  base::loglevel::write(base::loglevel::ERROR, m + "; it is not loaded");
  return Error{e.kind, std::move(m), ErrorPayload::ReadsMoreThanOneWay};
}

ImageResult one_reading(const Opener& open, ReadOptions o, std::vector<uint64_t>* places) {
  Error err;
  std::unique_ptr<Source> src = open(err);
  if (!src) return failed(std::move(err));
  return read_image(*src, o, places);
}

}  // namespace

ImageResult load_image(const Opener& open, bool fields_held) {
  const uint64_t dbs = SNAPSHOT_DATABASES.load(std::memory_order_relaxed);
  ReadOptions base_options{true, {}, fields_held, dbs};

  std::vector<uint64_t> places;
  ImageResult first = one_reading(open, base_options, &places);
  if (first.snapshot) return first;
  return search_readings(open, fields_held, std::move(*first.error), places);
}

ImageResult search_readings(const Opener& open, bool fields_held, Error first_error,
                            const std::vector<uint64_t>& places) {
  const uint64_t dbs = SNAPSHOT_DATABASES.load(std::memory_order_relaxed);
  const uint64_t bound = std::min<uint64_t>(dbs > (UINT64_MAX - 32) / 2 ? UINT64_MAX : 2 * dbs + 32, MAX_READINGS);
  if (first_error.payload == ErrorPayload::PastDatabases || first_error.payload == ErrorPayload::Damaged ||
      !first_error.structural())
    return failed(std::move(first_error));

  std::vector<std::vector<uint64_t>> stack;
  bool incomplete = !push_plans(stack, {}, places, bound - 1);
  uint64_t readings = 1;
  std::optional<std::vector<uint64_t>> winner;
  std::optional<Error> winner_error;
  bool bound_reached = false;
  bool gave_up = false;
  while (!stack.empty()) {
    if (readings >= bound) {
      bound_reached = true;
      break;
    }
    std::vector<uint64_t> plan = std::move(stack.back());
    stack.pop_back();
    ++readings;
    std::vector<uint64_t> fresh;
    ReadOptions trial{false, plan, fields_held, dbs};
    ImageResult r = one_reading(open, trial, &fresh);
    const bool loads = r.snapshot.has_value() || r.error->payload == ErrorPayload::PastDatabases;
    if (!loads && !r.error->structural()) {
      if (winner) return failed(not_all_read(*r.error));
      log_at(base::loglevel::WARN, "snapshot: reading it again failed (" + r.error->message +
                                       "); what the first reading found is returned");
      gave_up = true;
      break;
    }
    if (loads) {
      if (winner) return failed(reads_more_than_one_way_error(*winner, plan));
      winner = plan;
      if (r.error) winner_error = std::move(*r.error);
    }
    const int64_t room = static_cast<int64_t>(bound) - static_cast<int64_t>(readings + stack.size());
    if (!push_plans(stack, plan, fresh, room < 0 ? 0 : static_cast<uint64_t>(room))) incomplete = true;
  }
  if (winner && !gave_up) {
    if (incomplete || bound_reached)
      return failed(not_all_read(Error::invalid("it can be read more ways than the " + std::to_string(bound) +
                                                " readings made of an image")));
    if (winner_error) return failed(std::move(*winner_error));
    ReadOptions final_options{true, *winner, fields_held, dbs};
    ImageResult r = one_reading(open, final_options, nullptr);
    if (!r.snapshot) return r;
    log_at(base::loglevel::WARN, "snapshot was written by Velmor 1.2.0 with the empty key in database(s) " +
                                     plan_text(*winner) +
                                     ", where 1.2.0 ends a database (#441): read as the empty key, the one "
                                     "reading of " +
                                     std::to_string(readings) + " that loads it");
    return r;
  }
  if (readings > 1)
    log_at(base::loglevel::WARN, "snapshot could not be read as Velmor writes it, nor in " +
                                     std::to_string(readings - 1) +
                                     " more reading(s) with the empty key where 1.2.0 could have written it (#441)" +
                                     (readings >= bound ? ", the most it is read" : ""));
  return failed(std::move(first_error));
}

ImageResult load_snapshot_bytes(std::string_view bytes) {
  return load_image(
      [bytes](Error&) -> std::unique_ptr<Source> { return std::make_unique<MemorySource>(bytes); }, false);
}

Error refusal_of_file(Error e, std::string_view name) {
  if (e.payload != ErrorPayload::ReadsMoreThanOneWay) return e;
  return Error{e.kind,
               std::string(name) + ": " + e.message +
                   ". It is not loaded: restore the data from another copy (an AOF, a replica or a backup)",
               ErrorPayload::ReadsMoreThanOneWay};
}

}  // namespace velmor::persistence::snapshot
