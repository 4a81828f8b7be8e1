#pragma once
// `kordo invoke NAME [JSON]`: one command without a window. Runs set-up,
// sends one call through the dispatcher, prints the answer as compact JSON on
// stdout and each event as "NAME JSON" on stderr. Exit 0 for success, 1 for a
// failure, 2 for a usage error.

namespace kordo::app {

// argv[0] is the program, argv[1] "invoke".
int run_invoke(int argc, char** argv);

}  // namespace kordo::app
