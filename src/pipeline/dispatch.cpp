#include "commands/server/server.h"
#include "pipeline/dispatch.h"

#include <array>

#include "commands/connection/connection.h"
#include "pipeline/family_standins.h"
#include "commands/bitmap/bitmap.h"
#include "commands/hyperloglog/hyperloglog.h"
#include "commands/strings/strings.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::pipeline {

namespace {

using F = Family;
constexpr std::size_t FAMILIES = static_cast<std::size_t>(F::count_);

// The families' entry points, indexed by Family. Fixed at start; tests may
// swap an entry through testing::FamilyOverride.
constinit Handle TABLE[FAMILIES] = {
    &commands::strings::handle,  &commands::bitmap::handle,  &commands::hyperloglog::handle,
    &commands::generics::handle, &commands::sets::handle,    &commands::lists::handle,
    &commands::hash::handle,     &commands::zset::handle,    &commands::geo::handle,
    &commands::streams::handle,  &commands::pubsub::handle,  &commands::server::handle,
    &commands::memory::handle,   &commands::acl::handle,     &commands::cluster::handle,
    &commands::cluster::handle_migrate, &commands::json::handle, &commands::ts::handle,
    &commands::vector::handle,   &commands::vset::handle,    &commands::array::handle,
    &commands::connection::handle,
};

// A letter chain: up to six families, `len` of them used.
struct Chain {
  std::array<F, 6> f;
  uint8_t len;
};

constexpr Chain chain(std::initializer_list<F> fs) {
  Chain c{};
  c.len = 0;
  for (F x : fs) c.f[c.len++] = x;
  return c;
}

// By letter, 'a' to 'z'.
constexpr std::array<Chain, 26> LETTER = {
    chain({F::strings, F::generics, F::sets, F::server, F::acl, F::array}),  // A
    chain({F::bitmap}),                                                       // B
    chain({F::connection, F::cluster, F::migrate}),                           // C
    chain({F::strings, F::generics, F::sets, F::server}),                     // D
    chain({F::server, F::generics, F::strings}),                              // E
    chain({F::vector}),                                                       // F
    chain({F::strings, F::generics, F::sets, F::server, F::geo}),             // G
    chain({F::hash, F::hyperloglog}),                                         // H
    chain({F::strings, F::generics, F::sets, F::server}),                     // I
    chain({F::json}),                                                         // J
    chain({}),                                                                // K
    chain({F::lists}),                                                        // L
    chain({F::strings, F::generics, F::sets, F::server, F::memory}),          // M
    chain({F::server, F::generics, F::strings}),                              // N
    chain({F::server, F::generics, F::strings}),                              // O
    chain({F::connection, F::generics, F::pubsub}),                           // P
    chain({}),                                                                // Q
    chain({F::server, F::generics, F::strings}),                              // R
    chain({F::strings, F::generics, F::sets, F::server}),                     // S
    chain({F::ts, F::generics, F::server}),                                   // T
    chain({F::pubsub, F::generics}),                                          // U
    chain({F::vset, F::vector}),                                              // V
    chain({F::server, F::generics, F::strings}),                              // W
    chain({F::streams}),                                                      // X
    chain({F::server, F::generics, F::strings}),                              // Y
    chain({F::zset}),                                                         // Z
};

// One step of the full chain: a family, or one of the dispatcher's fronts
// (asked only for its exact name).
struct Step {
  bool front;
  F family;
  std::string_view front_name;
  Handle front_handle;
};

constexpr Step fam(F f) { return {false, f, {}, nullptr}; }
constexpr Step front(std::string_view n, Handle h) { return {true, F::count_, n, h}; }

const std::array<Step, 26> FULL = {
    fam(F::strings),  fam(F::acl),   fam(F::json),       fam(F::lists),  fam(F::sets),
    fam(F::generics), fam(F::server), fam(F::streams),   fam(F::connection), fam(F::vector),
    fam(F::vset),     fam(F::hash),  fam(F::zset),       fam(F::bitmap), fam(F::hyperloglog),
    fam(F::geo),      fam(F::ts),    fam(F::pubsub),
    front("SLOWLOG", &commands::slowlog::handle), front("LATENCY", &commands::latency::handle),
    fam(F::memory),   fam(F::cluster), fam(F::migrate),  fam(F::array),
    front("HOTKEYS", &commands::hotkeys::handle), front("BACKUP", &commands::backup::handle),
};

inline MaybeReply ask(F f, CommandContext& ctx, std::string_view name) {
  return TABLE[static_cast<std::size_t>(f)](ctx, name);
}

// Appends the argument's first 128 bytes as text (invalid UTF-8 as U+FFFD,
// CR and LF as blanks), at most `max_chars` characters of it.
void append_clean(std::string& out, std::string_view bytes, std::size_t max_chars) {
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
  if (!name.empty()) {
    const unsigned char letter = static_cast<unsigned char>(name[0]) | 0x20;
    if (letter >= 'a' && letter <= 'z') {
      const Chain& c = LETTER[letter - 'a'];
      for (uint8_t i = 0; i < c.len; ++i)
        if (MaybeReply r = ask(c.f[i], ctx, name)) return r;
    }
  }
  for (const Step& s : FULL) {
    if (s.front) {
      if (name == s.front_name)
        if (MaybeReply r = s.front_handle(ctx, name)) return r;
      continue;
    }
    if (MaybeReply r = ask(s.family, ctx, name)) return r;
  }
  return std::nullopt;
}

std::string unknown_command(Argv argv) {
  std::string args;
  for (std::size_t a = 1; a < argv.size() && args.size() < 128; ++a) {
    const std::size_t room = 128 - args.size();
    args.push_back('\'');
    append_clean(args, argv[a], room);
    args.append("' ");
  }
  std::string text = "ERR unknown command '";
  if (!argv.empty()) append_clean(text, argv[0], SIZE_MAX);
  text.append("', with args beginning with: ");
  text.append(args);
  return resp::write::resp_error(text);
}

namespace testing {

FamilyOverride::FamilyOverride(Family family, Handle handle)
    : family_(family), previous_(TABLE[static_cast<std::size_t>(family)]) {
  TABLE[static_cast<std::size_t>(family)] = handle;
}

FamilyOverride::~FamilyOverride() { TABLE[static_cast<std::size_t>(family_)] = previous_; }

}  // namespace testing

}  // namespace velmor::pipeline
