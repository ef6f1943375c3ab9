#include "persistence/rdb/loader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/loglevel.h"
#include "config/remembered.h"
#include "persistence/rdb/values.h"
#include "persistence/snapshot/bulk_install.h"
#include "persistence/snapshot/files.h"
#include "store/expiry_hooks.h"
#include "store/shard_map.h"
#include "types/key_bytes.h"

namespace velmor::persistence::rdb {

namespace {

constexpr uint16_t VALKEY_VERSION = 80;
// From this version on the Dragonfly and KeyDB codes are value types of the
// common format (and refused there).
constexpr uint16_t NEW_FORMAT = 12;
constexpr uint16_t FIRST_WITH_CHECKSUM = 5;
// Keys installed before the shard tables are sized by the bytes still to come,
// and the most keys one sizing allows for.
constexpr uint64_t SIZE_AFTER = 16384;
constexpr uint64_t SIZE_CAP = uint64_t{1} << 25;
// The largest value body handed to an installer to build; a larger one is
// built where it was read.
constexpr std::size_t RAW_MAX = std::size_t{1} << 20;

void warn(const std::string& line) {
  if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, line);
}

bool digits_value(std::string_view t, uint64_t& out) {
  if (t.empty()) return false;
  out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

class Loader {
 public:
  Loader(Source& src, snapshot::BulkInstaller* install) : crc_(src), r_(crc_), install_(install) {}

  std::optional<snapshot::LoadedSnapshot> run(Error& err) {
    left_at_start_ = crc_.bytes_left();
    const uint64_t now = store::shard_map::wall_ms();
    load_time_ = now;
    out_.databases.resize(16);
    out_.key_deadlines.resize(16);
    char head[9];
    if (!r_.fill(head, 9)) return failed(err);
    Header h;
    if (!from_header(std::string_view(head, 9), h, err)) return std::nullopt;
    header_ = h;
    old_format_ = h.version < NEW_FORMAT;
    for (;;) {
      uint8_t op;
      if (!r_.u8(op)) return failed(err);
      if (op == 0xFF) return finish(err);
      if (!step(op, err)) return std::nullopt;
    }
  }

 private:
  std::optional<snapshot::LoadedSnapshot> failed(Error& err) {
    err = r_.take_error();
    return std::nullopt;
  }
  bool stop(Error e, Error& err) {
    err = std::move(e);
    return false;
  }
  bool reader_failed(Error& err) {
    err = r_.take_error();
    return false;
  }

  bool step(uint8_t op, Error& err) {
    switch (op) {
      case 0xFE: return select(err);
      case 0xFD: {
        uint32_t secs;
        if (!r_.u32(secs)) return reader_failed(err);
        pending_expiry_ = uint64_t{secs} * 1000;
        return true;
      }
      case 0xFC: {
        uint64_t ms;
        if (!r_.u64(ms)) return reader_failed(err);
        pending_expiry_ = ms;
        return true;
      }
      case 0xFB: {
        Length a, b;
        if (!read_length(r_, a) || !read_length(r_, b)) return reader_failed(err);
        return true;
      }
      case 0xFA: return aux(err);
      case 0xF9: {
        uint8_t ignored;
        if (!r_.u8(ignored)) return reader_failed(err);
        return true;
      }
      case 0xF8: {
        Length ignored;
        if (!read_length(r_, ignored)) return reader_failed(err);
        return true;
      }
      case 0xF7: return module_aux(err);
      case 0xF6:
        return stop(rdb_invalid("function libraries in Redis 7.0's pre-release format (opcode 0xF6) are not supported"),
                    err);
      case 0xF5: {
        std::string code;
        if (!read_string(r_, code)) return reader_failed(err);
        functions_.push_back(std::move(code));
        return true;
      }
      case 0xF4: {
        Length a, b, c;
        if (!read_length(r_, a) || !read_length(r_, b) || !read_length(r_, c)) return reader_failed(err);
        return true;
      }
      case 0xF3:
        if (header_.dialect == RdbDialect::Valkey) return stop(refuse_slot_import(r_), err);
        return stop(rdb_invalid("module key metadata (opcode 0xF3) is not supported"), err);
      case 0xF2: return stop(rdb_invalid("hash templates (opcode 0xF2) are not supported"), err);
      case 0xF1:
      case 0xF0: return stop(rdb_invalid("unknown opcode " + hex_byte(op)), err);
      default: break;
    }
    if (old_format_ && op == 0xDC) return key_flags(err);
    if (old_format_ && op >= 200 && op <= 239) return stop(refuse_dragonfly_opcode(op), err);
    return key_value(op, err);
  }

  bool select(Error& err) {
    Length l;
    if (!read_length(r_, l)) return reader_failed(err);
    const uint64_t n = l.value;
    const uint64_t have = snapshot::SNAPSHOT_DATABASES.load(std::memory_order_relaxed);
    if (n >= have) {
      if (n < 65536)
        return stop(rdb_invalid("the file has keys in database " + std::to_string(n) + ", and this server has " +
                                std::to_string(have) + " databases: start it with databases " +
                                std::to_string(n + 1) + " or more"),
                    err);
      return stop(rdb_invalid("the file has keys in database " + std::to_string(n) +
                              ", a number more likely of a damaged file than of a server's databases (this server "
                              "has " +
                              std::to_string(have) + ")"),
                  err);
    }
    db_ = n;
    if (n >= out_.databases.size()) {
      out_.databases.resize(n + 1);
      out_.key_deadlines.resize(n + 1);
    }
    return true;
  }

  bool aux(Error& err) {
    std::string key, value;
    if (!read_string(r_, key) || !read_string(r_, value)) return reader_failed(err);
    if (key == "shard-id" || key == "shard-count")
      return stop(rdb_invalid("this is one file of a Dragonfly snapshot in Dragonfly's own format (.dfs), which keeps "
                              "each shard's keys in a file of its own; save one in RDB format (Dragonfly's SAVE RDB) "
                              "and load that"),
                  err);
    if (key == "keydb-subexpire-key") {
      keydb_member_ = std::move(value);
      return true;
    }
    if (key == "keydb-subexpire-when") {
      if (!keydb_member_) return stop(rdb_invalid("a KeyDB member TTL without its member"), err);
      const std::string member = std::move(*keydb_member_);
      keydb_member_.reset();
      if (install_) return pending_subexpiry(member, value, err);
      if (!last_key_) return true;
      snapshot::KeyMap& db = out_.databases[last_key_->first];
      auto it = db.find(last_key_->second);
      if (it == db.end()) return true;
      bool emptied = false;
      const std::string text = types::key_bytes::text_of(last_key_->second.view()).into_string();
      if (!apply_keydb_subexpiry(it->second, text, member, value, emptied, err)) return false;
      if (emptied) {
        out_.key_deadlines[last_key_->first].erase(last_key_->second);
        db.erase(it);
        last_key_.reset();
      }
    }
    return true;
  }

  bool module_aux(Error& err) {
    uint64_t id, when_opcode, when;
    if (!read_plain_length(r_, id)) return reader_failed(err);
    const ModuleType t = module_type_name(id);
    const bool search = t.name == "ft_index0" || t.name == "scdtype00";
    if (!search && t.name != "graphdata")
      return stop(rdb_invalid("data of module type " + t.name + " (opcode 0xF7) is not supported"), err);
    if (!read_plain_length(r_, when_opcode)) return reader_failed(err);
    if (when_opcode != 2) return stop(rdb_invalid("module aux data: bad when_opcode"), err);
    if (!read_plain_length(r_, when)) return reader_failed(err);
    std::vector<std::string> strings;
    if (!read_module_strings(r_, strings)) return reader_failed(err);
    if (search && !strings.empty() && !search_warned_) {
      if (!all_built(err)) return false;
      search_warned_ = true;
      warn("RDB: the search module's index definitions and dictionaries are not loaded; run FT.CREATE and FT.DICTADD "
           "again to make them");
    }
    return true;
  }

  bool key_flags(Error& err) {
    uint32_t flags;
    if (!r_.u32(flags)) return reader_failed(err);
    if (flags & 2) {
      uint32_t memcached;
      if (!r_.u32(memcached)) return reader_failed(err);
      if (memcached != 0)
        return stop(unrepresentable("a key has memcached flags (Dragonfly's memcached protocol), which Velmor has "
                                    "nowhere to keep"),
                    err);
    }
    if (flags & 1) ++sticky_;
    return true;
  }

  // A KeyDB member TTL of the key just read, which is not installed yet.
  bool pending_subexpiry(const std::string& member, const std::string& value, Error& err) {
    if (!pending_) return true;
    Pending& p = *pending_;
    if (p.is_string) {
      p.value = types::VelmorValue::from_string(p.is_big ? std::move(p.big)
                                                         : types::shared_bytes::SharedBytes::make(p.text));
      p.is_string = false;
    } else if (p.raw_type) {
      if (!build_here(p.raw_type, p.raw, p.value, err)) return false;
      p.raw_type = 0;
      if (!p.value) {
        pending_.reset();
        return true;
      }
    }
    bool emptied = false;
    const std::string text = types::key_bytes::text_of(p.key).into_string();
    if (!apply_keydb_subexpiry(*p.value, text, member, value, emptied, err)) return false;
    if (emptied) {
      // Gone, and with it any earlier record of the same key.
      install_->erase(p.db, p.key);
      pending_.reset();
    }
    return true;
  }

  // The key read last goes to the installer once no record can change it.
  void flush_pending() {
    if (!pending_) return;
    Pending& p = *pending_;
    if (p.is_string && p.is_big) {
      install_->put_string(p.db, p.key, std::move(p.big), p.expiry);
    } else if (p.is_string) {
      install_->put_string(p.db, p.key, p.text, p.expiry);
    } else if (p.raw_type)
      install_->put_raw(p.db, p.key, p.raw, p.raw_type, false, &Loader::build_raw, p.expiry, p.record);
    else
      install_->put_value(p.db, p.key, std::move(*p.value), p.expiry);
    p.value.reset();
    p.raw_type = 0;
    spare_.emplace(std::move(p));
    pending_.reset();
    if (++installed_ == SIZE_AFTER) {
      // The shard tables are sized for as many more keys as the bytes left
      // would hold at the average length so far (a hint: a wrong guess only
      // costs room).
      const uint64_t left = crc_.bytes_left();
      const uint64_t done = left_at_start_ > left ? left_at_start_ - left : 0;
      if (left && done) {
        const uint64_t per_key = std::max<uint64_t>(done / installed_, 1);
        install_->expect(sizing_db_, installed_ + std::min(left / per_key, SIZE_CAP));
      }
    }
  }

  // Whether the source holds every byte still to come, in memory, and the
  // reader none of them.
  bool whole_input_held() const noexcept {
    if (r_.holds()) return false;
    const std::string_view a = crc_.ahead();
    return !a.empty() && a.size() == crc_.bytes_left();
  }

  // The value of `raw` built on this thread.
  static bool build_here(uint8_t type, std::string_view raw, MaybeValue& out, Error& err) {
    snapshot::MemorySource src(raw);
    Reader r(src);
    if (read_value(r, type, out)) return true;
    err = r.take_error();
    return false;
  }

  // The value of type `type` whose first bytes are `kept`, the bytes read
  // since, built on this thread: the rest of it is read from the input, so
  // the checksum sees each of its bytes once.
  bool build_after_kept(uint8_t type, std::string_view kept, MaybeValue& out, Error& err) {
    snapshot::ChainSource chain(kept, crc_);
    Reader whole(chain);
    if (!read_value(whole, type, out)) {
      err = whole.take_error();
      return false;
    }
    // Not reached: stepping over reads a prefix of what building reads.
    if (chain.first_left() != 0) return stop(rdb_invalid("a value ends inside the bytes kept of it"), err);
    return true;
  }

  // A stepped value whose end was not found: the error a full read of the
  // same bytes gives (an operating-system error as it is).
  bool stepped_failed(uint8_t type, std::string_view raw, Error& err) {
    err = r_.take_error();
    if (!err.structural()) return false;
    MaybeValue ignored;
    Error full;
    if (!build_here(type, raw, ignored, full)) err = std::move(full);
    return false;
  }

  // Whether a value of this type code is refused with a WARN line.
  bool refused_with_warning(uint8_t type) const noexcept {
    const bool valkey = header_.dialect == RdbDialect::Valkey;
    if (type == 22 && (old_format_ || valkey)) return false;
    if (valkey && type > 22) return false;
    if (old_format_ && ((type >= 30 && type <= 37) || type == 64)) return false;
    return !known_type(type);
  }

  // Before a line is logged: every value handed over built, so that one that
  // failed stops the load first, as it would have where it was read.
  bool all_built(Error& err) {
    if (!install_) return true;
    install_->drain();
    if (install_->build_failed()) return stop(Error::invalid("a value could not be built"), err);
    return true;
  }

  static bool build_raw(std::string_view, std::string_view body, uint8_t type, bool, MaybeValue& out, Error& err) {
    return build_here(type, body, out, err);
  }

  bool key_value_installed(uint8_t type, Error& err) {
    // A value built elsewhere failed: so does the load (finish tells which).
    if (install_->build_failed()) return stop(Error::invalid("a value could not be built"), err);
    flush_pending();
    ++records_;
    Pending p = spare_ ? std::move(*spare_) : Pending{};
    spare_.reset();
    if (!read_string(r_, p.key)) return reader_failed(err);
    bool ok;
    p.is_string = type == 0;
    if (p.is_string) {
      // A string goes to the store without a value object; a long one is
      // read into the bytes the store keeps.
      ok = read_string_value(r_, p.text, p.big, p.is_big);
      if (ok && p.text.size() > std::numeric_limits<uint32_t>::max()) {
        r_.fail(rdb_invalid("a string value of 4 GiB or more does not fit a key here"));
        ok = false;
      }
    } else if (steppable_type(type) && whole_input_held()) {
      // The rest of the input is in memory (a payload): the value's end is
      // found over its bytes where they lie, and a large value is built
      // straight from them, each element read once.
      const std::string_view held = crc_.ahead();
      snapshot::MemorySource in_place(held);
      Reader step(in_place);
      ok = step_over_value(step, type, scratch_);
      if (scratch_.capacity() > snapshot::READ_AT_ONCE) std::string().swap(scratch_);
      const std::string_view body = held.substr(0, held.size() - in_place.left());
      if (!ok) {
        r_.fail(step.take_error());
        return stepped_failed(type, body, err);
      }
      if (body.size() > RAW_MAX) {
        if (!build_here(type, body, p.value, err)) return false;
        p.raw.clear();
        p.raw_type = 0;
      } else {
        p.raw.assign(body);
        p.raw_type = type;
      }
      crc_.skip_ahead(body.size());
    } else if (steppable_type(type)) {
      // Built on an installer thread: here only its end is found, its bytes
      // kept as they pass, up to RAW_MAX of them.
      p.raw.clear();
      r_.capture(&p.raw, RAW_MAX);
      ok = step_over_value(r_, type, scratch_);
      const bool large = !ok && r_.stopped_at_limit();
      r_.capture(nullptr);
      if (scratch_.capacity() > snapshot::READ_AT_ONCE) std::string().swap(scratch_);
      if (large) {
        // A large value is built here: the bytes kept are read again, and
        // everything after them once, from the input, each long element
        // straight into its own bytes.
        if (!build_after_kept(type, p.raw, p.value, err)) return false;
        p.raw.clear();
        p.raw_type = 0;
        ok = true;
      } else {
        if (!ok) return stepped_failed(type, p.raw, err);
        p.raw_type = type;
      }
    } else {
      if (refused_with_warning(type) && !all_built(err)) return false;
      ok = read_any(type, p.key, p.value, err);
      if (!ok && !r_.failed()) return false;
    }
    if (!ok) return reader_failed(err);
    p.expiry = pending_expiry_;
    pending_expiry_.reset();
    if (!p.is_string && !p.raw_type && !p.value) {
      spare_.emplace(std::move(p));
      return true;
    }
    if (p.expiry && *p.expiry <= load_time_ && store::lazy_expiry::HELD == 0) {
      spare_.emplace(std::move(p));
      return true;
    }
    p.db = db_;
    p.record = records_;
    sizing_db_ = db_;
    pending_.emplace(std::move(p));
    return true;
  }

  // A value of any type code but a Dragonfly-only or KeyDB refusal's: false
  // with the refusal in `err` (the reader not failed) for those.
  bool read_any(uint8_t type, const std::string& key, MaybeValue& value, Error& err) {
    const bool valkey = header_.dialect == RdbDialect::Valkey;
    if (!old_format_) return read_dialect_value(r_, type, valkey, value);
    if (type == 22) return read_dialect_value(r_, 22, true, value);
    if (type >= 30 && type <= 37) {
      const std::string text = types::key_bytes::text_of(key).into_string();
      return read_dragonfly_value(r_, type, text, value);
    }
    if (type == 64) {
      err = refuse_keydb_cron(types::key_bytes::text_of(key).into_string());
      return false;
    }
    return read_dialect_value(r_, type, valkey, value);
  }

  bool key_value(uint8_t type, Error& err) {
    if (install_) return key_value_installed(type, err);
    std::string key_raw;
    if (!read_string(r_, key_raw)) return reader_failed(err);
    types::key_bytes::KeyBytes key(std::move(key_raw));
    const bool valkey = header_.dialect == RdbDialect::Valkey;
    MaybeValue value;
    bool ok;
    if (!old_format_) {
      ok = read_dialect_value(r_, type, valkey, value);
    } else if (type == 22) {
      ok = read_dialect_value(r_, 22, true, value);
    } else if (type >= 30 && type <= 37) {
      const std::string text = types::key_bytes::text_of(key.view()).into_string();
      ok = read_dragonfly_value(r_, type, text, value);
    } else if (type == 64) {
      return stop(refuse_keydb_cron(types::key_bytes::text_of(key.view()).into_string()), err);
    } else {
      ok = read_dialect_value(r_, type, valkey, value);
    }
    if (!ok) return reader_failed(err);
    const std::optional<uint64_t> expiry = pending_expiry_;
    pending_expiry_.reset();
    if (!value) {
      last_key_.reset();
      return true;
    }
    snapshot::KeyMap& db = out_.databases[db_];
    snapshot::DeadlineMap& deadlines = out_.key_deadlines[db_];
    if (!expiry) {
      deadlines.erase(key);
    } else {
      if (*expiry <= load_time_ && store::lazy_expiry::HELD == 0) {
        last_key_.reset();
        return true;
      }
      deadlines.insert_or_assign(key, *expiry);
    }
    db.insert_or_assign(key, std::move(*value));
    last_key_.emplace(db_, std::move(key));
    return true;
  }

  std::optional<snapshot::LoadedSnapshot> finish(Error& err) {
    if (install_) {
      flush_pending();
      // Every value built before the checksum is looked at, as when each was
      // built where it was read.
      install_->finish();
      if (std::optional<std::pair<uint64_t, Error>> e = install_->build_error()) {
        err = std::move(e->second);
        return std::nullopt;
      }
    }
    if (header_.version >= FIRST_WITH_CHECKSUM) {
      const uint64_t running = crc_.crc();
      uint64_t stored;
      if (!r_.u64(stored)) {
        err = rdb_invalid("the file ends before its checksum: it is cut short");
        return std::nullopt;
      }
      // 0: the writer computed none.
      if (stored != 0 && stored != running && rdb_checksum_checked()) {
        err = rdb_invalid(
            "wrong RDB checksum: the file is damaged (to load it all the same, set rdbchecksum no in the config "
            "file)");
        return std::nullopt;
      }
    }
    if (sticky_ > 0)
      warn("RDB: " + std::to_string(sticky_) +
           " keys were sticky in Dragonfly (STICK, never evicted): Velmor has no such flag, and they load as any "
           "other key");
    out_.functions = redis_function_dump(functions_);
    return std::move(out_);
  }

  Crc64Source crc_;
  Reader r_;
  Header header_;
  bool old_format_ = true;
  snapshot::LoadedSnapshot out_;
  uint64_t db_ = 0;
  std::optional<uint64_t> pending_expiry_;
  std::optional<std::pair<uint64_t, types::key_bytes::KeyBytes>> last_key_;
  std::optional<std::string> keydb_member_;
  std::vector<std::string> functions_;
  uint64_t sticky_ = 0;
  bool search_warned_ = false;
  uint64_t load_time_ = 0;

  // Installing straight into a store: the key read last, kept back until no
  // KeyDB member TTL can follow it, and a spare for its buffers.
  struct Pending {
    uint64_t db = 0;
    std::string key;
    bool is_string = false;
    std::string text;  // is_string, unless is_big
    types::shared_bytes::SharedBytes big;  // is_string: a long string, read into its place
    bool is_big = false;
    MaybeValue value;  // otherwise, unless raw_type
    uint8_t raw_type = 0;  // non-zero: the value is built from `raw` by the installer
    std::string raw;
    uint64_t record = 0;
    std::optional<uint64_t> expiry;
  };
  std::string scratch_;
  uint64_t records_ = 0;
  snapshot::BulkInstaller* install_ = nullptr;
  std::optional<Pending> pending_, spare_;
  uint64_t installed_ = 0;
  uint64_t left_at_start_ = 0;
  uint64_t sizing_db_ = 0;
};

}  // namespace

bool from_header(std::string_view nine, Header& out, Error& err) {
  if (nine.substr(0, 5) == "REDIS") {
    uint64_t v;
    const std::string_view digits = nine.substr(5, 4);
    if (digits.size() != 4 || !digits_value(digits, v) || v == 0) {
      err = rdb_invalid("not a Redis RDB file: its version is not a number");
      return false;
    }
    out = Header{RdbDialect::Redis, static_cast<uint16_t>(v)};
    return true;
  }
  if (nine.substr(0, 6) != "VALKEY") {
    err = bare_invalid("not a Redis or Valkey RDB file");
    return false;
  }
  std::string_view t = nine.substr(6);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  uint64_t v;
  if (!digits_value(t, v) || v > 65535) {
    err = rdb_invalid("a VALKEY header without an RDB version");
    return false;
  }
  if (v > VALKEY_VERSION) {
    err = rdb_invalid("Valkey RDB version " + std::to_string(v) + " is newer than the one this server reads (" +
                      std::to_string(VALKEY_VERSION) + ", Valkey 9.0 and 9.1)");
    return false;
  }
  if (v < VALKEY_VERSION) {
    err = rdb_invalid("a VALKEY header with RDB version " + std::to_string(v) + ", which Valkey does not write");
    return false;
  }
  out = Header{RdbDialect::Valkey, VALKEY_VERSION};
  return true;
}

bool rdb_checksum_checked() {
  const std::optional<std::string> v = config::remembered_config("rdbchecksum");
  return !(v && *v == "no");
}

std::optional<snapshot::LoadedSnapshot> load_rdb_from(Source& src, Error& err) {
  Loader l(src, nullptr);
  return l.run(err);
}

std::optional<snapshot::LoadedSnapshot> load_rdb_from_into(Source& src, Error& err, const store::Store& s,
                                                           snapshot::Installed& n) {
  n = snapshot::Installed{};
  std::optional<snapshot::LoadedSnapshot> out;
  {
    snapshot::BulkInstaller install(s);
    Loader l(src, &install);
    out = l.run(err);
    n = install.finish();
    // A value that failed to build came before whatever stopped the reading.
    if (std::optional<std::pair<uint64_t, Error>> e = install.build_error()) {
      out.reset();
      err = std::move(e->second);
    }
  }
  if (!out) {
    store::clear_store(s);
    n = snapshot::Installed{};
  }
  return out;
}

std::optional<snapshot::LoadedSnapshot> load_rdb_file_into(const std::string& path, Error& err, const store::Store& s,
                                                           snapshot::Installed& n) {
  n = snapshot::Installed{};
  std::string why;
  std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, why);
  if (!f) {
    err = Error{snapshot::ErrorKind::Io, why, snapshot::ErrorPayload::None};
    return std::nullopt;
  }
  return load_rdb_from_into(*f, err, s, n);
}

std::optional<snapshot::LoadedSnapshot> load_rdb_bytes_into(std::string_view bytes, Error& err, const store::Store& s,
                                                            snapshot::Installed& n) {
  snapshot::MemorySource src(bytes);
  return load_rdb_from_into(src, err, s, n);
}

std::optional<snapshot::LoadedSnapshot> load_rdb_file(const std::string& path, Error& err) {
  std::string why;
  std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, why);
  if (!f) {
    err = Error{snapshot::ErrorKind::Io, why, snapshot::ErrorPayload::None};
    return std::nullopt;
  }
  return load_rdb_from(*f, err);
}

std::optional<snapshot::LoadedSnapshot> load_rdb_bytes(std::string_view bytes, Error& err) {
  snapshot::MemorySource src(bytes);
  return load_rdb_from(src, err);
}

}  // namespace velmor::persistence::rdb
