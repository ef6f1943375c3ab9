#include "acl/users.h"



namespace velmor::acl {

std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS{0};
std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS{0};

bool may_read_key(const AclUser&, std::string_view) { return true; }

bool holds_all_keys(const AclUser&) { return true; }

void Users::set(std::string name, AclUser user) {
  lock_.lock();
  users_.insert_or_assign(std::move(name), std::move(user));
  lock_.unlock();
}

void Users::remove(std::string_view name) {
  lock_.lock();
  users_.erase(std::string(name));
  lock_.unlock();
}

std::optional<Denial> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view>) {
  for (const std::string& d : user.denied_commands)
    if (d == name) {
      std::string object(name);
      for (char& c : object)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return Denial{Denial::Kind::command, std::move(object)};
    }
  return std::nullopt;
}

void AclLog::record(std::string_view reason, std::string_view object, std::string_view user,
                    std::string client_info) {
  std::lock_guard g(mu_);
  entries_.push_back({std::string(reason), std::string(object), std::string(user), std::move(client_info)});
}

std::vector<AclLog::Entry> AclLog::entries() const {
  std::lock_guard g(mu_);
  return entries_;
}

std::string log_client_info(const clients::ClientRegistryInner&, uint64_t client_id,
                            std::string_view peer_addr) {
  std::string out = "id=";
  out += std::to_string(client_id);
  out += " addr=";
  out += peer_addr;
  return out;
}

}  // namespace velmor::acl
