/*
 * Routes commands that have no table row and words the error for a command nobody answers. Such a
 * name can only match the one extra route, which the testing guards publish and clear in globals
 * that dispatching reads without a lock.
 */
#include "pipeline/dispatch.h"

#include <algorithm>
#include <cassert>

#include "base/text.h"
#include "resp/write.h"

namespace velmor::pipeline {

namespace detail {
const ExtraRoute* EXTRA_ROUTE = nullptr;

MaybeReply dispatch_unlisted(CommandContext& ctx, std::string_view name) {
  const ExtraRoute* route = EXTRA_ROUTE;
  if (route == nullptr || route->name != name) return std::nullopt;
  const Handle handle = FAMILY_HANDLERS[static_cast<std::size_t>(route->family)];
  return handle != nullptr ? handle(ctx, name) : std::nullopt;
}
}  // namespace detail

namespace {

// Appends the argument's first 128 bytes as text (invalid UTF-8 as U+FFFD,
// CR and LF as blanks), at most `max_chars` characters of it.
void append_clean(std::string& out, std::string_view bytes, std::size_t max_chars) {
  // The byte cut can split a multi-byte character, whose remaining bytes then count as invalid.
  bytes = bytes.substr(0, std::min<std::size_t>(bytes.size(), 128));
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < bytes.size() && chars < max_chars) {
    const std::size_t start = i;
    const char32_t cp = base::next_code_point(bytes, i);
    if (cp == U'\r' || cp == U'\n') {
      out.push_back(' ');
    } else if (cp == 0xFFFD) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, i - start));
    }
    ++chars;
  }
}

}  // namespace

MaybeReply dispatch_command_handlers(CommandContext& ctx, std::string_view name) {
  return dispatch(ctx, command_table::find_command(name), name);
}

std::string unknown_command(Argv argv) {
  std::string args;
  for (std::size_t a = 1; a < argv.size() && args.size() < 128; ++a) {
    // The loop test keeps this at 1 or more. After the argument foo, args holds 6 bytes (quotes
    // and blank included), leaving room for 122 characters.
    const std::size_t room = 128 - args.size();
    args.push_back('\'');
    append_clean(args, argv[a], room);
    args.append("' ");
  }
  std::string text = "ERR unknown command '";
  // SIZE_MAX lifts only the character limit; the 128-byte cut still bounds the name.
  if (!argv.empty()) append_clean(text, argv[0], SIZE_MAX);
  text.append("', with args beginning with: ");
  text.append(args);
  return resp::write::resp_error(text);
}

namespace testing {

// The old handler is saved before the body replaces it, so nested overrides of one family must end
// in reverse order.
FamilyOverride::FamilyOverride(Family family, Handle handle)
    : family_(family), previous_(FAMILY_HANDLERS[static_cast<std::size_t>(family)]) {
  FAMILY_HANDLERS[static_cast<std::size_t>(family)] = handle;
}

FamilyOverride::~FamilyOverride() { FAMILY_HANDLERS[static_cast<std::size_t>(family_)] = previous_; }

ExtraName::ExtraName(std::string_view upper_name, Family family) : route_{upper_name, family} {
  // The route is consulted only for names without a row, and a second one would displace the
  // first.
  assert(detail::EXTRA_ROUTE == nullptr && command_table::find(upper_name) == nullptr);
  detail::EXTRA_ROUTE = &route_;
}

ExtraName::~ExtraName() { detail::EXTRA_ROUTE = nullptr; }

}  // namespace testing

}  // namespace velmor::pipeline
