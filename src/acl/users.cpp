/*
 * Keeps users in a map behind one lock and signals changes through two counters. Writers move
 * USERS_VERSION while they hold the lock; the bulk replacement and the password changes move
 * ACL_EPOCH only once it is released. A separate mutex guards the shared pointer to the server's
 * table.
 */
#include "acl/users.h"

#include "base/sha256.h"

namespace velmor::acl {

std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS{0};
std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS{0};
std::atomic<uint64_t> ACL_EPOCH{0};
std::atomic<uint64_t> USERS_VERSION{0};

namespace {
// The first table gets id 1; relaxed order is enough because only uniqueness matters.
std::atomic<uint64_t> NEXT_TABLE_ID{1};
}  // namespace

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

Users::Users() : Users("") {}

Users::Users(std::string_view requirepass) : id_(NEXT_TABLE_ID.fetch_add(1, std::memory_order_relaxed)) {
  Hold h{lock_};
  users_.emplace("default", AclUser::default_user(requirepass));
}

void Users::set(AclUser user) {
  Hold h{lock_};
  USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
  // Copied because the name serves as the map key and also stays inside the stored user.
  std::string name = user.name;
  users_.insert_or_assign(std::move(name), std::move(user));
}

void Users::remove(std::string_view name) {
  Hold h{lock_};
  USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
  users_.erase(std::string(name));
}

std::vector<std::string> Users::replace_all(UserMap users) {
  std::vector<std::string> dropped;
  {
    Hold h{lock_};
    // Both loops need the old map still in users_, so they come before the swap: with a and b held
    // and b and c given, b keeps its incarnation and a is reported dropped.
    for (auto& [name, user] : users)
      if (auto old = users_.find(name); old != users_.end()) user.incarnation = old->second.incarnation;
    for (const auto& [name, user] : users_)
      if (!users.contains(name)) dropped.push_back(name);
    users_.swap(users);
    USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
  }
  ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel);
  // The old map is freed here, outside the lock.
  return dropped;
}

void Users::set_requirepass(std::string_view requirepass) {
  {
    Hold h{lock_};
    auto it = users_.find("default");
    USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
    // Without a default user nothing is created, and this return skips the epoch.
    if (it == users_.end()) return;
    AclUser& u = it->second;
    u.passwords.clear();
    // An empty value leaves no digest and turns nopass on; any other leaves exactly one digest and
    // turns it off.
    u.nopass = requirepass.empty();
    if (!requirepass.empty()) u.passwords.push_back(sha256_hex(requirepass));
  }
  ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Users::Passwords> Users::passwords_of(std::string_view name) const {
  return read_user(name, [](const AclUser* u) -> std::optional<Passwords> {
    if (u == nullptr) return std::nullopt;
    return Passwords{u->nopass, u->passwords};
  });
}

void Users::restore_passwords(std::string_view name, Passwords passwords) {
  {
    Hold h{lock_};
    auto it = users_.find(std::string(name));
    USERS_VERSION.fetch_add(1, std::memory_order_acq_rel);
    if (it == users_.end()) return;
    it->second.nopass = passwords.nopass;
    it->second.passwords = std::move(passwords.digests);
  }
  ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
base::Mutex installed_mu;
std::shared_ptr<Users> installed VELMOR_GUARDED_BY(installed_mu);
}  // namespace

void install_server_users(std::shared_ptr<Users> users) {
  base::MutexLock g(installed_mu);
  installed = std::move(users);
}
std::shared_ptr<Users> server_users() {
  base::MutexLock g(installed_mu);
  // The caller gets its own reference, so a table replaced later lives on while in use.
  return installed;
}

bool default_user_is_open(const Users& users) {
  return users.read_user("default", [](const AclUser* u) { return u != nullptr && u->enabled && u->nopass; });
}

}  // namespace velmor::acl
