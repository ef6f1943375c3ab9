// velmor: the server executable.
#include "process/startup.h"

// `run` ends the process itself, refused or stopped: a return from `main`
// would destroy statics under the threads that still run.
int main(int argc, char** argv) { velmor::process::startup::run(argc, argv); }
