#include "src/app/app_main.hpp"

int main(int argc, char** argv) { return kordo::app::app_main(argc, argv); }
