// acl: users, their rules and the ACL log. Until access control lands the
// table holds whatever the server puts in it and a user's only rule is a
// list of denied commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>
#include <unordered_map>
#include "base/thread_annotations.h"
#include "clients/registry.h"
#include "store/shard_lock.h"

namespace velmor::acl {

extern std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS;
extern std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS;

struct AclUser {
  // Commands (upper case) this user may not run; the stand-in's only rule.
  std::vector<std::string> denied_commands;
};

// The users table: user name to AclUser behind a writer-preferring lock.
class Users {
 public:
  // Runs f(const AclUser*) under the read lock (null when the user is absent).
  template <class F>
  decltype(auto) read_user(std::string_view name, F&& f) const VELMOR_EXCLUDES(lock_) {
    struct VELMOR_SCOPED_CAPABILITY Unlock {
      store::shard_lock::RwLock& l;
      explicit Unlock(store::shard_lock::RwLock& held) VELMOR_REQUIRES_SHARED(held) : l(held) {}
      ~Unlock() VELMOR_RELEASE() { l.unlock_shared(); }
    };
    lock_.lock_shared();
    Unlock u{lock_};
    auto it = users_.find(std::string(name));
    return std::forward<F>(f)(it == users_.end() ? nullptr : &it->second);
  }
  void set(std::string name, AclUser user) VELMOR_EXCLUDES(lock_);
  void remove(std::string_view name) VELMOR_EXCLUDES(lock_);

 private:
  mutable store::shard_lock::RwLock lock_;
  std::unordered_map<std::string, AclUser> users_ VELMOR_GUARDED_BY(lock_);
};

struct Denial {
  enum class Kind : uint8_t { command, key, channel };
  Kind kind;
  std::string object;
};

// Whether the user's key patterns allow reading `key`. Until key patterns
// land every user may read every key.
bool may_read_key(const AclUser& user, std::string_view key);
// Whether the user holds the key pattern "*" with both read and write
// permission, so that no key needs testing. Until key patterns land: true.
bool holds_all_keys(const AclUser& user);

// Nothing, or why the user may not run the command.
std::optional<Denial> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv);

class AclLog {
 public:
  struct Entry {
    std::string reason, object, user, client_info;
  };
  void record(std::string_view reason, std::string_view object, std::string_view user, std::string client_info);
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The client information of an ACL log entry.
std::string log_client_info(const clients::ClientRegistryInner& registry, uint64_t client_id,
                            std::string_view peer_addr);

}  // namespace velmor::acl
