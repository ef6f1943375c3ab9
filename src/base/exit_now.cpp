#include "base/exit_now.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace velmor::base {

namespace {

[[noreturn]] void end_an_exit_call() {
  // What the process wrote before the exit still reaches its reader, ahead
  // of the line that says how it ended.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)!::write(STDERR_FILENO, EXIT_CALLED_LINE.data(), EXIT_CALLED_LINE.size());
  _exit(EXIT_CALLED_STATUS);
}

void on_exit_handler() { end_an_exit_call(); }

// Destroyed only when its thread ends: for the main thread, that is `exit`
// or a return from `main`, and it comes before every static destructor.
struct ExitOnMainThread {
  // User-provided, so that the object is built (and its destructor
  // registered) as control passes its declaration.
  ExitOnMainThread() noexcept {}
  ~ExitOnMainThread() { end_an_exit_call(); }
};

}  // namespace

void exit_now(int status) {
  // Lines written through stdio (the banner) must not be lost with the
  // buffers; everything else the process holds, _exit leaves alone.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void arm_exit_guard() {
  // On another thread the guard would fire when that thread ends normally.
  assert(::syscall(SYS_gettid) == ::getpid());
  static thread_local ExitOnMainThread on_main_thread;
  (void)on_main_thread;
  std::atexit(on_exit_handler);
}

}  // namespace velmor::base
