// Set algebra: the resolution of source keys, intersection, union and
// difference, the STORE step, and the commands that list, store or count
// their results (SINTER, SUNION, SDIFF, their STORE forms, SINTERCARD).
//
// Every source is resolved before anything is computed, so a key of the wrong
// kind anywhere among the sources refuses the whole command. The computation
// then reads one live set at a time under its shared lock: the intersection
// and difference filter a copy of the first source's member handles in place
// (no member is rehashed or copied), the union collects handles into a set of
// its own.
#include <algorithm>
#include <utility>

#include "commands/sets/sets.h"
#include "commands/sets/sets_internal.h"
#include "keyspace/expiry.h"
#include "stats/stats.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::sets {

using namespace detail;

helpers::Or<std::vector<Source>> resolve_sets(const CommandContext& ctx, std::span<const std::string_view> keys) {
  std::vector<Source> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    // A key found due is missing for this command, whatever it held (it is
    // only hidden, not deleted, while a client pause holds writes).
    if (helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key)) {
      out.emplace_back();
      continue;
    }
    store::ShardRead r = shard(ctx, key).read();
    auto v = r.map().get(key);
    if (!v) {
      out.emplace_back();
      continue;
    }
    if (v->kind() != types::Kind::Set) return helpers::Or<std::vector<Source>>::error(err(WRONGTYPE));
    out.emplace_back(v->to_value());
  }
  return out;
}

namespace {

// The members of the first source, filtered by every later one: kept when
// each later source holds them (intersection) or when none does (difference).
helpers::Or<Members> filter_first(const CommandContext& ctx, std::span<const std::string_view> keys, bool keep_held) {
  auto resolved = resolve_sets(ctx, keys);
  if (!resolved.ok()) return helpers::Or<Members>::error(resolved.take_error());
  const std::vector<Source>& sources = resolved.value();
  if (sources.empty() || !sources[0]) return Members{};
  Members acc;
  {
    SetObject& first = object_of(*sources[0]);
    types::ReadGuard g(first.lock);
    acc.assign(first.value.begin(), first.value.end());
  }
  for (std::size_t i = 1; i < sources.size() && !acc.empty(); ++i) {
    if (!sources[i]) {
      // Nothing is held by a missing set.
      if (keep_held) acc.clear();
      continue;
    }
    SetObject& other = object_of(*sources[i]);
    types::ReadGuard g(other.lock);
    const MemberSet& set = std::as_const(other.value);
    acc.erase(std::remove_if(acc.begin(), acc.end(),
                             [&](const types::ElemBytes& m) { return set.contains(m.view()) != keep_held; }),
              acc.end());
  }
  return acc;
}

}  // namespace

helpers::Or<Members> set_inter(const CommandContext& ctx, std::span<const std::string_view> keys) {
  return filter_first(ctx, keys, true);
}

helpers::Or<Members> set_diff(const CommandContext& ctx, std::span<const std::string_view> keys) {
  return filter_first(ctx, keys, false);
}

helpers::Or<Members> set_union(const CommandContext& ctx, std::span<const std::string_view> keys) {
  auto resolved = resolve_sets(ctx, keys);
  if (!resolved.ok()) return helpers::Or<Members>::error(resolved.take_error());
  MemberSet acc;
  for (const Source& s : resolved.value()) {
    if (!s) continue;
    SetObject& obj = object_of(*s);
    types::ReadGuard g(obj.lock);
    if (acc.empty()) acc.reserve(obj.value.size());
    for (const auto& m : obj.value)
      if (!acc.contains(m.view())) acc.insert(m);
  }
  return std::move(acc).take_members();
}

void store_set(const CommandContext& ctx, std::string_view destination, Members result) {
  MemberSet set = MemberSet::with_capacity(result.size());
  for (auto& m : result) set.insert(std::move(m));
  result = Members();
  std::optional<store::shard_map::Taken> old;  // released after the lock
  {
    store::ShardWrite w = shard(ctx, destination).write();
    old = w.map().insert_expiring(destination, types::VelmorValue::from_set(std::move(set)), std::nullopt);
    w.release();
  }
  // A replaced document leaves the search indexes.
  if (old) {
    const types::Kind k = old->value().kind();
    if (k == types::Kind::Hash || k == types::Kind::Json || k == types::Kind::ExpiringHash)
      ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, destination);
  }
}

namespace detail {

namespace {

helpers::Or<Members> compute(const CommandContext& ctx, Op op, std::span<const std::string_view> keys) {
  switch (op) {
    case Op::Inter: return set_inter(ctx, keys);
    case Op::Union: return set_union(ctx, keys);
    case Op::Diff: break;
  }
  return set_diff(ctx, keys);
}

std::string_view lower_name(Op op, bool store) {
  switch (op) {
    case Op::Inter: return store ? "sinterstore" : "sinter";
    case Op::Union: return store ? "sunionstore" : "sunion";
    case Op::Diff: break;
  }
  return store ? "sdiffstore" : "sdiff";
}

}  // namespace

Reply cmd_listing(CommandContext& ctx, Op op) {
  if (ctx.argv.size() < 2) return arity_error(lower_name(op, false));
  stats::record_hit();
  helpers::Or<Members> result = compute(ctx, op, ctx.argv.subspan(1));
  if (!result.ok()) return result.take_error();
  const Members& members = result.value();
  std::size_t bytes = 16;
  for (const auto& m : members) bytes += m.size() + 16;
  Reply out;
  out.reserve(bytes);
  set_header(out, ctx.protocol, members.size());
  for (const auto& m : members) resp::write::write_bulk(out, m.view());
  return out;
}

Reply cmd_store(CommandContext& ctx, Op op) {
  if (ctx.argv.size() < 3) return arity_error(lower_name(op, true));
  const std::string_view destination = ctx.argv[1];
  helpers::Or<Members> result = compute(ctx, op, ctx.argv.subspan(2));
  if (!result.ok()) return result.take_error();
  const int64_t n = static_cast<int64_t>(result.value().size());
  store_set(ctx, destination, std::move(result.value()));
  stats::record_hit();
  notify(ctx, lower_name(op, true), destination);
  return resp::write::resp_integer(n);
}

Reply cmd_sintercard(CommandContext& ctx) {
  const std::size_t argc = ctx.argv.size();
  if (argc < 3) return arity_error("sintercard");
  const std::optional<int64_t> numkeys = integer_arg(ctx.argv[1]);
  if (!numkeys || *numkeys < 1) return err("ERR numkeys should be greater than 0");
  if (static_cast<uint64_t>(*numkeys) > argc - 2) return err("ERR Number of keys can't be greater than number of args");
  const std::size_t nk = static_cast<std::size_t>(*numkeys);
  const std::size_t trailing = argc - nk - 2;
  uint64_t limit = 0;
  if (trailing == 2 && helpers::eq_nocase(ctx.argv[nk + 2], "LIMIT")) {
    const std::optional<int64_t> l = integer_arg(ctx.argv[nk + 3]);
    if (!l || *l < 0) return err("ERR LIMIT can't be negative");
    limit = static_cast<uint64_t>(*l);
  } else if (trailing != 0) {
    return err(SYNTAX);
  }
  helpers::Or<Members> result = set_inter(ctx, ctx.argv.subspan(2, nk));
  if (!result.ok()) return result.take_error();
  stats::record_hit();
  uint64_t n = result.value().size();
  if (limit != 0 && limit < n) n = limit;
  return resp::write::resp_integer(static_cast<int64_t>(n));
}

}  // namespace detail

}  // namespace velmor::commands::sets
