/*
 * Compares a name without ASCII case against the secret settings, stopping at the first match.
 */
#include "base/secrets.h"

#include "base/text.h"

namespace velmor::base {

bool is_secret_setting(std::string_view name) noexcept {
  for (std::string_view s : SECRET_SETTINGS) {
    if (ascii_iequal(name, s)) return true;
  }
  return false;
}

}  // namespace velmor::base
