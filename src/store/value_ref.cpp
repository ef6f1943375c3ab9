/*
 * Turns borrowed views into owned values or narrower views, each conversion branching on the boxed
 * pointer, where null means inline bytes.
 */
#include "store/value_ref.h"

namespace velmor::store::shard_map {

types::shared_bytes::SharedBytes StrRef::to_shared() const {
  if (boxed_) return boxed_->shared_string();
  return types::shared_bytes::SharedBytes::make(std::string_view(p_, len_));
}

// The result points at the entry's storage, not at this ValueRef, so it may outlive this object
// but not the shard lock.
StrRef ValueRef::as_str() const noexcept {
  assert(is_string());
  return boxed_ ? StrRef::shared(*boxed_) : StrRef::inline_bytes(p_, len_);
}

types::VelmorValue ValueRef::to_value() const {
  if (boxed_) return *boxed_;
  return types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(std::string_view(p_, len_)));
}

std::string_view ValueRef::type_name(types::Kind kind) noexcept { return types::type_name(kind); }

bool ValueRef::is_empty_collection() const {
  // An inline string of length 0 has no box, so it yields false here.
  return boxed_ != nullptr && types::is_empty_collection(*boxed_);
}

types::VelmorValue ValueRef::deep_clone() const {
  // Strings are immutable: sharing the bytes is already a full copy.
  if (!boxed_) return to_value();
  return types::deep_clone(*boxed_);
}

}  // namespace velmor::store::shard_map
