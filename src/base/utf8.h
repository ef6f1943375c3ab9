// utf8: the one UTF-8 decoder. Client bytes are shown as text in many places
// (CLIENT LIST, MONITOR, CONFIG values, key names, error codes), and they must
// all agree on what is valid and where a broken sequence ends.
//
// Valid means well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF. A broken sequence ends after its maximal valid prefix (at least one
// byte), which is what a lossy reading replaces by one U+FFFD.
//
// Concurrency: stateless; call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::base::utf8 {

// One sequence as read at a position.
struct Sequence {
  std::size_t length;    // bytes taken: the whole sequence, or the broken prefix
  bool valid;
  char32_t code_point;   // U+FFFD when not valid
};

// REQUIRES: i < s.size().
Sequence read(std::string_view s, std::size_t i) noexcept;

bool valid(std::string_view s) noexcept;

// Appends the bytes as text, each broken sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 encoding of a code point (REQUIRES: cp <= 0x10FFFF).
void append_code_point(std::string& out, char32_t cp);

}  // namespace velmor::base::utf8
