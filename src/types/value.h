// types: the value a key holds. `VelmorValue` is an owned handle to one of
// eleven kinds; strings hold a types::shared_bytes::SharedBytes, every other kind a
// SharedObject (types/shared_object.h) around its inner representation.
//
// Callers: the shard map boxes a VelmorValue in each entry that does not keep
// its string inline; the command families create values through the factories
// below and reach the representation through `object<T>()` under the object's
// lock; COPY and slot migration use `deep_clone`.
//
// Concurrency contract:
//   - A handle is a plain value owned by one thread at a time; handles to the
//     same value may live on many threads. Copying takes one more reference
//     (atomic), dropping gives it back; the last reference frees the
//     representation, which gives back the references it holds to its elements.
//   - Strings are immutable and need no lock. A collection is read under its
//     object's lock held shared and changed under it held exclusively; that lock
//     is the innermost of the keyspace (after the shard locks).
//
// This header stays light: the inner types are only declared here. Include the
// kind's own header (types/list.h, types/hash.h, types/zset.h, types/stream.h,
// types/vset.h, types/json.h, types/ts.h, types/array.h, member_set.h) to build
// or read one.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "types/shared_bytes.h"
#include "types/shared_object.h"

namespace velmor::types::member_set {
class MemberSet;
}

namespace velmor::types {

enum class Kind : uint64_t {
  String = 0,
  List = 1,
  Hash = 2,
  Json = 3,
  Set = 4,
  VectorSet = 5,
  SortedSet = 6,
  Stream = 7,
  TimeSeries = 8,
  ExpiringHash = 9,
  Array = 10,
};
inline constexpr uint64_t KIND_COUNT = 11;

// The name TYPE reports for a kind; both hash kinds give "hash".
// REQUIRES: k is one of the eleven kinds.
std::string_view type_name(Kind k) noexcept;

struct ListInner;
class FieldMap;  // the field map of a plain hash (kind 2)
struct HashInner;
struct JsonInner;
struct VectorSetInner;
class SortedSetInner;
struct StreamInner;
class TsInner;
class ArrayInner;

// The representation each collection kind keeps in its shared object.
template <class T>
struct KindOf;
template <> struct KindOf<ListInner> { static constexpr Kind value = Kind::List; };
template <> struct KindOf<FieldMap> { static constexpr Kind value = Kind::Hash; };
template <> struct KindOf<JsonInner> { static constexpr Kind value = Kind::Json; };
template <> struct KindOf<types::member_set::MemberSet> { static constexpr Kind value = Kind::Set; };
template <> struct KindOf<VectorSetInner> { static constexpr Kind value = Kind::VectorSet; };
template <> struct KindOf<SortedSetInner> { static constexpr Kind value = Kind::SortedSet; };
template <> struct KindOf<StreamInner> { static constexpr Kind value = Kind::Stream; };
template <> struct KindOf<TsInner> { static constexpr Kind value = Kind::TimeSeries; };
template <> struct KindOf<HashInner> { static constexpr Kind value = Kind::ExpiringHash; };
template <> struct KindOf<ArrayInner> { static constexpr Kind value = Kind::Array; };

class VelmorValue {
 public:
  // The empty string.
  VelmorValue() noexcept = default;

  static VelmorValue from_string(types::shared_bytes::SharedBytes s) noexcept {
    return VelmorValue(Kind::String, std::move(s).into_raw());
  }
  // Collection factories: a new shared object (count 1, unlocked) holding `inner`.
  static VelmorValue from_list(ListInner&& inner);
  static VelmorValue from_hash(FieldMap&& inner);
  static VelmorValue from_json(JsonInner&& inner);
  static VelmorValue from_set(types::member_set::MemberSet&& inner);
  static VelmorValue from_vector_set(VectorSetInner&& inner);
  static VelmorValue from_sorted_set(SortedSetInner&& inner);
  static VelmorValue from_stream(StreamInner&& inner);
  static VelmorValue from_time_series(TsInner&& inner);
  static VelmorValue from_expiring_hash(HashInner&& inner);
  static VelmorValue from_array(ArrayInner&& inner);
  // Empty collections of the kinds that have a natural empty form.
  static VelmorValue new_list();
  static VelmorValue new_hash();
  static VelmorValue new_set();
  static VelmorValue new_sorted_set();
  static VelmorValue new_stream();
  static VelmorValue new_expiring_hash();

  VelmorValue(const VelmorValue& o) noexcept : tag_(o.tag_), handle_(o.handle_) { retain(); }
  VelmorValue(VelmorValue&& o) noexcept
      : tag_(std::exchange(o.tag_, 0)), handle_(std::exchange(o.handle_, nullptr)) {}
  VelmorValue& operator=(const VelmorValue& o) noexcept {
    VelmorValue copy(o);
    swap(copy);
    return *this;
  }
  VelmorValue& operator=(VelmorValue&& o) noexcept {
    VelmorValue taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~VelmorValue() { drop(); }
  void swap(VelmorValue& o) noexcept {
    std::swap(tag_, o.tag_);
    std::swap(handle_, o.handle_);
  }

  Kind kind() const noexcept { return static_cast<Kind>(tag_); }
  bool is_string() const noexcept { return tag_ == 0; }

  // The string's bytes, valid while this handle lives.
  // REQUIRES: is_string().
  std::string_view string_view() const noexcept {
    assert(is_string());
    return types::shared_bytes::SharedBytes::view_raw(handle_);
  }
  // One more reference to the string.
  // REQUIRES: is_string().
  types::shared_bytes::SharedBytes shared_string() const noexcept {
    assert(is_string());
    return types::shared_bytes::SharedBytes::clone_raw(handle_);
  }

  // The shared object of a collection; its `lock` guards its `value`.
  // REQUIRES: !is_string().
  ObjectHeader& header() const noexcept {
    assert(!is_string());
    return *static_cast<ObjectHeader*>(handle_);
  }
  // The typed shared object. REQUIRES: kind() == KindOf<T>::value.
  template <class T>
  SharedObject<T>& object() const noexcept {
    assert(kind() == KindOf<T>::value);
    return *static_cast<SharedObject<T>*>(static_cast<ObjectHeader*>(handle_));
  }
  // The address of the string allocation or shared object (null for the
  // empty string): slab compaction looks where it lives.
  const void* handle_address() const noexcept { return handle_; }
  // Whether both handles reach the same string allocation or shared object.
  bool same_handle(const VelmorValue& o) const noexcept {
    return tag_ == o.tag_ && handle_ == o.handle_;
  }

  // Raw transfer for packing into an entry: the tag and the handle word. The
  // first gives up this handle's reference, the second adopts one.
  std::pair<uint64_t, void*> into_raw() && noexcept {
    return {std::exchange(tag_, 0), std::exchange(handle_, nullptr)};
  }
  static VelmorValue from_raw(uint64_t tag, void* handle) noexcept {
    assert(tag < KIND_COUNT);
    return VelmorValue(static_cast<Kind>(tag), handle);
  }

 private:
  VelmorValue(Kind k, void* handle) noexcept : tag_(static_cast<uint64_t>(k)), handle_(handle) {}
  void retain() noexcept {
    if (tag_ == 0) {
      (void)std::move(types::shared_bytes::SharedBytes::clone_raw(handle_)).into_raw();
    } else {
      static_cast<ObjectHeader*>(handle_)->retain();
    }
  }
  void drop() noexcept {
    if (tag_ == 0) {
      if (handle_) types::shared_bytes::SharedBytes::from_raw(handle_);
    } else if (handle_ && static_cast<ObjectHeader*>(handle_)->release()) {
      destroy_object(kind(), static_cast<ObjectHeader*>(handle_));
    }
  }
  // Frees a collection's shared object once its last reference is gone.
  static void destroy_object(Kind k, ObjectHeader* h) noexcept;

  uint64_t tag_ = 0;
  void* handle_ = nullptr;
};

static_assert(sizeof(VelmorValue) == 16);

// An independent copy: strings share their immutable bytes; a collection gets a
// new shared object (count 1, unlocked) built by its kind's copy rule while the
// source's lock is held shared. Element bytes are shared, never written in place.
// REQUIRES: the caller holds neither lock of the source object.
VelmorValue deep_clone(const VelmorValue& v);

// Whether the value is a list, hash, set, vector set or sorted set with no
// element (taking the object's lock shared for the count). Strings, JSON
// documents, streams, time series and arrays never are.
// REQUIRES: the caller does not hold the object's write lock.
bool is_empty_collection(const VelmorValue& v);

// The elements a value holds (list items, fields, members, vector-set elements,
// stream entries, samples, array items; 1 for a string or a JSON document), read
// under the object's lock held shared. Lazy freeing sizes values by it.
// REQUIRES: the caller does not hold the object's write lock.
std::size_t element_count(const VelmorValue& v);

}  // namespace velmor::types
