// config command line: the option set from the process arguments.
//
// Every option of config/options_table.h is a long option (--name VALUE, or
// a flag that is on alone and also takes the configuration file's yes/no
// words: --protected-mode no), plus -h/--help, -V/--version, the hidden option
// --query-buffer-idle-resize-after-ms and the hidden alias --slave-priority.
// A value given is then read as the configuration file's line of that name
// reads it: what the file refuses is refused here with the reader's text
// (unless the start's own checks refuse it anyway), and what it takes is kept
// in the reader's form, so that a value has one rule however it is given.
// Options not given take their defaults. A refusal never shows a word of a
// secret's value (base::is_secret_setting): the value and any word after it
// up to the next option are base::HIDDEN. The parse also records which
// options came from the command line, so that the configuration file does not
// override them (`config::given_on_command_line`).
//
// Callers: start-up (once, on the main thread, before anything else runs) and
// the tests. The command-line parser lives in command_line.cpp only.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

namespace velmor::config {

struct CommandLine {
  Config options;
  GivenIds given;  // ids of the options given on the command line
};

// The process must end: help or version (status 0, text for standard
// output) or a command-line error (status 2, text for standard error).
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args);
std::variant<CommandLine, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace velmor::config
