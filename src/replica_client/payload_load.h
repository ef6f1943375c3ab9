// replica_client (full-sync payload load): turns the payload a
// master sent after +FULLRESYNC into a dataset staged beside the live one.
//
// The payload is this server's native image when it begins "VELMOR01" (and is
// at least 8 bytes long), otherwise an RDB file of another server. Either is
// read into a new, separate store; the live dataset is never touched here, so
// a failed load leaves it as it was. Key and hash-field expiry are held on the
// loading thread and the active cycle stands still while a load runs, so keys
// already past their deadline are loaded with it and removed afterwards by
// the ordinary expiry.
//
// Runs on the replica thread (it blocks for the whole load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/schema.h"
#include "store/store.h"

namespace velmor::replica_client {

// The loaded but not yet installed dataset.
struct StagedSync {
  store::Store store;                     // the payload's keys
  std::optional<std::string> functions = {};   // function-library bytes, when the payload had some
  std::vector<search::IndexSchema> schemas = {};      // the payload's index definitions
  std::vector<search::Dictionary> dictionaries = {};  // and custom dictionaries
  uint64_t keys = 0;                      // keys restored into `store`
  uint64_t with_deadline = 0;             // of which with a deadline
};

// Why a payload cannot be followed. `not_following`: sound data with no
// equivalent here (retried with the long delays); else a broken payload (a
// link error, retried after a second).
struct LoadFailure {
  bool not_following = false;
  std::string text;
};

// The payload is a native image (at least 8 bytes, beginning "VELMOR01").
bool is_native_image(std::string_view payload) noexcept;

// Reads a native image without building its values: the number of key
// records it holds, or the reading error's text (a 1.2.0 image that reads
// more than one way gets the advice to have the master save again).
std::variant<uint64_t, std::string> verify_snapshot(std::string_view payload);

// Loads the payload into a new store of `databases` databases of `shards`
// shards each (0: the default count; the live store's, so that the two can
// be swapped).
std::variant<StagedSync, LoadFailure> load_full_sync_payload(std::string_view payload, std::size_t databases,
                                                             std::size_t shards = 0);
// The same for a payload received into a block of mem::map_movable that the
// load may take pages of: a long string or element of a native image takes
// the pages its bytes lie in instead of a copy of them. The caller reads the block no
// more afterwards and only unmaps it.
std::variant<StagedSync, LoadFailure> load_full_sync_block(std::string_view block, std::size_t databases,
                                                           std::size_t shards = 0);

// VELMOR_TEST_FULL_SYNC_LOAD_DELAY_MS, read once per process: decimal
// milliseconds (an optional leading '+', digits only, at most 2^64 - 1); any
// other value, or none, means no delay.
std::optional<uint64_t> load_delay_ms();
// The parse itself.
std::optional<uint64_t> parse_load_delay(const char* value);

}  // namespace velmor::replica_client
