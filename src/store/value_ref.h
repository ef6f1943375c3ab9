// store::shard_map::ValueRef and StrRef: borrowed views of a stored value.
//
// The shard map hands these out from its lookups without touching any
// reference count. A view points into the key's entry (the inline string bytes,
// or the entry's boxed `types::VelmorValue`), so it is valid only while the
// shard lock under which it was made is held, and only on that thread. To keep
// a value past the lock, turn the view into an owned handle with `to_value`
// (or `StrRef::to_shared` for strings).
//
// Hot path: views are built by every lookup; they are two words and never
// allocate until turned into owned handles.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>

#include "types/shared_bytes.h"
#include "types/value.h"

namespace velmor::store::shard_map {

// A borrowed string value: the inline bytes of an entry, or the entry's
// shared string.
class StrRef {
 public:
  static StrRef inline_bytes(const char* p, uint32_t len) noexcept { return StrRef(p, len, nullptr); }
  // The entry's boxed string. REQUIRES: v.is_string().
  static StrRef shared(const types::VelmorValue& v) noexcept { return StrRef(nullptr, 0, &v); }

  bool is_inline() const noexcept { return boxed_ == nullptr; }
  std::string_view view() const noexcept { return boxed_ ? boxed_->string_view() : std::string_view(p_, len_); }
  std::size_t size() const noexcept { return view().size(); }
  // An owned string: a new copy of inline bytes, or one more reference to the
  // shared string.
  types::shared_bytes::SharedBytes to_shared() const;

 private:
  StrRef(const char* p, uint32_t len, const types::VelmorValue* v) noexcept
      : p_(p), len_(len), boxed_(v) {}
  const char* p_;
  uint32_t len_;
  const types::VelmorValue* boxed_;
};

// A borrowed view of a stored value of any kind.
class ValueRef {
 public:
  // The inline string bytes of an entry.
  static ValueRef inline_string(const char* p, uint32_t len) noexcept { return ValueRef(p, len, nullptr); }
  // A boxed value held by an entry (a shared string or a collection).
  static ValueRef boxed(const types::VelmorValue& v) noexcept { return ValueRef(nullptr, 0, &v); }

  types::Kind kind() const noexcept { return boxed_ ? boxed_->kind() : types::Kind::String; }
  bool is_string() const noexcept { return kind() == types::Kind::String; }
  bool is_inline() const noexcept { return boxed_ == nullptr; }
  // REQUIRES: is_string().
  StrRef as_str() const noexcept;
  // The entry's boxed value. REQUIRES: !is_inline().
  const types::VelmorValue& value() const noexcept {
    assert(boxed_);
    return *boxed_;
  }

  // An owned handle of the same kind, valid after the lock is released: a new
  // shared string for inline bytes, else one more reference to the same
  // string or object (the same value, not a copy).
  types::VelmorValue to_value() const;
  // The TYPE name of a kind (static text).
  static std::string_view type_name(types::Kind kind) noexcept;
  std::string_view type_name() const noexcept { return type_name(kind()); }
  // Whether the value is a list, hash, set, vector set or sorted set without
  // elements; takes the object's read lock for those kinds.
  bool is_empty_collection() const;
  // An owned value sharing no mutable state with the stored one.
  types::VelmorValue deep_clone() const;

 private:
  ValueRef(const char* p, uint32_t len, const types::VelmorValue* v) noexcept
      : p_(p), len_(len), boxed_(v) {}
  const char* p_;
  uint32_t len_;
  const types::VelmorValue* boxed_;
};

}  // namespace velmor::store::shard_map
