// The installed-font list for the front end, kept until a fresh scan is asked for.

#include <mutex>
#include <optional>
#include <vector>

#include "epub-core/src/fontlist.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace {

struct FontCache {
    std::mutex lock;
    std::optional<std::vector<core::SystemFont>> fonts;
};

FontCache& font_cache() {
    static auto* cache = new FontCache;  // lives until the process ends
    return *cache;
}

std::string fonts_json(const std::vector<core::SystemFont>& fonts) {
    core::json::Writer w;
    w.begin_array();
    for (const auto& f : fonts) {
        w.begin_object();
        w.member("family", f.family);
        w.member("file", f.file);
        w.member("path", f.path);
        w.member("format", f.format);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The lock is held only to read or replace the list, never while scanning.
Answer list_system_fonts(bool refresh) {
    auto& cache = font_cache();
    if (!refresh) {
        std::lock_guard g(cache.lock);
        if (cache.fonts) return Answer::success(fonts_json(*cache.fonts));
    }
    auto fonts = core::scan_system_fonts();
    {
        std::lock_guard g(cache.lock);
        cache.fonts = fonts;
    }
    return Answer::success(fonts_json(fonts));
}

const bool registered = [] {
    register_command({"list_system_fonts", Mode::Async, [](const Args& args, AppState&) {
                          KORDO_ARG(refresh, args.opt_boolean("refresh"));
                          return list_system_fonts(refresh->value_or(false));
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
