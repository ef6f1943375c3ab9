// velmor: the server executable.
#include "loglevel.h"
#include "startup.h"

int main(int argc, char** argv) {
  if (auto error = startup::run(argc, argv)) {
    loglevel::write(loglevel::FATAL, *error);
    return 1;
  }
  return 0;
}
