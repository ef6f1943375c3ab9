// persistence::snapshot (deferred values): the big collection values a freeze
// leaves to encode after its cut.
//
// Encoding a value of millions of elements inside the cut would keep every
// writer of the server waiting for it. Instead the freeze keeps a `Deferred`
// record (a counted reference to the key's entry) and marks the value's lock
// frozen (types::RwLock::freeze, taken while the lock is held shared). Until
// the value is encoded no writer gets its lock: a writer that asks for it
// encodes the value first (types::FROZEN_HOOK, installed here), and the image
// writer encodes the records nobody wrote to when it comes to them. Whoever
// comes first encodes for every snapshot still waiting for that value and
// thaws the lock; the value cannot change in between, so one encoding serves
// them all and each sees the value of its own cut. Only that key's writer
// pays for the copy; writes to other keys never wait for it.
//
// Callers: the freeze (records), the image writers (take_body), the command
// pipeline and the field expiry (types::settle_if_frozen, before they take a
// shard lock, so that the copy is not made while a shard is held).
//
// Concurrency: MU guards the table of frozen locks and every record's body; it
// is a leaf (nothing else is taken under it). Encoding runs outside MU with the
// value's lock held shared, so two threads may encode one value at once: the
// first to publish wins, the other's copy is dropped. Locks are frozen and
// thawed only under MU, together with their entry in the table, so a lock is
// frozen exactly while some record waits for its value. A record dropped
// before its value was encoded leaves the table (and thaws the lock when it
// was the last one waiting).
#pragma once

#include <cstddef>
#include <string>

#include "base/thread_annotations.h"
#include "store/entry.h"
#include "types/value.h"

namespace velmor::persistence::snapshot {

// Collections of at least this many elements, or of fewer elements holding
// at least DEFERRED_BYTES, are encoded after the cut.
inline constexpr std::size_t DEFERRED_ELEMENTS = 512;
inline constexpr std::size_t DEFERRED_BYTES = std::size_t{1} << 20;

// Whether the value is a collection big enough to encode after the cut.
// Takes the value's lock shared for the count.
bool worth_deferring(const types::VelmorValue& v);

namespace deferred_detail {
extern base::Mutex MU;
}

class Deferred {
 public:
  // Keeps the entry and freezes its value. REQUIRES: the caller holds the
  // entry's shard lock (either side) and neither side of the value's lock;
  // the value is a collection.
  explicit Deferred(const store::entry::Entry* e);
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  const store::entry::Entry& entry() const noexcept { return *entry_.get(); }
  // The value's tag and body as at the freeze, encoded now unless a writer
  // did it first. Once per record (the body is moved out).
  std::string take_body();

 private:
  store::entry::EntryRef entry_;
  types::RwLock* lock_;
  std::string body_ VELMOR_GUARDED_BY(deferred_detail::MU);
  bool encoded_ VELMOR_GUARDED_BY(deferred_detail::MU) = false;

  friend void publish(types::RwLock& lock, std::string body);
};

// Encodes the frozen value behind `lock` for every record waiting for it and
// thaws the lock (the FROZEN_HOOK). REQUIRES: the caller holds neither side
// of `lock`.
void settle(types::RwLock& lock);

}  // namespace velmor::persistence::snapshot
