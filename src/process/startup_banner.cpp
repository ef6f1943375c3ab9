/*
 * Gathers a few facts about the host, combines them with the configuration into one block of text
 * and prints it, then logs a single start line. announce drives it: host_facts fills a Facts,
 * banner_text formats that together with the options, and start_line is built separately for the
 * log. The two formatting functions only build strings from their arguments, so their output can
 * be checked without a real host or process.
 */
#include "process/startup_banner.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "base/loglevel.h"
#include "runtime/workers.h"

namespace velmor::process::startup_banner {

namespace {

constexpr std::string_view LOGO =
    " __     __   _\n"
    " \\ \\   / /__| |_ __ ___   ___  _ __\n"
    "  \\ \\ / / _ \\ | '_ ` _ \\ / _ \\| '__|\n"
    "   \\ V /  __/ | | | | | | (_) | |\n"
    "    \\_/ \\___|_|_| |_| |_|\\___/|_|\n";

// "  * <label padded to 15>: <value>\n": every colon in the same column.
void info_line(std::string& out, std::string_view label, const std::string& value) {
  // A label of 15 characters or more gets no padding and is not cut, so it would push its colon
  // out of the column. "OS" gets 13 spaces, "Node timeout" gets 3.
  out += "  * ";
  out += label;
  for (std::size_t i = label.size(); i < 15; ++i) out.push_back(' ');
  out += ": ";
  out += value;
  out.push_back('\n');
}

}  // namespace

Facts host_facts(std::size_t workers) {
  Facts f;
  utsname u{};
  // A failed uname does not stop start-up; both fields then read "unknown".
  if (uname(&u) == 0) {
    f.os = base::ascii_lower(u.sysname);
    f.machine = u.machine;
  } else {
    f.os = "unknown";
    f.machine = "unknown";
  }
  // An undetermined CPU count becomes 0, which the banner prints as "0 cores detected".
  f.cpus = runtime::cpu_count().value_or(0);
  f.workers = workers;
  return f;
}

std::string banner_text(const config::Config& o, const Facts& facts) {
  // Held as a std::string so that the + with a string literal below concatenates.
  const std::string version = VELMOR_VERSION;
  std::string out(LOGO);
  out += "  Velmor v" + version + "\n";
  out += "\n";
  info_line(out, "Version", version);
  info_line(out, "Mode", o.cluster_enabled ? "cluster" : "standalone");
  info_line(out, "OS", facts.os + " " + facts.machine);
  info_line(out, "CPUs", std::to_string(facts.cpus) + " cores detected");
  info_line(out, "Listening on", o.bind + ":" + std::to_string(o.port));
  if (o.cluster_enabled) {
    // The bus port is derived, not configured: port 7000 is shown with bus port 17000.
    info_line(out, "Cluster bus", o.bind + ":" + std::to_string(o.port + 10000));
    info_line(out, "Node timeout", std::to_string(o.cluster_node_timeout) + "ms");
    info_line(out, "Node ID", "(printed after cluster init)");
  }
  info_line(out, "Worker threads", std::to_string(facts.workers));
  info_line(out, "AOF", o.aof ? "enabled" : "disabled");
  info_line(out, "Persistence",
            o.aof ? "AOF (recovered on start) + VMR snapshot (SAVE / BGSAVE)" : "VMR snapshot (SAVE / BGSAVE)");
  info_line(out, "Databases", std::to_string(o.databases));
  info_line(out, "ACL file", o.aclfile.empty() ? std::string("none") : o.aclfile);
  out += "\n";
  return out;
}

std::string start_line(const config::Config& o, long pid) {
  std::string file = o.config_file_read ? "'" + o.configfile + "'" : std::string("none");
  return std::string("Velmor ") + VELMOR_VERSION + " starting: pid " + std::to_string(pid) +
         ", default build, config file " + file;
}

void announce(const config::Config& options, std::size_t workers) {
  std::string text = banner_text(options, host_facts(workers));
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is usually fully buffered when it is not a terminal, so without the flush the
  // banner could appear long after the log line that follows.
  std::fflush(stdout);
  // The level is checked first so that the line is not built when INFO is off.
  if (base::loglevel::enabled(base::loglevel::INFO)) {
    base::loglevel::write(base::loglevel::INFO, start_line(options, static_cast<long>(getpid())));
  }
}

}  // namespace velmor::process::startup_banner
