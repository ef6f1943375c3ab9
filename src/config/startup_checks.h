// startup_checks: the combinations of options the server cannot start with.
//
// The value parsers accept each option on its own; these checks look at the
// merged option set (command line, configuration file, defaults alike) once
// the process is in its data directory: options that need a TLS build, texts
// whose vocabulary is only checked here, ranges, and the cluster-mode rules.
// The first failing check decides; remarks that do not stop the start are
// collected in order and written only when every check has passed.
//
// Callers: process start-up, once, on the main thread, before the logger is
// configured (its FATAL and WARN lines are text on standard error); and
// CONFIG REWRITE, on the option set its file will give the next start, so
// that it never answers OK with a file that start would refuse. Pure: no
// option is changed, nothing is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace velmor::config::startup_checks {

struct Outcome {
  // The FATAL text of the first failing check; the start must end with
  // status 1 and `warnings` are to be dropped.
  std::optional<std::string> fatal;
  // The WARN texts, in check order; written only when `fatal` is empty.
  std::vector<std::string> warnings;
};

Outcome check_options(const config::Config& options);

}  // namespace velmor::config::startup_checks
