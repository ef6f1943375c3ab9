#include "replica_client/payload_load.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/text.h"
#include "keyspace/expiry.h"
#include "persistence/rdb/loader.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/image.h"

namespace velmor::replica_client {

namespace snap = velmor::persistence::snapshot;

namespace {

constexpr std::string_view STALE_IMAGE_ADVICE =
    ". It is not loaded: upgrade the master to Velmor 1.2.1, or if it runs 1.2.1, have it save again (SAVE), and "
    "let the replica sync again";

std::string image_error_text(const snap::Error& e) {
  if (e.payload == snap::ErrorPayload::ReadsMoreThanOneWay) return e.message + std::string(STALE_IMAGE_ADVICE);
  return e.message;
}

snap::Opener over(std::string_view bytes) {
  return [bytes](snap::Error&) -> std::unique_ptr<snap::Source> { return std::make_unique<snap::MemorySource>(bytes); };
}

// Over a block whose pages the first reading may take for long strings and
// elements; a later reading reads those bytes from the values that took them.
snap::Opener taking(std::string_view block) {
  auto record = std::make_shared<snap::TakingSource::Taken>(block);
  auto opened = std::make_shared<bool>(false);
  return [record, opened](snap::Error&) -> std::unique_ptr<snap::Source> {
    const bool first = !std::exchange(*opened, true);
    return std::make_unique<snap::TakingSource>(record, first);
  };
}

// Key and field expiry held on this thread, and the process's loads counted,
// for the life of one load.
class LoadHolds {
 public:
  LoadHolds() { keyspace::expiry::LOADING.fetch_add(1, std::memory_order_relaxed); }
  ~LoadHolds() { keyspace::expiry::lower(keyspace::expiry::LOADING); }
  LoadHolds(const LoadHolds&) = delete;
  LoadHolds& operator=(const LoadHolds&) = delete;

 private:
  keyspace::expiry::HoldScope hold_{true};
};

}  // namespace

bool is_native_image(std::string_view payload) noexcept {
  return payload.size() >= 8 && payload.substr(0, 8) == snap::IMAGE_MAGIC;
}

std::variant<uint64_t, std::string> verify_snapshot(std::string_view payload) {
  snap::MemorySource src(payload);
  snap::ReadOptions check{false, {}, true, snap::SNAPSHOT_DATABASES.load(std::memory_order_relaxed)};
  snap::ImageResult r = snap::read_image(src, check, nullptr);
  if (r.snapshot) return r.snapshot->key_records;
  if (!r.error->structural() || r.error->payload == snap::ErrorPayload::PastDatabases ||
      r.error->payload == snap::ErrorPayload::Damaged)
    return image_error_text(*r.error);
  // The ordinary reading failed on the structure: a 1.2.0 image may still
  // read one way only; the full search decides (and builds the values, which
  // only such images pay for).
  LoadHolds holds;
  snap::ImageResult full = snap::load_image(over(payload), true);
  if (full.snapshot) return full.snapshot->key_records;
  return image_error_text(*full.error);
}

namespace {

std::variant<StagedSync, LoadFailure> load_payload(std::string_view payload, bool pages_movable, std::size_t databases,
                                                   std::size_t shards) {
  StagedSync staged;
  staged.store = shards == 0 ? store::new_store(databases) : store::new_store(databases, shards);
  std::optional<snap::LoadedSnapshot> loaded;
  // Keys go into the staged store while the payload is read, deadlines
  // already past included: the ordinary expiry removes those once the dataset
  // is live. A failed reading leaves the staged store empty.
  snap::Installed n;
  {
    LoadHolds holds;
    if (is_native_image(payload)) {
      snap::ImageResult r =
          snap::load_image_into_store(pages_movable ? taking(payload) : over(payload), true, staged.store, n);
      if (!r.snapshot)
        return LoadFailure{false, "full-sync payload is not a valid VMR image: " + image_error_text(*r.error)};
      loaded = std::move(r.snapshot);
    } else {
      snap::Error err;
      loaded = persistence::rdb::load_rdb_bytes_into(payload, err, staged.store, n);
      if (!loaded)
        return LoadFailure{err.payload == snap::ErrorPayload::Unrepresentable,
                           "full-sync payload is not a valid RDB: " + err.message};
    }
  }
  staged.keys = n.keys;
  staged.with_deadline = n.with_deadline;
  staged.functions = std::move(loaded->functions);
  staged.schemas = std::move(loaded->search.schemas);
  staged.dictionaries = std::move(loaded->search.dictionaries);
  return staged;
}

}  // namespace

std::variant<StagedSync, LoadFailure> load_full_sync_payload(std::string_view payload, std::size_t databases,
                                                             std::size_t shards) {
  return load_payload(payload, false, databases, shards);
}

std::variant<StagedSync, LoadFailure> load_full_sync_block(std::string_view block, std::size_t databases,
                                                           std::size_t shards) {
  return load_payload(block, true, databases, shards);
}

std::optional<uint64_t> parse_load_delay(const char* value) {
  if (value == nullptr) return std::nullopt;
  return base::read_unsigned(value, UINT64_MAX);
}

std::optional<uint64_t> load_delay_ms() {
  static const std::optional<uint64_t> delay = parse_load_delay(std::getenv("VELMOR_TEST_FULL_SYNC_LOAD_DELAY_MS"));
  return delay;
}

}  // namespace velmor::replica_client
