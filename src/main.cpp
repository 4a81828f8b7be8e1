#include <cstdio>
#include <string_view>

#include "src/app/crash_hook.hpp"
#include "src/app/invoke.hpp"

namespace kordo::app {
// The windowed start, provided by the desktop shell. Declared weak so that the
// program also links while the shell is not part of the build.
[[gnu::weak]] int app_main(int argc, char** argv);
}  // namespace kordo::app

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "invoke") return kordo::app::run_invoke(argc, argv);
    if (kordo::app::app_main) return kordo::app::app_main(argc, argv);
    kordo::app::install_crash_hook();
    std::fputs("Kordo书籍制作：窗口界面尚不可用；可用 `kordo invoke NAME [JSON]` 调用命令。\n", stderr);
    return 1;
}
