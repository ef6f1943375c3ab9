#include "commands/cluster/migrate_hold.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/text.h"
#include "client_pause/client_pause.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/payload/payload.h"
#include "replication/state.h"
#include "resp/write.h"
#include "store/entry.h"
#include "store/store.h"
#include "sync/command_gate.h"
#include "sync/key_moves.h"
#include "sync/write_gate.h"
#include "types/hash.h"
#include "types/shared_object.h"
#include "types/value.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::cluster {

namespace {

namespace mc = ::velmor::cluster::migrate_client;
namespace payload = persistence::payload;

// A hash's fields whose deadlines passed during the transfer are gone here
// but still in the copy sent; fields due this close to now count as gone on
// both sides, so that the comparison does not depend on which side's expiry
// ran first.
constexpr uint64_t FIELD_EXPIRY_SLACK_MS = 5;

// While a slot hand-over's timed write pause is in force, wait it out: the
// hand-over must see the keys as they are, not half moved.
void wait_out_handoff_pause() {
  while ((client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 && client_pause::handoff_pause_in_force())
    client_pause::wait_out_handoff();
}

// Every field of `a` still alive after `t` is in `b` with the same value and
// the same deadline (or none in both).
bool covers(const types::HashInner& a, const types::HashInner& b, uint64_t t) {
  for (const types::FieldMap::Field& f : a.fields) {
    const std::optional<uint64_t> da = a.expiries.deadline_of(f.name.view());
    if (da && *da <= t) continue;
    const types::ElemBytes* v = b.fields.find(f.name.view());
    if (v == nullptr || v->view() != f.value.view()) return false;
    if (b.expiries.deadline_of(f.name.view()) != da) return false;
  }
  return true;
}

}  // namespace

void MoveHold::release() noexcept {
  if (!held_) return;
  held_ = false;
  sync::key_moves::let_go(batch_, client_pause::HANDOFF);
}

std::optional<MoveHold> hold_while_moving(uint64_t db, std::span<const std::string> keys) {
  // Alone under the command gate, or inside the write gate: nobody else
  // writes meanwhile, and a cut from here would wait for this very thread.
  if (sync::command_gate::ALONE || sync::write_gate::DEPTH != 0) return std::nullopt;
  wait_out_handoff_pause();

  std::vector<std::string_view> views(keys.begin(), keys.end());
  // Another MIGRATE of one of these keys goes first (the pipeline holds back
  // a MIGRATE naming a key in flight, but two may pass it at once): the key
  // is either moved or still here when this one reads it, never sent twice.
  const uint64_t batch = sync::key_moves::add_batch_when_free(db, views, client_pause::HANDOFF);
  // A write that began before the batch existed did not see it: once every
  // writer has left the gate, each later one sees the batch and waits.
  { sync::write_gate::CutGuard cut = sync::write_gate::cut(); }
  return MoveHold(batch);
}

bool same_hash_but_for_expired_fields(const types::VelmorValue& a, const types::VelmorValue& b, uint64_t t) {
  auto& oa = a.object<types::HashInner>();
  auto& ob = b.object<types::HashInner>();
  if (&oa == &ob) return true;
  types::ReadGuard ga(oa.lock);
  types::ReadGuard gb(ob.lock);
  const types::HashInner& ha = std::as_const(oa.value);
  const types::HashInner& hb = std::as_const(ob.value);
  return covers(ha, hb, t) && covers(hb, ha, t);
}

NotDeleted delete_moved(CommandContext& ctx, uint64_t db, std::span<const Outgoing> moved, bool held) {
  const Services& svc = ctx.services;
  sync::write_gate::WriteGuard gate = sync::write_gate::enter();
  if (!ctx.replicated) {
    while ((client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 &&
           client_pause::handoff_pause_in_force()) {
      gate.reset();
      client_pause::wait_out_handoff();
      gate = sync::write_gate::enter();
    }
  }

  NotDeleted out;
  {
    std::vector<std::string_view> keys;
    keys.reserve(moved.size());
    for (const Outgoing& o : moved) keys.push_back(o.key);
    out.stripes = sync::write_order::lock_keys(db, keys);
  }

  const uint64_t now = base::clock::real_ms();
  std::vector<std::string_view> del{"DEL"};
  // Entries taken out are freed after their shard lock is released.
  std::vector<store::entry::Taken> freed;
  for (const Outgoing& o : moved) {
    bool deleted = false;
    uintptr_t identity = 0;
    {
      store::ShardWrite w = store::shard_for(svc.store, db, o.key).write();
      if (w.shard().has_identity()) identity = w.shard().identity().store;
      const auto present = w.map().peek_expiring(o.key);
      if (!present) {
        if (o.deadline == 0 || o.deadline > now) out.vanished.push_back(o.key);
        continue;
      }
      if (present->second.value_or(0) != o.deadline) {
        out.changed.push_back(o.key);
        continue;
      }
      const types::VelmorValue value = present->first.to_value();
      bool equal = payload::dump_payload(value) == o.payload;
      if (!equal && held && value.kind() == types::Kind::ExpiringHash) {
        auto sent = payload::restore_payload_checked(o.payload);
        if (auto* v = std::get_if<types::VelmorValue>(&sent); v != nullptr && v->kind() == types::Kind::ExpiringHash)
          equal = same_hash_but_for_expired_fields(*v, value, now + FIELD_EXPIRY_SLACK_MS);
      }
      // The hold keeps every writer off the keys, so no test can make one
      // change mid-transfer: this injected failure stands in for a writer
      // that got through, so that what follows a change can be shown.
      if (equal && persistence::failpoints::failpoint_named("migrate-keys-changed")) equal = false;
      if (!equal) {
        out.changed.push_back(o.key);
        continue;
      }
      if (std::optional<store::entry::Taken> t = w.map().remove(o.key)) {
        freed.push_back(std::move(*t));
        deleted = true;
      }
    }
    if (!deleted) continue;
    ++out.deleted;
    del.push_back(o.key);
    search::maybe_unindex(*svc.search, db, o.key);
    // WATCH and client-side caching hear of it now, not when the client's
    // request collects the reply.
    if (const auto removed = keyspace::expiry::hooks().removed; removed != nullptr && identity != 0)
      removed(identity, static_cast<uint32_t>(db), o.key);
  }
  freed.clear();

  if (out.deleted > 0) {
    // Commands admitted before the keys left look at their routing again.
    if (svc.cluster->enabled.load(std::memory_order_relaxed))
      client_pause::HANDOFF.fetch_add(sync::key_moves::CHANGE_STEP, std::memory_order_acq_rel);
    persistence::failpoints::failpoint("migrate-deleted");
    if (replication::write_is_observed(ctx)) {
      const uint64_t saved = ctx.db;
      ctx.db = db;
      replication::replicate_one_write(ctx, del);
      ctx.db = saved;
    }
  } else {
    persistence::failpoints::failpoint("migrate-deleted");
  }
  return out;
}

bool only_here(const ::velmor::cluster::ClusterState& state, std::span<const std::string> keys) {
  if (!state.enabled.load(std::memory_order_relaxed)) return false;
  for (const std::string& k : keys)
    if (!state.owns_slot(::velmor::cluster::key_hash_slot(k))) return false;
  return true;
}

StatusReply read_status_reply(mc::Connection& conn) {
  mc::ReadLine line = conn.read_line();
  if (line.kind == mc::ReadLine::Kind::closed) return {StatusReply::Kind::io_error, "connection closed by target instance"};
  if (line.kind == mc::ReadLine::Kind::failed) return {StatusReply::Kind::io_error, std::move(line.text)};
  if (!base::is_valid_utf8(line.text)) return {StatusReply::Kind::io_error, "reply is not valid UTF-8"};
  std::string_view text = line.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') return {StatusReply::Kind::success, std::string(text.substr(1))};
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return {StatusReply::Kind::failure, std::string(text)};
}

bool take_back_copies(mc::Connection& conn, std::span<const std::string> keys) {
  std::string requests;
  for (const std::string& k : keys) {
    requests += resp::write::encode_resp_command({"ASKING"});
    requests += resp::write::encode_resp_command({std::string_view("DEL"), std::string_view(k)});
  }
  if (conn.write_all(requests)) return false;
  for (std::size_t i = 0; i < keys.size() * 2; ++i)
    if (read_status_reply(conn).kind == StatusReply::Kind::io_error) return false;
  return true;
}

std::string written_while_moving(std::span<const std::string> keys, std::string_view target, bool taken_back) {
  std::string out = "TRYAGAIN ";
  out += keys.size() == 1 ? "a key was" : "keys were";
  out += " written while being migrated, and kept here: ";
  const std::size_t shown = std::min<std::size_t>(keys.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out += base::to_utf8_lossy(keys[i]);
    out += '\'';
  }
  if (keys.size() > shown) out += " and " + std::to_string(keys.size() - shown) + " more";
  out += ". ";
  if (taken_back) {
    out += "The copies sent to ";
    out += target;
    out += " were deleted there; MIGRATE them again";
  } else {
    out += "The copy sent to ";
    out += target;
    out += " may be older; MIGRATE them again with REPLACE";
  }
  return out;
}

}  // namespace velmor::commands::cluster
