// base::sha256: the SHA-256 digest of a byte string as 64 lowercase hex
// digits. Passwords are kept in this form only (the users table, the default
// user's requirepass), never as their clear text.
//
// Concurrency: a pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmor::base {

std::string sha256_hex(std::string_view bytes);

}  // namespace velmor::base
