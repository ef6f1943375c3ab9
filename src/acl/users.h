// acl: users and the one table that holds them.
//
// A user is a name, an on/off flag, its passwords (SHA-256 digests only, never
// the clear text), a command-rule text, key patterns with read/write rights,
// channel patterns and further permission sets (selectors). Users are built and
// changed through rule words (acl/rules.h); the permission check reads them
// (acl/check.h); the users file saves and loads them (acl/file.h).
//
// Concurrency: one reader/writer lock over the whole map. ACL_EPOCH moves
// after every change connections must notice, after the lock is released.
// USERS_VERSION moves under the write lock with every change of any table, so
// that copies of a user made for the permission check (acl/check.h) know when
// they are stale without taking the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "store/shard_lock.h"

namespace velmor::acl {

// Connections whose user is command-restricted / key-restricted. While both
// are 0 the pipeline skips the permission check.
extern std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS;
extern std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS;
// Grows by one after every change of the table logged-in connections must see.
extern std::atomic<uint64_t> ACL_EPOCH;
// Grows by one with every change of any users table, under its write lock.
extern std::atomic<uint64_t> USERS_VERSION;

struct KeyPattern {
  std::string pattern;
  bool read = true;
  bool write = true;
  bool operator==(const KeyPattern&) const = default;
  bool all_keys() const { return read && write && pattern == "*"; }
};

// A further permission set of a user, complete in itself.
struct Selector {
  std::string commands = "-@all";
  std::vector<KeyPattern> keys;
  std::vector<std::string> channels;
  bool operator==(const Selector&) const = default;
};

// Which creation of its name a user is. ACL SETUSER changes a user and keeps
// it; ACL DELUSER, or an ACL LOAD without the name, ends it, and a user made
// later under the same name is another one: a connection logged in as the
// first must not go on as the second. Not part of what a user is, so users
// compare equal whatever their incarnations.
struct Incarnation {
  uint64_t value = 0;
  bool operator==(const Incarnation&) const { return true; }
};

struct AclUser {
  std::string name;
  bool enabled = false;
  bool nopass = false;
  std::vector<std::string> passwords;  // lowercase hex SHA-256 digests
  std::string commands = "-@all";      // base word, then rules as written
  std::vector<KeyPattern> keys;
  std::vector<std::string> channels;
  std::vector<Selector> selectors;
  Incarnation incarnation;

  bool operator==(const AclUser&) const = default;

  // A new user, a new incarnation: off, no passwords, "-@all", no keys,
  // channels or selectors.
  static AclUser make(std::string name);
  // The user "default" as `requirepass` shapes it.
  static AclUser default_user(std::string_view requirepass);
  // The same from the password's digest (sha256_hex); empty = nopass.
  static AclUser default_user_with_digest(std::string_view digest);
};

// SHA-256 of the bytes, 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

using UserMap = std::unordered_map<std::string, AclUser>;

// The users table: user name (exact bytes) to AclUser behind one lock.
class Users {
 public:
  Users();
  explicit Users(std::string_view requirepass);

  // Runs f(const AclUser*) under the read lock (null when the user is absent).
  template <class F>
  decltype(auto) read_user(std::string_view name, F&& f) const VELMOR_EXCLUDES(lock_) {
    SharedHold h{lock_};
    auto it = users_.find(std::string(name));
    return std::forward<F>(f)(it == users_.end() ? nullptr : &it->second);
  }
  // The same for the user a login holds: null also when the name now belongs
  // to another incarnation (`incarnation` 0: whichever user has the name).
  template <class F>
  decltype(auto) read_login(std::string_view name, uint64_t incarnation, F&& f) const VELMOR_EXCLUDES(lock_) {
    SharedHold h{lock_};
    auto it = users_.find(std::string(name));
    const bool held = it != users_.end() && (incarnation == 0 || it->second.incarnation.value == incarnation);
    return std::forward<F>(f)(held ? &it->second : nullptr);
  }
  // Runs f(const UserMap&) under the read lock.
  template <class F>
  decltype(auto) read_all(F&& f) const VELMOR_EXCLUDES(lock_) {
    SharedHold h{lock_};
    return std::forward<F>(f)(std::as_const(users_));
  }
  // Runs f(UserMap&) under the write lock. Does not move ACL_EPOCH.
  template <class F>
  decltype(auto) edit(F&& f) VELMOR_EXCLUDES(lock_) {
    Hold h{lock_};
    USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
    return std::forward<F>(f)(users_);
  }
  // Runs f(const AclUser*) under the read lock with the USERS_VERSION the
  // user was read at (null when the user is absent).
  template <class F>
  decltype(auto) read_user_versioned(std::string_view name, F&& f) const VELMOR_EXCLUDES(lock_) {
    SharedHold h{lock_};
    const uint64_t version = USERS_VERSION.load(std::memory_order_acquire);
    auto it = users_.find(std::string(name));
    return std::forward<F>(f)(it == users_.end() ? nullptr : &it->second, version);
  }
  // Tells this table apart from every other one made by the process.
  uint64_t id() const noexcept { return id_; }
  // Stores `user` under its name (tests and start-up). Does not move ACL_EPOCH.
  void set(AclUser user) VELMOR_EXCLUDES(lock_);
  void remove(std::string_view name) VELMOR_EXCLUDES(lock_);
  // Replaces the whole map, then moves ACL_EPOCH. A user whose name the old
  // map held keeps its incarnation (it is changed, not made anew). Returns
  // the names of the old map that the new one lacks.
  std::vector<std::string> replace_all(UserMap users) VELMOR_EXCLUDES(lock_);
  // CONFIG SET requirepass: the default user's passwords and nopass follow
  // the value; every other field is kept.
  void set_requirepass(std::string_view requirepass) VELMOR_EXCLUDES(lock_);

  // A user's passwords as kept (digests) with its nopass flag: what a failed
  // CONFIG SET requirepass puts back, without ever seeing a clear text.
  struct Passwords {
    bool nopass = false;
    std::vector<std::string> digests;
    bool operator==(const Passwords&) const = default;
  };
  // Nothing when the user is absent.
  std::optional<Passwords> passwords_of(std::string_view name) const VELMOR_EXCLUDES(lock_);
  // Puts them back on the user, if it still exists, then moves ACL_EPOCH.
  void restore_passwords(std::string_view name, Passwords passwords) VELMOR_EXCLUDES(lock_);

 private:
  struct VELMOR_SCOPED_CAPABILITY SharedHold {
    store::shard_lock::RwLock& l;
    explicit SharedHold(store::shard_lock::RwLock& m) VELMOR_ACQUIRE_SHARED(m) : l(m) { l.lock_shared(); }
    ~SharedHold() VELMOR_RELEASE() { l.unlock_shared(); }
  };
  struct VELMOR_SCOPED_CAPABILITY Hold {
    store::shard_lock::RwLock& l;
    explicit Hold(store::shard_lock::RwLock& m) VELMOR_ACQUIRE(m) : l(m) { l.lock(); }
    ~Hold() VELMOR_RELEASE() { l.unlock(); }
  };

  const uint64_t id_;
  mutable store::shard_lock::RwLock lock_;
  UserMap users_ VELMOR_GUARDED_BY(lock_);
};

// Whether the table holds a user "default" that is on and has nopass.
bool default_user_is_open(const Users& users);

// The server's table, for the few callers without the command services at
// hand (CONFIG SET requirepass). Set once at start-up; null before.
void install_server_users(std::shared_ptr<Users> users);
std::shared_ptr<Users> server_users();

}  // namespace velmor::acl
