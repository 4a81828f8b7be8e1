#pragma once
// `kordo invoke NAME [JSON]`: one command without a window. Runs set-up,
// sends one call through the dispatcher, prints the answer as compact JSON on
// stdout and each event as "NAME JSON" on stderr. Exit 0 for success, 1 for a
// failure, 2 for a usage error.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/app/setup.hpp"

namespace kordo::app {

// argv[0] is the program, argv[1] "invoke".
int run_invoke(int argc, char** argv);

// True for the options that only ask about the program: "--help", "-h",
// "--version" and "-V".
bool is_help_option(std::string_view arg);

// Answers such an option on standard output and returns the exit status (0).
// Needs no display and touches no data folder.
int run_help(std::string_view option);

// Where one call reads its standard input and writes its answer and events.
struct InvokeStreams {
    std::function<std::string()> read_input;
    std::function<void(std::string_view)> write_out;
    std::function<void(std::string_view)> write_err;
};

// One call as `kordo invoke` makes it, given the words after "invoke" and the
// set-up environment; answers the exit status. The process's own start (the
// crash hook) is not part of it, so tests can run calls in their process.
int invoke_call(std::span<const std::string> args, const SetupEnv& env, const InvokeStreams& io);

}  // namespace kordo::app
