#pragma once
// The desktop window, seen from the program. GTK 3 and WebKitGTK live in a
// module of their own (kordo-window.so beside the executable) that only the
// windowed start opens, so that `kordo invoke` never maps them. The program
// talks to it through the two interfaces below.

#include "platform/src/front_end.hpp"
#include "platform/src/image.hpp"
#include "src/app/ipc.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
    // The web view's profile: its data and its cache; kept in memory only
    // when either is empty.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
};

// Takes every application call; false when the name is not a command.
using CallHandler = std::function<bool(kordo::app::Call)>;

// The window shell: a GTK main loop with WebKitGTK web views showing the
// embedded front end from the "kordo" URI scheme, and the bridge that carries
// the page's calls to the handler and the answers and events back.
class WindowShell {
public:
    virtual ~WindowShell() = default;

    virtual void set_call_handler(CallHandler handler) = 0;

    // Creates a window with its web view and loads kordo://app/PAGE.
    virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;

    // Delivers an event to the page of every window; callable from any thread.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;

    // Runs the GTK main loop until the last window has closed. `on_ready` runs
    // once inside the loop before anything else (the set-up hook); an error it
    // returns is raised as an unhandled failure.
    virtual void run(const std::function<std::expected<void, std::string>()>& on_ready) = 0;
};

enum class MessageKind { info, warning, error };

class WindowModule {
public:
    // Opens the display once; false when there is none. Call on the main thread.
    virtual bool init_display() = 0;

    // Shows a modal box with one OK button and waits until it is dismissed. Does
    // nothing without a display. Safe on any thread: off the main thread while
    // the main loop runs, the box is shown by the main thread and this thread waits.
    virtual void show_message_box(const std::string& caption, const std::string& text, MessageKind kind,
                                  bool top_most) = 0;

    // The one shell of the process; needs the display.
    virtual std::unique_ptr<WindowShell> make_shell(ShellConfig config) = 0;

protected:
    ~WindowModule() = default;
};

inline constexpr const char* kWindowModuleFile = "kordo-window.so";
// The module's one exported function: `WindowModule* kordo_window_module(int abi)`,
// null when `abi` is not the one it was built for.
inline constexpr const char* kWindowModuleEntry = "kordo_window_module";
inline constexpr int kWindowModuleAbi = 1;

// Opens kordo-window.so in `dir` (once per process; later calls answer the same
// module or error).
std::expected<WindowModule*, std::string> load_window_module(const std::filesystem::path& dir);

// True when `uri` is one of our own pages (scheme "kordo", host "app").
bool is_own_page(std::string_view uri);

// Addresses the opener hands to the desktop: web pages only. A mail or phone
// address would start another program the front end never asks for (some
// mail programs attach the files a mailto: address names).
bool is_browser_link(std::string_view uri);

// The shell command's refusal text.
std::string shell_refusal(std::string_view command);

}  // namespace kordo::platform
