// base::text: strict number readers and the small text helpers every layer
// shares (ASCII case folding, UTF-8 checks, Unicode white space).
//
// Concurrency: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// Digits only, non-empty, no wrap-around.
std::optional<uint64_t> read_digits(std::string_view digits);

// Strict decimal numbers: non-empty, one optional leading "+" (and "-" for the
// signed reader), then only digits, within range. Nothing is trimmed.
std::optional<uint64_t> read_unsigned(std::string_view word, uint64_t max);
std::optional<int64_t> read_signed(std::string_view word);

// ASCII-only case folding; other bytes are kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes the code point at `i` and moves `i` past it; an invalid sequence
// reads as U+FFFD and is skipped whole. REQUIRES: i < text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// The text without white space at either end (Unicode White_Space).
std::string_view trim_unicode_space(std::string_view text);
// The words of the text split at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view text);
// The text as a log line may show bytes it did not choose (a peer's, a
// server's reply): backslash, quotes, NUL, tab, CR and LF escaped with a
// backslash, other control characters as \u{hex}, so that it stays one line.
std::string escape_for_log(std::string_view text);

}  // namespace velmor::base
