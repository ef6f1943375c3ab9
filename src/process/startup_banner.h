// startup_banner: what the operator sees when the server starts: the banner on
// standard output (a summary of the configuration) and the start line in the
// log.
//
// Callers: process start-up, once, on the main thread, after the logger is
// configured and before the data directory is locked, so that a server that
// then waits for the lock has already shown what it is.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.h"

namespace velmor::process::startup_banner {

// Facts about the host and the process that the option set does not hold.
struct Facts {
  std::string os;       // operating system name (from uname, lower case)
  std::string machine;  // processor architecture (from uname)
  std::size_t cpus = 0;  // CPUs available to the process; 0 when unknown
  std::size_t workers = 0;  // worker threads the runtime will start
};

// The facts of this host and process for `workers` worker threads.
Facts host_facts(std::size_t workers);

// The whole banner: logo, title, the information lines between two empty
// lines (ten in standalone mode, thirteen in cluster mode).
std::string banner_text(const config::Config& options, const Facts& facts);

// "Velmor <version> starting: pid <pid>, default build, config file <file>",
// the file as '<path>' when a configuration file was read, else none.
std::string start_line(const config::Config& options, long pid);

// Prints the banner to standard output and writes the start line at INFO.
void announce(const config::Config& options, std::size_t workers);

}  // namespace velmor::process::startup_banner
