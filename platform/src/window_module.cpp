/*
 * Loads the window module once and keeps the result, and holds the text checks that decide which
 * addresses count as our own pages or as web links.
 */
#include "platform/src/window_module.hpp"

#include <dlfcn.h>
#include <mutex>

namespace kordo::platform {

std::expected<WindowModule*, std::string> load_window_module(const std::filesystem::path& dir) {
    static std::once_flag once;
    static std::expected<WindowModule*, std::string> loaded = std::unexpected(std::string());
    // Only the first call's folder matters. A failure is kept as well, so a later call gets the
    // same error without another try.
    std::call_once(once, [&] {
        const std::filesystem::path file = dir / kWindowModuleFile;
        // Kept open for the life of the process: GTK and WebKit cannot be unloaded.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            loaded = std::unexpected(why != nullptr ? std::string(why) : "cannot open " + file.string());
            return;
        }
        using Entry = WindowModule* (*)(int);
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
        // The module is handed the interface number this program was built with; a missing entry
        // function and a null answer end in the same error.
        WindowModule* module = entry != nullptr ? entry(kWindowModuleAbi) : nullptr;
        if (module == nullptr) {
            loaded = std::unexpected(file.string() + " does not belong to this program");
            return;
        }
        loaded = module;
    });
    return loaded;
}

bool is_own_page(std::string_view uri) {
    std::string prefix = std::string(kPageOrigin) + "/";
    return uri == kPageOrigin || uri.starts_with(prefix);
}

bool is_browser_link(std::string_view uri) {
    std::string lower(uri.substr(0, 8));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string shell_refusal(std::string_view command) { return std::string(command) + " not allowed"; }

}  // namespace kordo::platform
