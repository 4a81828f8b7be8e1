/*
 * Picks one of three entry functions from the arguments and returns its result as the exit code.
 */
#include <string_view>

#include "src/app/app_main.hpp"
#include "src/app/invoke.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "invoke") return kordo::app::run_invoke(argc, argv);
    if (argc == 2 && kordo::app::is_help_option(argv[1])) return kordo::app::run_help(argv[1]);
    return kordo::app::app_main(argc, argv);
}
