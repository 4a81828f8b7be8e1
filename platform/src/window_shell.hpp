#pragma once
// The desktop window: GTK 3 with a WebKitGTK web view showing the embedded
// front end from the "kordo" URI scheme, and the bridge that carries the
// page's calls to the command handler and the answers and events back.

#include "platform/src/front_end.hpp"
#include "platform/src/image.hpp"
#include "src/app/ipc.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kordo::platform {

// Our pages live at kordo://app/…; this origin is the only one the window shows.
inline constexpr std::string_view kPageScheme = "kordo";
inline constexpr std::string_view kPageOrigin = "kordo://app";

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    const FrontEndBundle* front_end = nullptr;
    std::optional<RgbaImage> icon;  // none: no window icon of our own
};

struct WindowSpec {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 1280;
    int height = 800;
    int min_width = 0;
    int min_height = 0;
    bool decorated = true;
    std::filesystem::path data_dir;  // the web view's profile
};

// Takes every application call; false when the name is not a command.
using CallHandler = std::function<bool(kordo::app::Call)>;

class WindowShell {
public:
    explicit WindowShell(ShellConfig config);
    ~WindowShell();
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    void set_call_handler(CallHandler handler);

    // Creates a window with its web view and loads kordo://app/PAGE.
    std::expected<void, std::string> create_window(const WindowSpec& spec);

    // Delivers an event to the page of every window; callable from any thread.
    void emit(std::string_view event, std::string_view payload_json);

    // Runs the GTK main loop until the last window has closed. `on_ready` runs
    // once inside the loop before anything else (the set-up hook); an error it
    // returns is raised as an unhandled failure.
    void run(const std::function<std::expected<void, std::string>()>& on_ready);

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

// True when `uri` is one of our own pages (scheme "kordo", host "app").
bool is_own_page(std::string_view uri);

// Navigation targets that may go to the desktop's browser.
bool is_browser_link(std::string_view uri);

// The shell command's refusal text.
std::string shell_refusal(std::string_view command);

}  // namespace kordo::platform
