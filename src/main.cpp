// velmor: the server executable.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-v") {
      std::printf("velmor %s\n", VELMOR_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::printf("Usage: velmor [OPTIONS]\n");
      return 0;
    }
  }
  // Until the network layer exists the process only waits for a signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::fprintf(stderr, "velmor %s started (no listeners yet)\n", VELMOR_VERSION);
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "velmor: signal %d, exiting\n", sig);
  return 0;
}
