// SORT and SORT_RO. The source is copied (shared element handles) under its
// shard and value read locks; ordering, pattern lookups (one other shard at a
// time) and the optional STORE happen after those locks are gone.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "commands/generics/generics.h"
#include "resp/errors.h"
#include "commands/generics/generics_internal.h"
#include "keyspace/expiry.h"
#include "keyspace/field_expiry.h"
#include "types/member_set.h"
#include "acl/check.h"
#include "command_table/table.h"
#include "store/entry.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"

namespace velmor::commands::generics {

namespace {

namespace w = resp::write;

// The number syntax of numeric sorting and weights.
std::optional<double> sort_number(std::string_view s) {
  if (s.empty() || !helpers::parse_utf8(s)) return std::nullopt;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  const std::string_view body = s.substr(i);
  if (helpers::eq_nocase(body, "inf") || helpers::eq_nocase(body, "infinity")) {
    return s[0] == '-' ? -INFINITY : INFINITY;
  }
  if (helpers::eq_nocase(body, "nan")) return s[0] == '-' ? -NAN : NAN;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// IEEE 754 total order.
bool total_less(double a, double b) {
  int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  x ^= static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
  y ^= static_cast<int64_t>(static_cast<uint64_t>(y >> 63) >> 1);
  return x < y;
}

// A hash field read through a pattern: its value, and whether its deadline
// has passed (expiry not held on this thread).
struct FieldRead {
  std::optional<std::string> value;
  bool due = false;
};

FieldRead hash_field(const types::VelmorValue& v, std::string_view field) {
  const std::string name = types::key_bytes::text_of(field).into_string();
  if (v.kind() == types::Kind::Hash) {
    auto& o = v.object<types::FieldMap>();
    types::ReadGuard g(o.lock);
    if (const types::ElemBytes* e = o.value.find(name)) return {std::string(e->view())};
    return {};
  }
  if (v.kind() == types::Kind::ExpiringHash) {
    auto& o = v.object<types::HashInner>();
    types::ReadGuard g(o.lock);
    const types::ElemBytes* e = o.value.fields.find(name);
    if (!e) return {};
    const std::optional<uint64_t> d = o.value.expiries.deadline_of(name);
    return {std::string(e->view()), d && *d < helpers::now_ms() && keyspace::expiry::HELD == 0};
  }
  return {};
}

}  // namespace

std::optional<std::string> sort_pattern_value(const CommandContext& ctx, std::string_view pattern,
                                              std::string_view element, bool stores) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view rest = pattern.substr(star + 1);
  std::string_view suffix = rest;
  std::optional<std::string_view> field;
  const std::size_t arrow = rest.find("->");
  if (arrow != std::string_view::npos && arrow + 2 < rest.size()) {
    field = rest.substr(arrow + 2);
    suffix = rest.substr(0, arrow);
  }
  std::string key;
  key.reserve(prefix.size() + element.size() + suffix.size());
  key.append(prefix).append(element).append(suffix);
  const store::Store& s = ctx.services.store;
  // What a stored result reads must read the same on a replica and in the
  // log, which find a key past its deadline still there until its deletion
  // arrives: the deletion is recorded now, ahead of the SORT's own record.
  if (stores) helpers::expire_if_past(s, ctx.db, key);
  for (int pass = 0;; ++pass) {
    FieldRead got;
    {
      store::ShardRead r = store::shard_for(s, ctx.db, key).read();
      std::optional<store::shard_map::ValueRef> v = r.map().peek(key);
      if (!v) return std::nullopt;
      if (!field) {
        if (!v->is_string()) return std::nullopt;
        return std::string(v->as_str().view());
      }
      if (v->is_inline()) return std::nullopt;
      got = hash_field(v->value(), *field);
    }
    if (!got.due) return std::move(got.value);
    switch (keyspace::field_expiry::policy(s)) {
      case 2:
        return std::move(got.value);
      case 0:
        // The hash's due fields go, with their HDEL, and the field is read
        // again: a field still due then reads as missing.
        if (pass == 0) {
          keyspace::field_expiry::expire_due(s, ctx.db, key, helpers::now_ms());
          continue;
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
}

namespace detail {

Reply sort(CommandContext& ctx, bool read_only) {
  const Argv a = ctx.argv;
  const std::string_view lower = read_only ? "sort_ro" : "sort";
  if (a.size() < 2) return arity_error(lower);
  const store::Store& s = ctx.services.store;
  const std::string key(a[1]);
  if (is_expired(s, ctx.db, key)) expire_on_read(s, ctx.db, key);

  std::optional<std::string> by;
  std::vector<std::string_view> gets;
  bool desc = false, alpha = false;
  int64_t offset = 0;
  std::optional<int64_t> limit_count;
  std::optional<std::string> store_to;
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string_view o = a[i];
    const bool next = i + 1 < a.size();
    if (helpers::eq_nocase(o, "BY") && next) {
      by = std::string(a[++i]);
    } else if (helpers::eq_nocase(o, "GET") && next) {
      gets.push_back(a[++i]);
    } else if (helpers::eq_nocase(o, "ASC")) {
      desc = false;
    } else if (helpers::eq_nocase(o, "DESC")) {
      desc = true;
    } else if (helpers::eq_nocase(o, "ALPHA")) {
      alpha = true;
    } else if (helpers::eq_nocase(o, "LIMIT") && i + 2 < a.size()) {
      std::optional<int64_t> off, cnt;
      if (helpers::parse_utf8(a[i + 1])) off = helpers::parse_i64(a[i + 1]);
      if (helpers::parse_utf8(a[i + 2])) cnt = helpers::parse_i64(a[i + 2]);
      if (!off || !cnt) return w::resp_error(resp::errors::NOT_INTEGER);
      offset = std::max<int64_t>(*off, 0);
      limit_count = *cnt < 0 ? std::nullopt : std::optional<int64_t>(*cnt);
      i += 2;
    } else if (!read_only && helpers::eq_nocase(o, "STORE") && next) {
      store_to = std::string(a[++i]);
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }

  // A SORT that stores runs alone when its patterns read other keys (the
  // pipeline sees to it), and deletes the due keys they meet before reading.
  const bool stores = store_to.has_value();
  const bool by_star = by && by->find('*') != std::string::npos;
  const bool reads_other = std::any_of(gets.begin(), gets.end(), [](std::string_view g) { return g != "#"; });
  if (by_star || reads_other) {
    // Patterns read keys nobody named, so only a user who may read every key
    // through this very command may use them: a permission set that allows
    // the command (with the keys it names) holds "*" with the read right. A
    // user missing from the table, or made again since the login, has no
    // rules that could allow this.
    const std::string_view name = read_only ? "SORT_RO" : "SORT";
    const bool reads_all = acl::reached_keys(*ctx.services.users, ctx.user, ctx.user_incarnation,
                                             command_table::find_command(name), name, a)
                               .reads_all();
    if (!reads_all)
      return w::resp_error(std::string("ERR ") + (by_star ? "BY" : "GET") +
                           " option of SORT denied due to insufficient ACL permissions.");
  }

  std::vector<types::ElemBytes> elems;
  bool exists = false;
  bool zset = false;
  // The value's handle only under the shard's lock: its elements are copied
  // under the value's own lock, so a big one keeps no other key of the shard
  // waiting.
  std::optional<types::VelmorValue> found;
  {
    store::ShardRead r = store::shard_for(s, ctx.db, key).read();
    if (auto v = r.map().get(key)) {
      if (v->is_inline()) return w::resp_error(resp::errors::WRONGTYPE);
      found = v->value();
    }
  }
  if (found) {
    exists = true;
    switch (found->kind()) {
      case types::Kind::List: {
        auto& o = found->object<types::ListInner>();
        types::ReadGuard g(o.lock);
        elems.assign(o.value.items.begin(), o.value.items.end());
        break;
      }
      case types::Kind::Set: {
        auto& o = found->object<types::member_set::MemberSet>();
        types::ReadGuard g(o.lock);
        elems.assign(o.value.begin(), o.value.end());
        break;
      }
      case types::Kind::SortedSet: {
        auto& o = found->object<types::SortedSetInner>();
        types::ReadGuard g(o.lock);
        zset = true;
        for (const auto& e : o.value.order()) elems.push_back(e.member);
        break;
      }
      default:
        return w::resp_error(resp::errors::WRONGTYPE);
    }
  }
  if (!exists) {
    if (store_to) {
      helpers::delete_key(s, ctx.db, *store_to);
      return w::resp_integer(0);
    }
    return w::resp_array({});
  }

  auto by_bytes = [desc](const types::ElemBytes& x, const types::ElemBytes& y) {
    return desc ? y.view() < x.view() : x.view() < y.view();
  };
  const bool nosort = by && helpers::eq_nocase(*by, "nosort");
  bool numeric_error = false;
  if (nosort) {
    if (zset && desc) std::reverse(elems.begin(), elems.end());
  } else if (by && !by_star) {
    std::sort(elems.begin(), elems.end(), by_bytes);
  } else if (by_star && alpha) {
    // ALPHA asks for the pattern's values compared as bytes, whether or not
    // they read as numbers; a missing value sorts as the empty string.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i)
      keyed.emplace_back(sort_pattern_value(ctx, *by, elems[i].view(), stores).value_or(std::string()), i);
    std::sort(keyed.begin(), keyed.end(),
              [desc](const auto& x, const auto& y) { return desc ? y.first < x.first : x.first < y.first; });
    std::vector<types::ElemBytes> sorted;
    sorted.reserve(elems.size());
    for (const auto& k : keyed) sorted.push_back(elems[k.second]);
    elems = std::move(sorted);
  } else {
    std::vector<std::optional<double>> weights;
    bool any_weight = false;
    if (by_star) {
      weights.reserve(elems.size());
      for (const auto& e : elems) {
        std::optional<double> wgt;
        if (auto bytes = sort_pattern_value(ctx, *by, e.view(), stores)) wgt = sort_number(*bytes);
        any_weight = any_weight || wgt.has_value();
        weights.push_back(wgt);
      }
    }
    if (any_weight) {
      std::vector<std::size_t> idx(elems.size());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      std::sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
        const double wx = weights[x].value_or(0.0), wy = weights[y].value_or(0.0);
        return desc ? total_less(wy, wx) : total_less(wx, wy);
      });
      std::vector<types::ElemBytes> sorted;
      sorted.reserve(elems.size());
      for (std::size_t i : idx) sorted.push_back(elems[i]);
      elems = std::move(sorted);
    } else if (alpha) {
      std::sort(elems.begin(), elems.end(), by_bytes);
    } else if (elems.size() >= 2) {
      // Every element must read as a number; reading them once up front also
      // keeps the comparison a strict weak order.
      std::vector<std::pair<double, std::size_t>> keyed;
      keyed.reserve(elems.size());
      for (std::size_t i = 0; i < elems.size() && !numeric_error; ++i) {
        const std::optional<double> v = sort_number(elems[i].view());
        if (!v) numeric_error = true;
        else keyed.emplace_back(*v, i);
      }
      if (!numeric_error) {
        std::sort(keyed.begin(), keyed.end(), [desc](const auto& x, const auto& y) {
          return desc ? total_less(y.first, x.first) : total_less(x.first, y.first);
        });
        std::vector<types::ElemBytes> sorted;
        sorted.reserve(elems.size());
        for (const auto& k : keyed) sorted.push_back(elems[k.second]);
        elems = std::move(sorted);
      }
    }
  }
  if (numeric_error) return w::resp_error("ERR One or more scores can't be converted into double");

  const std::size_t n = elems.size();
  const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(offset), n);
  std::size_t to = n;
  if (limit_count) to = std::min<std::size_t>(n, from + static_cast<std::size_t>(std::min<int64_t>(*limit_count, static_cast<int64_t>(n))));

  std::vector<std::optional<std::string>> values;
  for (std::size_t i = from; i < to; ++i) {
    const std::string_view e = elems[i].view();
    if (gets.empty()) {
      values.emplace_back(std::string(e));
      continue;
    }
    for (std::string_view g : gets) values.push_back(g == "#" ? std::optional<std::string>(std::string(e))
                                                              : sort_pattern_value(ctx, g, e, stores));
  }

  if (store_to) {
    if (values.empty()) {
      helpers::delete_key(s, ctx.db, *store_to);
      return w::resp_integer(0);
    }
    types::ListInner list;
    for (auto& v : values) list.items.push_back(types::ElemBytes(v ? std::string_view(*v) : std::string_view()));
    helpers::store_value(s, ctx.db, *store_to, types::VelmorValue::from_list(std::move(list)));
    return w::resp_integer(static_cast<int64_t>(values.size()));
  }
  std::vector<w::Frame> frames;
  frames.reserve(values.size());
  for (auto& v : values) frames.push_back(v ? w::resp_bulk(*v) : w::resp_null_for(ctx.protocol));
  return w::resp_array(std::move(frames));
}

}  // namespace detail

}  // namespace velmor::commands::generics
