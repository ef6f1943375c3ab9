// persistence::snapshot (bulk install): the keys of a file being loaded go
// straight into the store as they are read, without a map of the whole
// dataset in between.
//
// The reading thread sorts records into batches by (database, shard). A full
// batch goes to the installer thread that owns its shard (shard index modulo
// the thread count), which installs it under one write lock. One shard's
// records are therefore installed in the order they were read: a later record
// of a key replaces an earlier one, and a deadline record finds the key its
// value record put there. A few batches wait per installer at most; the
// reader waits for room, which bounds the memory in flight.
//
// Installers hold key expiry on their threads when the thread that made the
// installer held it (start-up recovery), and apply hash-field expiry as the
// reader built the values.
//
// Concurrency: one thread (the reader) calls every member; installer threads
// touch only their queue and the store, under shard write locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "persistence/snapshot/io.h"
#include "store/store.h"
#include "types/shared_bytes.h"
#include "types/value.h"

namespace velmor::persistence::snapshot {

struct Installed;

class BulkInstaller {
 public:
  // Installs into `s`; the store's databases bound the database numbers put.
  explicit BulkInstaller(const store::Store& s);
  // Finishes (as finish) when the reader did not.
  ~BulkInstaller();
  BulkInstaller(const BulkInstaller&) = delete;
  BulkInstaller& operator=(const BulkInstaller&) = delete;

  // Stores the key with a string value (replacing what the key held). Keys
  // and deadlines of a database the store lacks are dropped, and finish says
  // so at ERROR.
  void put_string(uint64_t db, std::string_view key, std::string_view value, std::optional<uint64_t> deadline);
  // The same with the string already made (a long one, read into its place).
  void put_string(uint64_t db, std::string_view key, types::shared_bytes::SharedBytes&& value,
                  std::optional<uint64_t> deadline);
  // A string longer than this travels as a value of its own (one copy, taken
  // over by the entry) rather than through the batch's bytes.
  static constexpr std::size_t BATCH_STRING_MAX = 4096;
  // Stores the key with any value.
  void put_value(uint64_t db, std::string_view key, types::VelmorValue&& value, std::optional<uint64_t> deadline);
  // Builds a value from the raw bytes of its body, on an installer thread:
  // false with the error when they do not make one; true with none when the
  // key is to be left out. `code` and `flag` are the caller's own.
  using Build = bool (*)(std::string_view key, std::string_view body, uint8_t code, bool flag,
                         std::optional<types::VelmorValue>& out, Error& err);
  // Stores the key with the value `build` makes of `body`, which the reader
  // has checked only as far as finding its end. `record` numbers it in the
  // file, to tell which error came first.
  void put_raw(uint64_t db, std::string_view key, std::string_view body, uint8_t code, bool flag, Build build,
               std::optional<uint64_t> deadline, uint64_t record);
  // Whether a build failed (the reader may stop early: the load fails).
  bool build_failed() const noexcept;
  // Hands over every batch and waits until all are installed (and built):
  // the reader calls it before a step that would log something, so that a
  // value built late that fails the load is found before it.
  void drain();
  // After finish: the error of the earliest record whose build failed, with
  // that record's number.
  std::optional<std::pair<uint64_t, Error>> build_error() const;
  // Removes the key.
  void erase(uint64_t db, std::string_view key);
  // Gives a stored key its deadline; a deadline already past removes the key
  // unless expiry is held. Nothing for a key the store does not hold.
  void put_deadline(uint64_t db, std::string_view key, uint64_t deadline);
  // About how many keys database `db` will get in all: its shard tables are
  // sized for them before their next batch (a wrong guess costs only room).
  void expect(uint64_t db, uint64_t keys);

  // Installs every waiting batch and stops the installers. The keys the store
  // gained and, of the keys it holds now, how many more carry a deadline.
  Installed finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace velmor::persistence::snapshot
