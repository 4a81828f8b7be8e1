// The one exported entry of kordo-window.so.

#include "platform/src/window_module.hpp"
#include "platform/window/message_box.hpp"
#include "platform/window/window_shell.hpp"

namespace kordo::platform {

namespace {

class GtkWindowModule final : public WindowModule {
public:
    // The qualified name reaches the free function; the bare name would call this method again.
    bool init_display() override { return platform::init_display(); }

    void show_message_box(const std::string& caption, const std::string& text, MessageKind kind,
                          bool top_most) override {
        platform::show_message_box(caption, text, kind, top_most);
    }

    std::unique_ptr<WindowShell> make_shell(ShellConfig config) override {
        return std::make_unique<GtkWindowShell>(std::move(config));
    }
};

}  // namespace

}  // namespace kordo::platform

extern "C" __attribute__((visibility("default"))) kordo::platform::WindowModule* kordo_window_module(int abi) {
    // Built on the first call and kept until the process ends, so the caller must not delete it. A
    // caller built for another interface number gets null instead of a mismatched table of virtual
    // functions.
    static kordo::platform::GtkWindowModule module;
    return abi == kordo::platform::kWindowModuleAbi ? &module : nullptr;
}
