#include "commands/server/config_backend.h"
#include "clients/registry.h"
#include "stats/stats.h"
#include "process/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "process/async_main.h"
#include "mem/figures.h"
#include "config/config.h"
#include "config/command_line.h"
#include "config/file_reader.h"
#include "config/settings_in_force.h"
#include "base/exit_now.h"
#include "base/text.h"
#include "process/lock_data_dir.h"
#include "base/loglevel.h"
#include "runtime/event_loop.h"
#include "runtime/workers.h"
#include "process/startup_banner.h"
#include "config/startup_checks.h"
#include "persistence/backup/backup.h"
#include "persistence/snapshot/temporaries.h"
#include "process/release_check.h"

namespace velmor::process::startup {

namespace {

// Threads of the blocking pool: file syncs, the final save and other waits
// that cannot be parked; a handful is enough, they are rarely busy together.
constexpr std::size_t BLOCKING_THREADS = 4;

[[noreturn]] void fatal(const std::string& text) {
  base::loglevel::write(base::loglevel::FATAL, text);
  base::exit_now(1);
}

// SIGTERM or SIGINT delivered before the accept loop listens for them (0:
// none). Start-up's own handler only notes the signal.
volatile std::sig_atomic_t EARLY_STOP = 0;

extern "C" void note_early_stop(int signo) { EARLY_STOP = signo; }

bool early_stop_requested() { return EARLY_STOP != 0; }

// From before the data-directory wait until the accept loop installs its own
// handlers, a stop signal is noted instead of killing the process with the
// default action.
void note_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_early_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

[[noreturn]] void stop_before_start() {
  const char* which = EARLY_STOP == SIGINT ? "SIGINT" : "SIGTERM";
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO,
                          std::string(which) + " received while waiting for the data directory — exiting");
  base::exit_now(0);
}

void warn(const std::string& text) {
  if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, text);
}

// Step 5: the data directory. A relative configfile is made absolute first,
// because CONFIG REWRITE later writes to it from inside the data directory;
// so is `dir` itself, which CONFIG REWRITE writes for a start from anywhere.
// Neither resolves links: a directory named through a link that an upgrade
// re-points is the link's new target at the next start. `dir` keeps its
// bytes, so that a path that is not UTF-8 is refused by the rewrite rather
// than written as some other path.
void enter_data_directory(config::Config& o) {
  if (o.dir.empty()) return;
  if (!o.configfile.empty()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(o.configfile, ec);
    if (!ec) o.configfile = base::to_utf8_lossy(absolute.string());
  }
  if (o.dir.find('\0') != std::string::npos) {
    fatal("Can't chdir to '" + base::to_utf8_lossy(o.dir) + "': file name contained an unexpected NUL byte");
  }
  std::error_code ec;
  std::filesystem::path absolute_dir = std::filesystem::absolute(o.dir, ec);
  if (::chdir(o.dir.c_str()) != 0) {
    fatal("Can't chdir to '" + base::to_utf8_lossy(o.dir) + "': " + std::strerror(errno));
  }
  if (!ec) o.dir = absolute_dir.string();
}

// Step 12: level, format and destination; from here on every line follows them.
void configure_logger(const config::Config& o) {
  if (std::optional<uint8_t> level = base::loglevel::log::parse_level(o.loglevel)) {
    base::loglevel::LOG_LEVEL.store(*level, std::memory_order_relaxed);
  }
  base::loglevel::JSON.store(o.log_format == "json", std::memory_order_relaxed);
  if (o.logfile.empty()) {
    base::loglevel::set_log_file(-1);
    return;
  }
  if (std::optional<std::string> error = base::loglevel::open_log_file(o.logfile)) {
    fatal("Can't open the log file '" + o.logfile + "': " + *error +
          ". Check that its directory exists and is writable by this user, or leave logfile unset to log to "
          "standard error");
  }
}

uint64_t unix_seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

}  // namespace

int early_stop_signal() noexcept { return EARLY_STOP; }

void run(int argc, char** argv) {
  // Steps 1 and 2: the command line; the parser's own exit for errors and help.
  auto parsed = config::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<config::CommandLineExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(exit->status);
  }
  // From here on every end goes through base::exit_now, before the threads
  // start as after: an exit() slipping back in ends at status 70 with a line
  // after the FATAL one, which every refused-start test sees in any build.
  base::arm_exit_guard();
  config::CommandLine& command_line = std::get<config::CommandLine>(parsed);
  config::Config& options = command_line.options;

  // Step 3, then 4: the configuration file, the command line winning.
  options.bind_explicit = config::given_on_command_line(command_line.given, "bind");
  options.command_line_ids = command_line.given;
  config::FileOutcome file = config::read_config_file(options, command_line.given);
  if (!file.fatal.empty()) fatal(file.fatal);
  for (const std::string& warning : file.warnings) warn(warning);

  enter_data_directory(options);

  // Step 6: nothing reads the option set before these checks have passed.
  config::startup_checks::Outcome checks = config::startup_checks::check_options(options);
  if (checks.fatal) fatal(*checks.fatal);
  for (const std::string& warning : checks.warnings) warn(warning);

  // Step 8 (step 7, protected mode, is part of the seeding below).
  if (config::given_on_command_line(command_line.given, "appendfsync") &&
      base::ascii_iequal(options.appendfsync, "no")) {
    warn("'--appendfsync no' syncs the append-only file once a second, as 'everysec' does");
  }

  // Step 9.
  const std::size_t workers = runtime::worker_count_for(options.threads, runtime::cpu_count());

  // Step 10: the shared, read-only option set and the settings in force,
  // seeded from it.
  auto shared = std::make_shared<const config::Config>(std::move(options));
  const config::Config& o = *shared;
  config::in_force::Services& services = config::in_force::shared_services();
  commands::server::seed_settings_in_force(o, services);
  services.clients_that_fit = [](uint64_t n) {
    clients::ClientsThatFit fit = clients::clients_that_fit(n);
    config::in_force::ClientsFit out;
    if (fit.error) out.error = fit.error.message();
    out.clients = fit.clients;
    return out;
  };

  // Step 11.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  configure_logger(o);
  process::release_check::wait_for_release_check(o);
  process::startup_banner::announce(o, workers);
  note_stop_signals();
  process::lock_data_dir::Timings lock_timings;
  lock_timings.stop_requested = &early_stop_requested;
  if (!process::lock_data_dir::lock_data_dir(lock_timings)) stop_before_start();
  persistence::snapshot::remove_stale_temporaries(process::lock_data_dir::HELD.load() >= 0);
  if (std::optional<std::string> error = process::lock_data_dir::fit_open_file_limit()) fatal(*error);
  persistence::backup::report_backup_leftovers(o);

  // Step 18.
  stats::LAST_SAVE.store(unix_seconds_now());
  mem::figures::record_startup_used();

  // Step 19: the event loop the workers run, whatever io-model asks for.
  if (base::loglevel::enabled(base::loglevel::INFO)) {
    base::loglevel::write(base::loglevel::INFO, "I/O model      : " + std::string(runtime::event_loop_name()));
  }

  // A peer that closed its end must cost an error on the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Steps 20 to 22.
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>(workers, BLOCKING_THREADS);
  } catch (const std::system_error& e) {
    fatal(std::string("failed to start the worker threads: ") + e.what());
  }
  // The workers and the threads the asynchronous main started (expiry
  // cycles, compaction, the log writer, the bus) run on until the process
  // ends: the runtime is never torn down under them.
  if (std::optional<std::string> refused = run_async_main(*rt, started, shared)) fatal(*refused);
  base::exit_now(0);
}

}  // namespace velmor::process::startup
