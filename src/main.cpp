#include "src/app/app_main.hpp"
#include "src/app/context.hpp"

int main(int argc, char** argv) {
    return kordo::app::app_main(argc, argv, kordo::app::embedded_front_end());
}
