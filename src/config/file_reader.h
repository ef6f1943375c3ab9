// config file reader: the configuration file applied to the option set.
//
// One directive per line: a name and its values, split by the tokenizer
// (white space separates; double quotes with \n \r \t and \<char> escapes,
// single quotes literal; "#" at a token start begins a comment). Names are
// lower-cased in ASCII, values kept as written. Each line goes through
// `Config::apply_directive` with the command line's given ids, so a value
// given on the command line is kept. A missing file is no error and leaves
// `config_file_read` clear. A refused line is shown in the FATAL text,
// trimmed; a secret setting's line (base::is_secret_setting) only as its
// name and base::HIDDEN, never a word of the value.
//
// Callers: start-up, once, on the main thread before the logger is set up; it
// writes the FATAL line and exits 1 on `fatal`, else writes the warnings at
// WARN. The reader itself writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/value_grammar.h"

namespace velmor::config {

struct FileOutcome {
  // The whole FATAL line ("Bad directive or wrong number of arguments — ...")
  // when the reading must end the start; empty otherwise.
  std::string fatal;
  // "<path>: line N: <warning>" lines, in file order (dropped on fatal).
  std::vector<std::string> warnings;
};

// Reads the file named by `config.configfile` (nothing when it is empty).
FileOutcome read_config_file(Config& config, const GivenIds& given);
// Applies the text of a file already read; sets `config_file_read`.
FileOutcome apply_config_text(Config& config, std::string_view path, std::string_view text,
                              const GivenIds& given);
// The tokens of one line, or "unbalanced quotes" / "a closing quote must be
// followed by a space". `line` holds no line feed.
Parsed<std::vector<std::string>> tokenize_line(std::string_view line);

}  // namespace velmor::config
