/*
 * Answers argument-count questions from the command table and builds the refusal for a count that
 * does not fit. The count lookups share one filter, while the container test and the subcommand
 * join search the table directly and so also see rows that filter drops.
 */
#include "command_table/arity.h"

#include <cassert>
#include <cstring>

#include "base/names.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::command_table::arity {

namespace {

constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr char to_lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c + 32) : c; }

// The row whose count the lookups report: HSETEX's belongs to its family.
const CommandRow* counted(std::string_view name) noexcept {
  const CommandRow* row = find(name);
  return row != nullptr && row->arity != 0 && !row->has(flag::OWN_COUNT) ? row : nullptr;
}

}  // namespace

std::optional<int16_t> of(std::string_view name) noexcept {
  if (const CommandRow* row = counted(name)) return row->arity;
  return std::nullopt;
}

bool is_known(std::string_view name) noexcept {
  const CommandRow* row = counted(name);
  // Subcommand rows carry counts too, so a joined name can have an arity and still not be known
  // here.
  return row != nullptr && !row->has(flag::SUBCOMMAND);
}

bool is_container(std::string_view name) noexcept {
  const CommandRow* row = find(name);
  return row != nullptr && row->has(flag::CONTAINER);
}

std::string wrong_number(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = to_lower(c);
  return resp::write::resp_error(resp::errors::wrong_arity(lower));
}

std::optional<std::string> refusal(std::string_view name, std::span<const std::string_view> argv,
                                   int16_t arity) {
  assert(!argv.empty());
  if (!fits(arity, argv.size())) return wrong_number(name);
  // With no argv[1] there is no subcommand to look up.
  if (argv.size() <= 1) return std::nullopt;
  // A subcommand no row names (bytes above 0x7F included, valid UTF-8 or
  // not) passes, as would its replacement-decoded form.
  const CommandRow* s = subcommand_row(name, argv[1]);
  // The container's count passed already, but the subcommand's may be stricter: two arguments fit
  // -2 and fail a row of -3.
  if (s == nullptr || fits(s->arity, argv.size())) return std::nullopt;
  return wrong_number(s->name);
}

const CommandRow* subcommand_row(std::string_view upper_container, std::string_view sub) noexcept {
  // Bounds the copies below to buf: "CLIENT" and "kill" need 6 + 1 + 4 = 11 bytes.
  if (upper_container.size() + 1 + sub.size() > LONGEST_NAME) return nullptr;
  char buf[LONGEST_NAME];
  std::memcpy(buf, upper_container.data(), upper_container.size());
  buf[upper_container.size()] = '|';
  for (std::size_t i = 0; i < sub.size(); ++i) buf[upper_container.size() + 1 + i] = base::ascii_upper(sub[i]);
  return find(std::string_view(buf, upper_container.size() + 1 + sub.size()));
}

}  // namespace velmor::command_table::arity
