#pragma once
// The GTK 3 and WebKitGTK window shell inside kordo-window.so.

#include "platform/src/window_module.hpp"

#include <memory>

namespace kordo::platform {

class GtkWindowShell final : public WindowShell {
public:
    explicit GtkWindowShell(ShellConfig config);
    ~GtkWindowShell() override;
    GtkWindowShell(const GtkWindowShell&) = delete;
    GtkWindowShell& operator=(const GtkWindowShell&) = delete;

    void set_call_handler(CallHandler handler) override;
    std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    void emit(std::string_view event, std::string_view payload_json) override;
    void run(const std::function<std::expected<void, std::string>()>& on_ready) override;

    // The page's bridge message, as the web view delivers it, for the window
    // with this label; `page_uri` is the main frame's address.
    void handle_bridge_message(std::string_view window_label, std::string_view page_uri,
                               std::string_view message_json);

    const ShellConfig& config() const { return config_; }

    struct Impl;

private:
    ShellConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kordo::platform
