// config value grammar: the small readers every configuration path shares.
//
// Memory sizes, yes/no words, certificate-name lists and strict decimal
// numbers mean the same on the command line, in the configuration file, in
// CONFIG SET and in CONFIG REWRITE, so they are read here and nowhere else.
// Each reader is a pure function of its text: it returns the value or the
// refusal text, and the caller decides how to word or report the refusal.
//
// Also here: `quote` / `refused` / `invalid_value`, the text builders shared
// by the file reader and CONFIG REWRITE (a secret's value never enters a
// refusal). The number and text readers they build on live in base/text.h.
//
// Concurrency: stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace velmor::config {

using base::ascii_iequal;
using base::ascii_lower;
using base::is_unicode_space;
using base::is_valid_utf8;
using base::next_code_point;
using base::read_signed;
using base::read_unsigned;
using base::split_words;
using base::to_utf8_lossy;
using base::trim_unicode_space;

// A value or the text that refuses it.
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;

  static Parsed fail(std::string text) { return Parsed{std::nullopt, std::move(text)}; }
  explicit operator bool() const { return value.has_value(); }
};

// Memory size: decimal digits (one optional leading "+") and an optional unit
// b/k/m/g (powers of ten) or kb/mb/gb (powers of two), letters in any case.
// Refusal: "invalid value '<value>' for '<name>': not a memory size", the value
// as given.
Parsed<uint64_t> parse_memory(std::string_view name, std::string_view value);
// The command line's reader for --maxmemory (the name is fixed).
Parsed<uint64_t> parse_memory_flag(std::string_view value);

// A memory value of CONFIG SET: the memory-size grammar with white space
// around the text ignored.
std::optional<uint64_t> memory_value(std::string_view text);

// yes/1/true and no/0/false in any ASCII case. Refusal: "expected 'yes' or
// 'no', got '<lower-cased value>'".
Parsed<bool> parse_yes_no(std::string_view value);

// The name list of tls-auth-clients-allowed-names: pieces split at commas and
// Unicode white space, trailing dots removed, lower-cased; each a DNS name,
// optionally behind "*.". Refusal names the first offending piece.
Parsed<std::vector<std::string>> allowed_names(std::string_view value);

// The text as CONFIG REWRITE writes a value: bare when it is non-empty, does
// not start with a quote or "#" and holds no backslash or white space; else in
// double quotes with \t \n \r \" and \\ escaped. The file tokenizer reads
// either form back as exactly the original text.
std::string quote(std::string_view text);

// The configuration-file refusal built from a run-time setter's error text
// (the reply without its RESP framing): "invalid value '<value>' for
// '<name>': <text without trailing white space and one leading "ERR ">".
// For a secret setting (base::is_secret_setting) the value is the marker
// base::HIDDEN, unquoted.
std::string refused(std::string_view name, std::string_view value, std::string_view error_text);
// "invalid value '<value>' for '<name>'", with the marker for a secret's value.
std::string invalid_value(std::string_view name, std::string_view value);

}  // namespace velmor::config
