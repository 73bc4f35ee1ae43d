#pragma once

namespace troupe::app {

/// The process entry: starts the runtime, builds the Environment, starts the TLS library, runs
/// the application and returns the process's exit code.
int processEntry(int argc, char** argv, char** envp);

}  // namespace troupe::app
