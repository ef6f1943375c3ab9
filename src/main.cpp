// velmor: the server executable.
#include "base/loglevel.h"
#include "process/startup.h"

int main(int argc, char** argv) {
  if (auto error = velmor::process::startup::run(argc, argv)) {
    velmor::base::loglevel::write(velmor::base::loglevel::FATAL, *error);
    return 1;
  }
  return 0;
}
