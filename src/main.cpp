#include <string_view>

#include "src/app/app_main.hpp"
#include "src/app/invoke.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "invoke") return kordo::app::run_invoke(argc, argv);
    return kordo::app::app_main(argc, argv);
}
