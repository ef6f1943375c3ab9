/*
 * Builds, copies, counts and frees the shared objects behind collection values. The factories pass
 * through make, which takes the tag from KindOf; visit_object and destroy_object turn that tag
 * back into the type at run time, so their cases must agree with KindOf. Copying and counting hold
 * the object's lock shared through a ReadGuard, while strings are answered before any visit. A tag
 * that a switch cannot handle ends in abort, also in builds where assert is compiled out.
 */
#include "types/value.h"

#include <cstdlib>

#include "types/member_set.h"
#include "types/array.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/list.h"
#include "types/stream.h"
#include "types/ts.h"
#include "types/vset.h"
#include "types/zset.h"

namespace velmor::types {

namespace {

// T is deduced from an rvalue, so it is the plain inner type and selects the tag at compile time.
// The returned handle adopts the new object's first reference.
template <class T>
VelmorValue make(T&& inner) {
  auto* obj = new SharedObject<T>(std::move(inner));
  // The handle is stored as an ObjectHeader pointer because header() and object() cast the void
  // pointer back to that type first.
  return VelmorValue::from_raw(static_cast<uint64_t>(KindOf<T>::value),
                               static_cast<ObjectHeader*>(obj));
}

// The cast back to the concrete type makes delete run T's destructor; h must have come from make
// with the same T.
template <class T>
void destroy(ObjectHeader* h) noexcept {
  delete static_cast<SharedObject<T>*>(h);
}

// Runs `f` with the typed shared object of a collection value.
template <class F>
decltype(auto) visit_object(const VelmorValue& v, F&& f) {
  // The return type is deduced once for the whole switch, so f must return the same type for each
  // kind.
  switch (v.kind()) {
    case Kind::List: return f(v.object<ListInner>());
    case Kind::Hash: return f(v.object<FieldMap>());
    case Kind::Json: return f(v.object<JsonInner>());
    case Kind::Set: return f(v.object<types::member_set::MemberSet>());
    case Kind::VectorSet: return f(v.object<VectorSetInner>());
    case Kind::SortedSet: return f(v.object<SortedSetInner>());
    case Kind::Stream: return f(v.object<StreamInner>());
    case Kind::TimeSeries: return f(v.object<TsInner>());
    case Kind::ExpiringHash: return f(v.object<HashInner>());
    case Kind::Array: return f(v.object<ArrayInner>());
    case Kind::String: break;
  }
  assert(false && "not a collection kind");
  std::abort();
}

}  // namespace

// Two kinds share "hash", so a name cannot be mapped back to a single kind.
std::string_view type_name(Kind k) noexcept {
  switch (k) {
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Hash: return "hash";
    case Kind::Json: return "ReJSON-RL";
    case Kind::Set: return "set";
    case Kind::VectorSet: return "vectorset";
    case Kind::SortedSet: return "zset";
    case Kind::Stream: return "stream";
    case Kind::TimeSeries: return "TSDB-TYPE";
    case Kind::ExpiringHash: return "hash";
    case Kind::Array: return "array";
  }
  assert(false && "value kind out of range");
  std::abort();
}

VelmorValue VelmorValue::from_list(ListInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_hash(FieldMap&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_json(JsonInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_set(types::member_set::MemberSet&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_vector_set(VectorSetInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_sorted_set(SortedSetInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_stream(StreamInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_time_series(TsInner&& inner) { return make(std::move(inner)); }
// HashInner belongs to this kind and FieldMap to the plain hash, so new_hash and new_expiring_hash
// give different representations.
VelmorValue VelmorValue::from_expiring_hash(HashInner&& inner) { return make(std::move(inner)); }
VelmorValue VelmorValue::from_array(ArrayInner&& inner) { return make(std::move(inner)); }

VelmorValue VelmorValue::new_list() { return from_list(ListInner{}); }
VelmorValue VelmorValue::new_hash() { return from_hash(FieldMap{}); }
VelmorValue VelmorValue::new_set() { return from_set(types::member_set::MemberSet{}); }
VelmorValue VelmorValue::new_sorted_set() { return from_sorted_set(SortedSetInner{}); }
VelmorValue VelmorValue::new_stream() { return from_stream(StreamInner{}); }
VelmorValue VelmorValue::new_expiring_hash() { return from_expiring_hash(HashInner{}); }

// Reached from drop() when release() reports the last reference gone. Strings never come here, as
// drop() handles tag 0 itself.
void VelmorValue::destroy_object(Kind k, ObjectHeader* h) noexcept {
  switch (k) {
    case Kind::List: return destroy<ListInner>(h);
    case Kind::Hash: return destroy<FieldMap>(h);
    case Kind::Json: return destroy<JsonInner>(h);
    case Kind::Set: return destroy<types::member_set::MemberSet>(h);
    case Kind::VectorSet: return destroy<VectorSetInner>(h);
    case Kind::SortedSet: return destroy<SortedSetInner>(h);
    case Kind::Stream: return destroy<StreamInner>(h);
    case Kind::TimeSeries: return destroy<TsInner>(h);
    case Kind::ExpiringHash: return destroy<HashInner>(h);
    case Kind::Array: return destroy<ArrayInner>(h);
    case Kind::String: break;
  }
  assert(false && "not a collection kind");
  std::abort();
}

VelmorValue deep_clone(const VelmorValue& v) {
  if (v.is_string()) return v;  // immutable bytes: sharing them is a full copy
  return visit_object(v, [](auto& obj) {
    // The new object is built while the source is read-locked and published
    // only after the lock is released, unlocked and with one reference.
    ReadGuard g(obj.lock);
    // The copy's kind follows from the type that the inner deep_clone returns.
    return make(obj.value.deep_clone());
  });
}

bool is_empty_collection(const VelmorValue& v) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::Json:
    case Kind::Stream:
    case Kind::TimeSeries:
    case Kind::Array:
      return false;  // never "empty": these exist with no elements
    default:
      break;
  }
  // The lock is released on return, so another thread may change the collection before the caller
  // acts on the answer.
  return visit_object(v, [](auto& obj) {
    ReadGuard g(obj.lock);
    return obj.value.element_count() == 0;
  });
}

std::size_t element_count(const VelmorValue& v) {
  if (v.is_string()) return 1;
  return visit_object(v, [](auto& obj) {
    ReadGuard g(obj.lock);
    // Returned without conversion, so the inner types must agree on the exact return type of
    // element_count.
    return obj.value.element_count();
  });
}

}  // namespace velmor::types
