#include "command_table/keyspec.h"

#include <algorithm>

#include "base/names.h"
#include "base/text.h"

namespace velmor::command_table::keyspec {

namespace {

using base::is_word;

// An unsigned 64-bit decimal with an optional leading "+"; nothing for an empty
// text, a lone sign, any other character, or an overflow. Only ASCII digits are
// accepted, so bytes that are not valid UTF-8 are refused with the rest.
std::optional<uint64_t> parse_count(std::string_view s) noexcept { return base::read_unsigned(s, UINT64_MAX); }

// MSETEX numkeys key value [key value …]: keys at 2, 4, … 2n.
Keys mset_with_count(Argv argv) noexcept {
  const std::optional<uint64_t> n = parse_count(argv[1]);
  if (!n || *n == 0 || *n > (argv.size() - 1) / 2) return Keys();
  return Keys::range(2, 2 * static_cast<std::size_t>(*n), 2);
}

// ZUNIONSTORE-style: the destination, then the counted sources.
Keys destination_and_sources(Argv argv) {
  const Keys sources = numkeys(argv, 2, 3);
  if (sources.empty()) return Keys::one(1);
  std::vector<std::size_t> list;
  list.reserve(sources.size() + 1);
  list.push_back(1);
  for (std::size_t p : sources) list.push_back(p);
  return Keys::list(std::move(list));
}

// XREAD / XREADGROUP: the first half of what follows STREAMS (an odd middle
// argument counts as an ID).
Keys stream_reads(std::string_view name, Argv argv) noexcept {
  const std::size_t argc = argv.size();
  std::size_t t = 1;
  if (name == "XREADGROUP" && is_word(argv[1], "GROUP")) {
    t = 4;
    if (argc < 5) return Keys();
  }
  while (t < argc) {
    const std::string_view a = argv[t];
    if (is_word(a, "STREAMS")) {
      const std::size_t h = (argc - t - 1) / 2;
      if (h == 0) return Keys();
      return Keys::range(t + 1, t + h, 1);
    }
    if (is_word(a, "BLOCK") || is_word(a, "COUNT") || is_word(a, "CLAIM") || is_word(a, "MAXSIZE") ||
        is_word(a, "MAXCOUNT"))
      t += 2;
    else
      t += 1;
  }
  return Keys();
}

// SORT key [BY p] [LIMIT o c] [GET p …] [STORE dest]: the key, and the last
// STORE destination.
Keys sort_keys(Argv argv) noexcept {
  const std::size_t argc = argv.size();
  std::optional<std::size_t> dest;
  std::size_t i = 2;
  while (i < argc) {
    const std::string_view a = argv[i];
    if (is_word(a, "BY") || is_word(a, "GET")) {
      i += 2;
    } else if (is_word(a, "LIMIT")) {
      i += 3;
    } else if (is_word(a, "STORE")) {
      if (i + 1 < argc) dest = i + 1;
      i += 2;
    } else {
      i += 1;
    }
  }
  return dest ? Keys::two(1, *dest) : Keys::one(1);
}

// GEORADIUS / GEORADIUSBYMEMBER: the key and every STORE / STOREDIST target.
// Every argument from the options' start is examined, the value after a STORE
// word included.
Keys geo_stores(Argv argv, std::size_t options_start) {
  std::vector<std::size_t> list{1};
  for (std::size_t p = options_start; p + 1 < argv.size(); ++p)
    if (is_word(argv[p], "STORE") || is_word(argv[p], "STOREDIST")) list.push_back(p + 1);
  if (list.size() == 1) return Keys::one(1);
  return Keys::list(std::move(list));
}

// MIGRATE host port key db timeout [options] [KEYS key …]: the key, or with an
// empty key the keys after KEYS.
Keys migrate_keys(Argv argv) noexcept {
  if (argv.size() < 6) return Keys();
  if (!argv[3].empty()) return Keys::one(3);
  const std::optional<std::size_t> i = find_option(argv);
  if (i && *i + 1 < argv.size()) return Keys::range(*i + 1, argv.size() - 1, 1);
  return Keys();
}

}  // namespace

std::size_t Keys::size() const noexcept {
  switch (form_) {
    case Form::None: return 0;
    case Form::One: return 1;
    case Form::Two: return 2;
    case Form::Range: return a_ > b_ ? 0 : (b_ - a_) / step_ + 1;
    case Form::List: return list_.size();
  }
  return 0;
}

std::size_t Keys::operator[](std::size_t i) const noexcept {
  assert(i < size());
  switch (form_) {
    case Form::None: return 0;
    case Form::One: return a_;
    case Form::Two: return i == 0 ? a_ : b_;
    case Form::Range: return a_ + i * step_;
    case Form::List: return list_[i];
  }
  return 0;
}

std::optional<uint8_t> layout_number(std::string_view name) noexcept {
  const CommandRow* row = find_command(name);
  if (row == nullptr || row->keys == 0) return std::nullopt;
  return row->keys;
}

Keys key_positions(const CommandRow* row, Argv argv) noexcept {
  const std::size_t argc = argv.size();
  if (row == nullptr || row->keys == 0 || argc < 2) return Keys();
  const std::string_view name = row->name;
  switch (row->keys) {
    case 1: return Keys::one(1);
    case 2: return argc == 2 ? Keys() : Keys::two(1, 2);
    case 3: return Keys::range(1, argc - 1, 1);
    case 4: return Keys::range(1, argc - 1, 2);
    case 5: return mset_with_count(argv);
    case 6: return Keys::range(1, argc - 1, 3);
    case 7: return argc == 2 ? Keys() : Keys::range(1, argc - 2, 1);
    case 8: return numkeys(argv, 1, 2);
    case 9: return numkeys(argv, 2, 3);
    case 10: return destination_and_sources(argv);
    case 11: return argc == 2 ? Keys() : Keys::range(2, argc - 1, 1);
    case 12: return stream_reads(name, argv);
    case 13: return sort_keys(argv);
    case 14: return geo_stores(argv, name == "GEORADIUS" ? 6 : 5);
    case 15: return migrate_keys(argv);
    case 16: return argc == 2 || is_word(argv[1], "HELP") ? Keys() : Keys::one(2);
    case 17: return argc > 2 && is_word(argv[1], "SET") ? Keys::one(2) : Keys();
    case 18: return argc > 2 && is_word(argv[1], "USAGE") ? Keys::one(2) : Keys();
  }
  return Keys();
}

Keys numkeys(Argv argv, std::size_t c, std::size_t f) noexcept {
  const std::size_t argc = argv.size();
  if (c >= argc) return Keys();
  const std::optional<uint64_t> n = parse_count(argv[c]);
  const std::size_t room = argc < f ? 0 : argc - f;
  if (!n || *n < 1 || *n > room) return Keys();
  return Keys::range(f, f + static_cast<std::size_t>(*n) - 1, 1);
}

std::optional<std::size_t> find_option(Argv argv) noexcept {
  for (std::size_t i = 6; i < argv.size(); ++i)
    if (is_word(argv[i], "KEYS")) return i;
  return std::nullopt;
}

std::vector<std::size_t> layout(std::string_view name, std::size_t n, std::string_view filler) {
  std::vector<std::string_view> argv(std::max<std::size_t>(n, 1), filler);
  argv[0] = name;
  const Keys keys = key_positions(name, argv);
  return std::vector<std::size_t>(keys.begin(), keys.end());
}

}  // namespace velmor::command_table::keyspec
