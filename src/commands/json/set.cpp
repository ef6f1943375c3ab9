// Whole-value JSON writes: JSON.SET (set_key, set_in), JSON.MSET (all or
// nothing across its keys) and JSON.MERGE (RFC 7386 merge patch).
#include <absl/container/flat_hash_map.h>

#include "commands/json/json_internal.h"
#include "commands/strings/strings.h"
#include "types/json.h"

namespace velmor::commands::json::detail {

namespace {

using resp::write::resp_simple;

// The budget caps the result at 129, so a deeper value still reports 129 and the walk stays
// bounded.
uint64_t depth_of(const JsonDoc& v) { return value_depth::go(v, 128); }

// The checks of set_in that can fail, without changing anything: the
// locations to replace, or the parent to add a member to, or not written.
struct Plan {
  std::vector<Location> targets;      // replace the value at each
  std::optional<json_path::NewMember> add;  // or add a member
  bool root = false;                  // or replace the whole document
};
// The plan's locations describe `root` as it is now, so the caller must keep writers out until
// carry_out has run. Splitting the check from the write lets JSON.MSET test all its triplets
// before it changes a stored document.
std::variant<Plan, Outcome, Reply> plan_set(const JsonDoc& root, const Query& q, const JsonDoc& value, bool nx,
                                           bool xx) {
  if (!q.is_path()) return err(NOT_A_PATH);
  const uint64_t d = depth_of(value);
  Plan plan;
  if (q.is_root()) {
    // The root of an existing document is always present, so NX can never write here.
    if (nx) return Outcome::NotWritten;
    if (d > MAX_DEPTH) return err(TOO_DEEP);
    plan.root = true;
    return plan;
  }
  bool incomplete = false;
  plan.targets = q.locations(root, &incomplete);
  if (incomplete) return err(TOO_MANY);
  if (!plan.targets.empty()) {
    if (nx) return Outcome::NotWritten;
    // All targets are tested before any is replaced. A value of depth 1 placed two steps down
    // reaches level 3.
    for (const Location& loc : plan.targets)
      if (loc.size() + d > MAX_DEPTH) return err(TOO_DEEP);
    return plan;
  }
  if (xx) return Outcome::NotWritten;
  // Without a match the path may still name a member to create. If it does not, a legacy path gets
  // an error, while a JSONPath reports not written, which JSON.SET answers with null.
  plan.add = q.new_member(root);
  if (!plan.add) {
    if (q.legacy()) return err(NO_SUCH_PATH);
    return Outcome::NotWritten;
  }
  // The 1 is the step from the parent to the new member: parent $.a, a new name b and the value
  // [1] give 1 + 1 + 1 = 3.
  if (plan.add->parent.size() + 1 + d > MAX_DEPTH) return err(TOO_DEEP);
  return plan;
}

void carry_out(JsonDoc& root, const Plan& plan, const JsonDoc& value) {
  if (plan.root) {
    root = value;
    return;
  }
  // Runs from the last location back, so where a parent is listed before its descendant, the
  // descendant is written first and the parent's replacement is what remains. A location that no
  // longer resolves is skipped.
  for (auto it = plan.targets.rbegin(); it != plan.targets.rend(); ++it)
    if (JsonDoc* at = json_path::walk(root, *it)) *at = value;
  if (plan.add) {
    JsonDoc* parent = json_path::walk(root, plan.add->parent);
    // emplace_back appends without looking for the name, so this test is what keeps member names
    // unique.
    if (parent && parent->is_object() && !json_path::member(*parent, plan.add->name))
      parent->get_ptr<JsonDoc::object_t*>()->emplace_back(plan.add->name, value);
  }
}

types::VelmorValue new_document(const JsonDoc& value) { return types::VelmorValue::from_json(types::JsonInner{value}); }

}  // namespace

SetResult set_in(JsonDoc& root, const Query& q, const JsonDoc& value, bool nx, bool xx) {
  std::variant<Plan, Outcome, Reply> p = plan_set(root, q, value, nx, xx);
  if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
  if (Outcome* o = std::get_if<Outcome>(&p)) return *o;
  carry_out(root, std::get<Plan>(p), value);
  return Outcome::Written;
}

SetResult set_key(const CommandContext& ctx, std::string_view key, const Query& q, const JsonDoc& value, bool nx,
                  bool xx) {
  // Takes the shard lock exclusively, unlike write_doc, because the key may have to be created;
  // the lookup and the insert then happen under one lock.
  store::ShardWrite w = shard(ctx, key).write();
  if (const std::optional<store::shard_map::ValueRef> v = w.map().get(key)) {
    if (v->kind() != types::Kind::Json) return err(resp::errors::WRONGTYPE);
    auto& o = v->value().object<types::JsonInner>();
    types::WriteGuard g(o.lock);
    return set_in(o.value.doc, q, value, nx, xx);
  }
  // This comes before the XX test, so a non-root path on a missing key is an error even with XX.
  // NX needs no test, as its condition already holds.
  if (!q.is_root()) return err(ROOT_ONLY);
  if (xx) return Outcome::NotWritten;
  // The reader keeps values within the nesting limit, so no depth test here.
  std::optional<store::shard_map::Taken> old = w.map().insert(key, new_document(value));
  // `old` lives until the function returns, so whatever the insert displaced is destroyed after
  // the release.
  w.release();
  return Outcome::Written;
}

Reply cmd_set(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& value, bool nx,
              bool xx) {
  SetResult r = set_key(ctx, key, path.query, value, nx, xx);
  if (Reply* e = std::get_if<Reply>(&r)) return std::move(*e);
  return std::get<Outcome>(r) == Outcome::Written ? resp_simple("OK") : null_bulk();
}

Reply cmd_mset(CommandContext& ctx, const std::vector<Triplet>& triplets) {
  std::vector<std::string_view> keys;
  keys.reserve(triplets.size());
  for (const Triplet& t : triplets) keys.push_back(t.key);
  // The shards of all keys are locked before the first lookup and stay held through both passes,
  // so the plans made in the first still fit in the second.
  strings::WriteShards set = strings::WriteShards::lock(store::db_of(ctx.services.store, ctx.db), keys);

  absl::flat_hash_map<std::string_view, std::size_t> named;
  // A key named once can be planned against the stored document. A key named more often cannot,
  // since its later triplets must see what the earlier ones wrote.
  for (std::string_view k : keys) ++named[k];

  // Validation: nothing is written in this pass. Keys named more than once
  // are worked on in private copies, in argument order.
  struct Work {
    std::optional<JsonDoc> doc;
  };
  absl::flat_hash_map<std::string_view, Work> copies;
  std::vector<std::string_view> copy_order;
  std::vector<std::optional<Plan>> plans(triplets.size());
  for (std::size_t i = 0; i < triplets.size(); ++i) {
    const Triplet& t = triplets[i];
    const Query& q = t.path.query;
    store::shard_map::ShardMap& map = set.map(t.key);
    const std::optional<store::shard_map::ValueRef> v = map.get(t.key);
    if (v && v->kind() != types::Kind::Json) return err(resp::errors::WRONGTYPE);
    if (named[t.key] == 1) {
      if (!v) {
        // The plan stays empty for a new key; the second pass recognises it by the failed lookup
        // and inserts the value.
        if (!q.is_root()) return err(ROOT_ONLY);
        continue;
      }
      auto& o = v->value().object<types::JsonInner>();
      types::ReadGuard g(o.lock);
      std::variant<Plan, Outcome, Reply> p = plan_set(o.value.doc, q, t.value, false, false);
      if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
      // A not-written outcome leaves the plan empty, so the triplet is skipped later and the
      // command still answers OK.
      if (Plan* pl = std::get_if<Plan>(&p)) plans[i] = std::move(*pl);
      continue;
    }
    // For k $ {"a":1} followed by k $.a 2, the first triplet sets up the copy and the second
    // changes a to 2 in it. The store then receives only the final document.
    auto [it, first] = copies.try_emplace(t.key);
    if (first) {
      copy_order.push_back(t.key);
      if (v) {
        auto& o = v->value().object<types::JsonInner>();
        types::ReadGuard g(o.lock);
        it->second.doc = o.value.doc;
      }
    }
    std::optional<JsonDoc>& doc = it->second.doc;
    if (!doc) {
      if (!q.is_root()) return err(ROOT_ONLY);
      doc = t.value;
      continue;
    }
    SetResult r = set_in(*doc, q, t.value, false, false);
    if (Reply* e = std::get_if<Reply>(&r)) return std::move(*e);
  }

  // Writing: every check has passed and the shards are still held.
  for (std::size_t i = 0; i < triplets.size(); ++i) {
    const Triplet& t = triplets[i];
    if (named[t.key] != 1) continue;
    store::shard_map::ShardMap& map = set.map(t.key);
    const std::optional<store::shard_map::ValueRef> v = map.get(t.key);
    if (!v) {
      map.insert(t.key, new_document(t.value));
      continue;
    }
    if (!plans[i]) continue;
    auto& o = v->value().object<types::JsonInner>();
    types::WriteGuard g(o.lock);
    carry_out(o.value.doc, *plans[i], t.value);
  }
  for (std::string_view k : copy_order) {
    store::shard_map::ShardMap& map = set.map(k);
    // The copy is filled by now: the first triplet for a key either copied the stored document,
    // set a new one, or ended the command with an error.
    JsonDoc& doc = *copies[k].doc;
    if (const std::optional<store::shard_map::ValueRef> v = map.get(k)) {
      auto& o = v->value().object<types::JsonInner>();
      types::WriteGuard g(o.lock);
      o.value.doc = std::move(doc);
    } else {
      map.insert(k, types::VelmorValue::from_json(types::JsonInner{std::move(doc)}));
    }
  }
  set.release();
  return resp_simple("OK");
}

// --- JSON.MERGE -----------------------------------------------------------------

void merge(JsonDoc& target, const JsonDoc& patch) {
  const auto* p = patch.get_ptr<const JsonDoc::object_t*>();
  if (!p) {
    target = patch;
    return;
  }
  // A scalar or array target is replaced by an empty object first, so patching 5 with {"a":1}
  // gives {"a":1}.
  if (!target.is_object()) target = JsonDoc(JsonDoc::value_t::object);
  auto& members = *target.get_ptr<JsonDoc::object_t*>();
  for (const auto& [name, value] : *p) {
    if (value.is_null()) {
      members.erase(name);
      continue;
    }
    if (JsonDoc* m = json_path::member(target, name)) {
      merge(*m, value);
      continue;
    }
    // The new member starts as null and is merged into, not copied, so nulls nested in the patch
    // are dropped: adding {"a":{"b":null,"c":1}} stores {"c":1} under a.
    members.emplace_back(name, JsonDoc());
    merge(members.back().second, value);
  }
}

Reply cmd_merge(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& patch) {
  const Query& q = path.query;
  // The root is handled apart because write_doc can neither create nor delete a key. The probe has
  // released its locks on return, so the calls below can take theirs.
  if (q.is_root()) {
    const Reply found = probe(ctx, key);
    if (found.empty()) {
      // Merging into an empty value instead of storing the patch directly removes its null
      // members.
      JsonDoc target;
      merge(target, patch);
      SetResult r = set_key(ctx, key, q, target, false, false);
      if (Reply* e = std::get_if<Reply>(&r)) return std::move(*e);
      return resp_simple("OK");
    }
    if (found != "+") return found;
    if (patch.is_null()) {
      delete_document(ctx, key);
      return resp_simple("OK");
    }
  }
  const uint64_t d = depth_of(patch);
  return write_doc(ctx, key, err("ERR key does not exist"), [&](JsonDoc& doc) -> Reply {
    bool incomplete = false;
    const std::vector<Location> locs = q.locations(doc, &incomplete);
    if (incomplete) return err(TOO_MANY);
    if (!locs.empty()) {
      if (patch.is_null()) {
        // Removing from the last location back keeps earlier ones valid: with [1] and [2] listed
        // in that order, removing [2] first leaves [1] in place.
        for (auto it = locs.rbegin(); it != locs.rend(); ++it) remove_at(doc, *it);
        return resp_simple("OK");
      }
      for (const Location& loc : locs) {
        const JsonDoc* now = json_path::walk(doc, loc);
        const uint64_t t = now ? depth_of(*now) : 0;
        // A merge result is no deeper than the deeper of its two inputs, so the larger depth is
        // tested. A target of depth 2 one step down, with a patch of depth 1, counts as 3. All
        // locations pass before the first merge.
        if (std::max(t, d) + loc.size() > MAX_DEPTH) return err(TOO_DEEP);
      }
      for (auto it = locs.rbegin(); it != locs.rend(); ++it)
        if (JsonDoc* at = json_path::walk(doc, *it)) merge(*at, patch);
      return resp_simple("OK");
    }
    const std::optional<json_path::NewMember> add = q.new_member(doc);
    if (!add) return err(NO_SUCH_PATH);
    // The member is absent already, so a null patch has nothing to remove.
    if (patch.is_null()) return resp_simple("OK");
    if (add->parent.size() + 1 + d > MAX_DEPTH) return err(TOO_DEEP);
    JsonDoc* parent = json_path::walk(doc, add->parent);
    if (parent && parent->is_object()) {
      JsonDoc fresh;
      merge(fresh, patch);
      parent->get_ptr<JsonDoc::object_t*>()->emplace_back(add->name, std::move(fresh));
    }
    return resp_simple("OK");
  });
}

}  // namespace velmor::commands::json::detail
