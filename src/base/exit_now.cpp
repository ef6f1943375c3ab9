#include "base/exit_now.h"

#include <unistd.h>

#include <cstdio>

namespace velmor::base {

void exit_now(int status) {
  // Lines written through stdio (the banner) must not be lost with the
  // buffers; everything else the process holds, _exit leaves alone.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace velmor::base
