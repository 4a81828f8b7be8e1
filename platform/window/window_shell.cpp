/*
 * Shows the front end in GTK windows with WebKit views and carries calls and answers between page
 * and program. A call goes from the bridge script through script_message and handle_bridge_message
 * to the intake thread, where read_call either posts one of the shell's own functions back to the
 * GTK loop or hands a Call to the handler. Answers and events become scripts that the loop
 * evaluates in the page. Posted work finds shell and window again through g_shell and the label,
 * since either may be gone by then. The handler must be set before run starts the loop.
 */
#include "platform/window/window_shell.hpp"

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "platform/src/opener.hpp"
#include "platform/src/permissions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>
#include <webkit2/webkit2.h>

namespace kordo::platform {

namespace {

using nlohmann::json;

// The bridge script and the message handler must be registered under this same world name, or the
// script does not find the handler.
constexpr const char* kWorld = "kordo-bridge";
// Must match the name that the bridge script reads from messageHandlers; it is also the detail of
// the signal connected in create_window.
constexpr const char* kHandler = "kordo";

// Runs in an isolated script world, in the top frame of our own pages only:
// page scripts cannot reach the message handler themselves and hand their
// calls over by postMessage, which this script checks before passing on.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kordo;
  if (!handler || window.top !== window) return;
  window.addEventListener('message', (e) => {
    if (e.source !== window || e.origin !== 'kordo://app') return;
    const m = e.data;
    if (!m || m.kordoCall !== 1 || typeof m.id !== 'number' || typeof m.cmd !== 'string') return;
    const msg = { id: m.id, cmd: m.cmd };
    if (typeof m.payload === 'string') msg.payload = m.payload;
    if (typeof m.bytes === 'string') msg.bytes = m.bytes;
    handler.postMessage(JSON.stringify(msg));
  });
})();)JS";

// Makes a quoted literal that can stand in a script as it is: {"a":1} becomes "{\"a\":1}", so the
// page receives a string and not an object. Invalid UTF-8 is replaced, where the default handler
// would throw.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The entry outlives its window: on destroy both pointers become null and the entry stays in the
// list, so signal handlers may keep its address.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Posted functions look the shell up here when they run and do nothing once the destructor has
// cleared it.
GtkWindowShell* g_shell = nullptr;  // the one shell of the process, on the GTK thread

// WebDriver may drive the window only when the tests ask for it with
// KORDO_AUTOMATION=1; a normal start never lets automation in.
bool automation_requested() {
    const char* v = g_getenv("KORDO_AUTOMATION");
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

struct GtkWindowShell::Impl {
    GtkWindowShell* owner;
    CallHandler handler;
    // Held by pointer, so that a Window keeps its address when the vector grows; signal handlers
    // are given that address.
    std::vector<std::unique_ptr<Window>> windows;
    // Windows with the same profile folder share one context. The empty key stands for the profile
    // that is not kept on disk.
    std::map<std::string, WebKitWebContext*> contexts;  // by profile folder
    GdkPixbuf* icon = nullptr;

    Window* find(std::string_view label) {
        for (auto& w : windows) {
            if (w->label == label) return w.get();
        }
        return nullptr;
    }

    // Must run on the GTK thread. A script for an unknown label or a closed window is dropped
    // without a word, and nobody waits for the script's result.
    void run_script(std::string_view label, const std::string& script) {
        Window* w = find(label);
        if (w == nullptr || w->view == nullptr) return;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // The leading test makes the script do nothing in a page that has not set up its side. The id
    // goes out as a double, so 7 is written as 7.0, which the page reads as the same number.
    static std::string answer_script(double id, bool ok, std::string_view json_text) {
        return "window.__KORDO_IPC__&&window.__KORDO_IPC__.answer(" + json(id).dump() + "," + (ok ? "true" : "false") +
               "," + json_string(json_text) + ")";
    }

    // A long answer (a whole book's clean-up report runs to megabytes) goes to
    // the page in pieces, each its own script, and the last piece as the
    // answer: one script holding all of it would hold the page's event loop
    // for as long as it takes to read, half a second and more for a novel.
    // Pieces end between two characters.
    static std::vector<std::string> answer_scripts(double id, bool ok, std::string_view json_text) {
        // For 600000 bytes of ASCII there are two parts of 262144 bytes and an answer with the
        // last 75712. A text of exactly 262144 bytes or fewer is a single answer.
        std::vector<std::string> out;
        const std::string part = "window.__KORDO_IPC__&&window.__KORDO_IPC__.part(" + json(id).dump() + ",";
        while (json_text.size() > ANSWER_PIECE) {
            // The cut moves back while the byte after it is a UTF-8 continuation byte. If a
            // three-byte character starts at 262143, the cut moves from 262144 to 262143 and the
            // character goes whole into the next piece. The limit of four steps keeps the loop
            // short on text that is not valid UTF-8.
            std::size_t end = ANSWER_PIECE;
            while (end > ANSWER_PIECE - 4 && (static_cast<unsigned char>(json_text[end]) & 0xC0) == 0x80) --end;
            out.push_back(part + json_string(json_text.substr(0, end)) + ")");
            json_text.remove_prefix(end);
        }
        // Sent even when no part came before it: the answer call is what ends the exchange and
        // carries the ok flag.
        out.push_back(answer_script(id, ok, json_text));
        return out;
    }
    static constexpr std::size_t ANSWER_PIECE = 256 * 1024;

    // Evaluates at once and in one script, so it is for the GTK thread; other threads go through
    // answer_later.
    void answer(const std::string& label, double id, bool ok, const std::string& json_text) {
        run_script(label, answer_script(id, ok, json_text));
    }

    void shell_command(Window& w, double id, const std::string& cmd, const json& args);

    // On the intake thread: reads one call of our own page in the window `label`.
    static void read_call(const std::string& label, const std::string& message_json);
    // Answers a call from any thread; the page gets it through the event loop.
    static void answer_later(const std::string& label, double id, bool ok, const std::string& json_text);
};

namespace {

// Nanoseconds this thread has waited for a processor while runnable (Linux
// schedstat); 0 where the kernel does not say.
std::uint64_t runqueue_wait_ns() {
    // "thread-self" means the calling thread, so both readings of one stretch must be taken on the
    // same thread.
    FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) return 0;
    unsigned long long run = 0, wait = 0;
    const int n = std::fscanf(f, "%llu %llu", &run, &wait);
    std::fclose(f);
    // The second number is the waiting time; it counts only if both numbers could be read.
    return n == 2 ? wait : 0;
}

// Times one stretch of work on the event loop: a call handed on (or one of
// the shell's own functions run), or an answer or event handed to the page.
// Command bodies, and the reading of their calls, never run there. With automation on (the
// tests), each new longest stretch of a kind is logged, as the time the loop
// was held: the wall time less the time the thread only waited for a
// processor, so that a busy machine does not count against it while a wait
// for a lock does.
class LoopWatch {
public:
    // The values index longest_ and NAMES, so the three must keep the same order.
    enum Kind { call, delivery };
    explicit LoopWatch(Kind kind) : kind_(kind), watching_(automation_requested()) {
        // Without automation neither the clock nor the kernel's file is read, here or in the
        // destructor.
        if (!watching_) return;
        start_ = std::chrono::steady_clock::now();
        waited_ = runqueue_wait_ns();
    }
    // The text appears in brackets in the log line; a watch that is not named leaves them empty.
    void name(std::string detail) { detail_ = std::move(detail); }
    ~LoopWatch() {
        if (!watching_) return;
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        const double queued = static_cast<double>(runqueue_wait_ns() - waited_) / 1e6;
        // With 12 ms on the clock and 5000000 ns more waiting, 12 - 5 = 7 ms were held. The two
        // figures come from different sources, so the difference can fall a little below zero and
        // is stopped there.
        const double held = std::max(0.0, wall - queued);
        double& longest = longest_[kind_];
        // Only a new maximum of its own kind is logged, so the last line of a kind gives its
        // longest stretch.
        if (held <= longest) return;
        longest = held;
        static constexpr const char* NAMES[] = {"call", "delivery"};
        std::fprintf(stderr, "kordo-loop: longest %s %.1f ms (%s) wall %.1f ms\n", NAMES[kind_], held, detail_.c_str(),
                     wall);
        std::fflush(stderr);
    }

private:
    static inline double longest_[2] = {0, 0};  // the GTK thread's alone
    Kind kind_;
    bool watching_;
    std::string detail_;
    std::chrono::steady_clock::time_point start_{};
    std::uint64_t waited_ = 0;
};

// Marshals a function onto the GTK thread.
void on_gtk_thread(std::function<void()> fn) {
    // GLib hands over a single pointer, so the function is moved to the heap; the destroy callback
    // deletes it after the run. Called on a thread that already owns the main context, GLib runs
    // it before returning; otherwise it is queued. The one shared priority keeps functions queued
    // by a thread in their order.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // Whatever is posted counts as a delivery, including the shell functions, which
            // read_call also times as calls.
            LoopWatch watch(LoopWatch::delivery);
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Serves one request of the page scheme from the embedded bundle. Each path through it finishes
// the request exactly once, with an error or with a response.
void uri_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* shell = static_cast<GtkWindowShell*>(user_data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The scheme alone does not settle it: an address with another host than "app" also arrives
    // here and is refused.
    if (!is_own_page(uri != nullptr ? uri : "")) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown origin");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // Null comes back for a path that cannot be unescaped; it is then treated as "/", the start
    // page.
    gchar* path = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
    // The front end is not null here, because create_window refuses to register the scheme without
    // one.
    auto served = serve_front_end(*shell->config().front_end, path != nullptr ? path : "/",
                                  shell->config().content_security_policy);
    g_free(path);
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The body moves to the heap so that GBytes can use it without a copy. WebKit reads the stream
    // after this function has returned, and the last release of the bytes deletes the string.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // A script or an image has an empty policy and gets no such header; pages have one.
    if (!served->content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream hold references of their own by now, so the local ones are given
    // up.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Blank documents (frames of our own pages) hold nothing and reach no bridge.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Anything else stays where it is, clicked or not: a link in a book's
    // text (whoever wrote the library) is not handed to the desktop. The
    // front end's own links go through the opener's call, which checks them.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
    auto* w = static_cast<Window*>(user_data);
    // The view pointer is null once the window has been destroyed; a message that arrives after
    // that is dropped.
    if (g_shell == nullptr || w->view == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge script sends JSON text, so a value of another type is not from it.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    // The address is asked of the view and not taken from the message, so the sender has no say in
    // it.
    const char* uri = webkit_web_view_get_uri(w->view);
    g_shell->handle_bridge_message(w->label, uri != nullptr ? uri : "", text != nullptr ? text : "");
    // The text can be freed at once, because handle_bridge_message copies it for the intake
    // thread.
    g_free(text);
}

// Expects an object, which the caller has checked. The new filter's floating reference is taken
// over by the chooser it is added to.
GtkFileFilter* make_filter(const json& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
            if (!ext.is_string()) continue;
            std::string e = ext.get<std::string>();
            // Handled apart because the general path below would turn it into "*.?", which matches
            // just files with a one-character extension.
            if (e == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Case-insensitive pattern, e.g. "*.[tT][xX][tT]".
            std::string pattern = "*.";
            for (char c : e) {
                // Letters become a pair in brackets and digits stay as they are: "mp3" gives
                // "*.[mM][pP]3".
                if (g_ascii_isalpha(c)) {
                    pattern += '[';
                    pattern += g_ascii_tolower(c);
                    pattern += g_ascii_toupper(c);
                    pattern += ']';
                } else if (c == '[' || c == ']' || c == '*' || c == '?') {
                    // These characters have a meaning in patterns. A "?" matches any one
                    // character, so the one meant is still found.
                    pattern += '?';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
    }
    return filter;
}

// Without the system's frame the window keeps a thin border of its own that
// resizes it, so that the page need not draw one.
constexpr int kResizeBorder = 4;

// Corners reach 4 * 4 = 16 pixels along each side, which makes them easier to hit than the 4-pixel
// border itself. In a window of 800 by 600, (2, 10) is the north-west corner, (2, 300) the west
// edge and (10, 300) is inside and gives nothing.
std::optional<GdkWindowEdge> edge_at(GtkWidget* window, double x, double y) {
    int w = gtk_widget_get_allocated_width(window);
    int h = gtk_widget_get_allocated_height(window);
    const int corner = kResizeBorder * 4;
    bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    bool near_left = x < corner, near_right = x >= w - corner;
    bool near_top = y < corner, near_bottom = y >= h - corner;
    // Corners come first, since a point in a corner also lies on a plain edge and would otherwise
    // resize in one direction only.
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

const char* cursor_for(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        // Stands for the east edge, the one value not listed above.
        default: return "e-resize";
    }
}

void add_resize_border(GtkWidget* window) {
    // The border keeps the web view off the outer 4 pixels; otherwise the view would cover them
    // and take the pointer events itself.
    gtk_container_set_border_width(GTK_CONTAINER(window), kResizeBorder);
    // GDK delivers just the kinds of event a widget has asked for, and both handlers below depend
    // on these two.
    gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "motion-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer) -> gboolean {
                         GdkWindow* gdk = gtk_widget_get_window(w);
                         if (gdk == nullptr || gtk_window_is_maximized(GTK_WINDOW(w))) return FALSE;
                         auto edge = edge_at(w, e->x, e->y);
                         GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_for(*edge))
                                                  : nullptr;
                         // A null cursor brings back the inherited one when the pointer leaves the
                         // border or the named cursor does not exist.
                         gdk_window_set_cursor(gdk, cursor);
                         // The GDK window keeps a reference of its own.
                         if (cursor != nullptr) g_object_unref(cursor);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer) -> gboolean {
                         // Further clicks of a double click come with their own event types; only
                         // a plain press of the first button starts a resize, and a maximized
                         // window has no edge to pull.
                         if (e->button != 1 || e->type != GDK_BUTTON_PRESS || gtk_window_is_maximized(GTK_WINDOW(w))) {
                             return FALSE;
                         }
                         auto edge = edge_at(w, e->x, e->y);
                         if (!edge) return FALSE;
                         // The window manager takes over the drag from here. It needs the position
                         // on the screen, hence the root coordinates and not those within the
                         // window.
                         gtk_window_begin_resize_drag(GTK_WINDOW(w), *edge, static_cast<gint>(e->button),
                                                      static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
                         return TRUE;
                     }),
                     nullptr);
}

// What the dialog's response handler needs to answer the call. It holds the label and not the
// Window, because the page's call has long returned when the user chooses and the window may have
// closed.
struct DialogCall {
    std::string label;
    double id;
    bool multiple;
};

}  // namespace

GtkWindowShell::GtkWindowShell(ShellConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    // Checked before g_shell is set, so a refused second shell leaves the first in place; its
    // destructor does not run, since the constructor threw.
    if (g_shell != nullptr) throw std::logic_error("only one window shell per process");
    g_shell = this;
    // The pixel data must be exactly four bytes per pixel, for example 16384 bytes for 64 by 64;
    // an icon that does not fit is left out and the window gets none.
    if (config_.icon && config_.icon->width > 0 &&
        config_.icon->pixels.size() == static_cast<size_t>(config_.icon->width) * config_.icon->height * 4) {
        const RgbaImage& img = *config_.icon;
        // The bytes are copied, and the pixbuf keeps its own reference to the copy, so the local
        // one can be released below.
        GBytes* pixels = g_bytes_new(img.pixels.data(), img.pixels.size());
        impl_->icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                                img.width * 4);
        g_bytes_unref(pixels);
    }
}

GtkWindowShell::~GtkWindowShell() {
    if (impl_->icon != nullptr) g_object_unref(impl_->icon);
    // From here on functions that are still queued on the loop find no shell and return.
    g_shell = nullptr;
}

// The intake thread reads the handler without a lock, so it must not be replaced while calls are
// coming in.
void GtkWindowShell::set_call_handler(CallHandler handler) { impl_->handler = std::move(handler); }

// Builds from the inside out: context, bridge, view, window, and the page last, when the handlers
// that serve and watch it are connected. Must run on the GTK thread. An error comes back as text
// before any window exists.
std::expected<void, std::string> GtkWindowShell::create_window(const WindowSpec& spec) {
    if (config_.front_end == nullptr) return std::unexpected(std::string("no front end to show"));
    if (impl_->find(spec.label) != nullptr) {
        return std::unexpected("a window with the label `" + spec.label + "` already exists");
    }
    // A lasting profile needs both folders; if one is missing the profile is ephemeral and WebKit
    // writes nothing to disk. Windows without a lasting profile then share the context under the
    // empty key.
    const bool kept = !spec.data_dir.empty() && !spec.cache_dir.empty();
    const std::string profile = kept ? spec.data_dir.string() : std::string();
    WebKitWebContext* context = nullptr;
    // A context is set up once and reused, so the scheme is registered a single time in each.
    if (auto it = impl_->contexts.find(profile); it != impl_->contexts.end()) {
        context = it->second;
    } else {
        const std::string cache = spec.cache_dir.string();
        WebKitWebsiteDataManager* data =
            !kept ? webkit_website_data_manager_new_ephemeral()
                            : webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                                              "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        // The context holds its own reference to the data manager.
        g_object_unref(data);
        std::string scheme(kPageScheme);
        // Has to precede the first load, which would otherwise meet an unknown scheme. The shell
        // is passed without a destroy function, as the context does not own it.
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), uri_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Makes the pages count as a secure context, as https pages do, which some web features
        // require.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        // A WebDriver session drives the main window's own view, page and
        // bridge as they are: the session is handed that view.
        if (automation_requested() && impl_->contexts.empty()) {
            // WebKit allows automation in one context at a time, so just the first one made gets
            // it.
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                                 g_signal_connect(session, "create-web-view",
                                                  G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                                      Window* w = g_shell != nullptr ? g_shell->impl_->find("main") : nullptr;
                                                      return w != nullptr ? w->view : nullptr;
                                                  }),
                                                  nullptr);
                             }),
                             nullptr);
        }
        impl_->contexts.emplace(profile, context);
    }

    // On the heap from the start: the signals connected below keep this address, which stays the
    // same when the pointer moves into the list.
    auto win = std::make_unique<Window>();
    win->label = spec.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(kPageOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    // Injected at document start, so the script listens before the page's own scripts can post a
    // call.
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // Without the handler the page could not reach the program at all, so no window is made. The
    // context stays registered for a later attempt.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld)) {
        g_object_unref(content);
        return std::unexpected(std::string("the bridge could not be registered"));
    }
    std::string signal = std::string("script-message-received::") + kHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(script_message), win.get());

    // These properties can be set only while the view is being constructed, hence the generic
    // constructor. The automation property must agree with the context, or a WebDriver session
    // could not use the view.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation",
                                              webkit_web_context_is_automation_allowed(context), nullptr));
    g_object_unref(content);
    win->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // A crashed page process leaves a blank window: start the page again, and
    // say in the log why it ended.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                         // An end asked for by the program itself is no crash and must not bring
                         // the page back.
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                         g_printerr("kordo: 窗口的页面进程已结束（%s），重新载入页面\n",
                                    reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃");
                         webkit_web_view_reload(v);
                     }),
                     nullptr);

    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The variable's presence is enough, whatever its value.
    if (g_getenv("KORDO_WEB_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    // One of the two limits is enough to set the hint; without either, the window keeps GTK's own
    // minimum.
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated ? TRUE : FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (impl_->icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), impl_->icon);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (!spec.decorated) add_resize_border(window);

    // Taken before the pointer moves into the list, after which win is empty.
    Window* raw = win.get();
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         // Cleared before the count below, so that this window is no longer seen
                         // as open and later scripts for it are dropped.
                         w->view = nullptr;
                         w->window = nullptr;
                         if (g_shell == nullptr) return;
                         auto& list = g_shell->impl_->windows;
                         bool any = std::any_of(list.begin(), list.end(), [](const auto& x) { return x->window != nullptr; });
                         // The loop ends with the last open window; with one of two closed, the
                         // other still has its pointer and the loop goes on.
                         if (!any) gtk_main_quit();
                     }),
                     raw);
    impl_->windows.push_back(std::move(win));

    std::string page = spec.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    std::string uri = std::string(kPageOrigin) + "/" + page;
    // Loaded after the window is in the list, so that the page's first calls already find it by
    // label.
    webkit_web_view_load_uri(raw->view, uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return {};
}

// Builds the script on the caller's thread and leaves the window list to the GTK thread. The
// payload reaches the page as a string of JSON. Windows that are closed by the time the script
// runs are skipped.
void GtkWindowShell::emit(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__KORDO_IPC__&&window.__KORDO_IPC__.event(" + json_string(event) + "," +
                         json_string(payload_json) + ")";
    on_gtk_thread([script = std::move(script)] {
        if (g_shell == nullptr) return;
        for (auto& w : g_shell->impl_->windows) {
            if (w->view != nullptr) g_shell->impl_->run_script(w->label, script);
        }
    });
}

void GtkWindowShell::run(const std::function<std::expected<void, std::string>()>& on_ready) {
    struct Ready {
        const std::function<std::expected<void, std::string>()>* hook;
    } ready{&on_ready};
    // High priority puts the hook ahead of ordinary events once the loop starts. The pointer to a
    // local variable holds, because gtk_main below does not return while the loop runs.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Ready*>(data);
            // An empty function is allowed and simply skipped.
            if (*r->hook) {
                auto result = (*r->hook)();
                if (!result) {
                    throw std::runtime_error("Failed to setup app: error encountered during setup hook: " +
                                             result.error());
                }
            }
            return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    gtk_main();
}

namespace {

// Calls from the page are read (parsed, checked, decoded) and handed to the
// dispatcher on one thread of their own, in the order they came: the event
// loop only passes the message on, whatever its size. The shell's own
// functions go back to the loop, which owns the windows.
core::ThreadPool& intake() {
    static auto* in = new core::ThreadPool(1, 1);  // its thread runs until the process ends
    return *in;
}

}  // namespace

void GtkWindowShell::Impl::answer_later(const std::string& label, double id, bool ok, const std::string& json_text) {
    // Each piece in a turn of its own, so that the page's other work goes on between them.
    for (auto& script : answer_scripts(id, ok, json_text)) {
        // The label is copied and the window looked up when the piece runs; if the window closes
        // in between, the remaining pieces are dropped.
        on_gtk_thread([label, script = std::move(script)] {
            if (g_shell != nullptr) g_shell->impl_->run_script(label, script);
        });
    }
}

void GtkWindowShell::handle_bridge_message(std::string_view window_label, std::string_view page_uri,
                                        std::string_view message_json) {
    LoopWatch watch(LoopWatch::call);
    Window* w = impl_->find(window_label);
    // An unknown window or a foreign page gets no answer, not even a refusal.
    if (w == nullptr) return;
    // The message handler lives in a world only our own top-frame pages get;
    // the page address is checked once more before anything runs.
    if (!is_own_page(page_uri)) return;
    // Both views point at memory the caller frees after this returns, so the thread gets copies.
    intake().spawn([label = std::string(window_label), message = std::string(message_json)] {
        GtkWindowShell::Impl::read_call(label, message);
    });
}

// Runs on the intake thread and touches no window. A message without a usable id or command is
// dropped, as there is nothing to answer to; later failures are answered with ok false.
void GtkWindowShell::Impl::read_call(const std::string& label, const std::string& message_json) {
    // A value nested past the bound would overflow the stack when copied.
    if (!core::json::depth_within(message_json)) return;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends at
    // the next check.
    json msg = json::parse(message_json, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number() || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
        return;
    }
    // Numbers from the page are doubles, and the id goes back as one, so it compares equal there.
    const double id = msg["id"].get<double>();
    const std::string cmd = msg["cmd"].get<std::string>();

    if (cmd.starts_with("plugin:")) {
        // The page address was checked in handle_bridge_message before the message came here,
        // hence the fixed true; the label decides whether this window may make the call.
        if (!shell_command_allowed(cmd, label, true)) {
            answer_later(label, id, false, json_string(shell_refusal(cmd)));
            return;
        }
        // The arguments are JSON text inside the JSON message and need a second parse. A payload
        // that is missing, not a string, nested too deeply or malformed leaves an empty object.
        json args = json::object();
        if (msg.contains("payload") && msg["payload"].is_string() &&
            core::json::depth_within(msg["payload"].get_ref<const std::string&>())) {
            args = json::parse(msg["payload"].get<std::string>(), nullptr, false);
            if (args.is_discarded()) args = json::object();
        }
        // The function goes back to the GTK thread with copies of its data; the window may have
        // closed on the way, so it is looked up there.
        on_gtk_thread([label, id, cmd, args = std::move(args)] {
            LoopWatch watch(LoopWatch::call);
            watch.name(cmd);
            if (g_shell == nullptr) return;
            if (Window* w = g_shell->impl_->find(label)) g_shell->impl_->shell_command(*w, id, cmd, args);
        });
        return;
    }

    kordo::app::Call call;
    call.command = cmd;
    // Bytes win when a message carries both fields. They come as base64, and text that does not
    // decode is refused before the handler sees the call.
    if (msg.contains("bytes") && msg["bytes"].is_string()) {
        auto bytes = core::base64_decode(msg["bytes"].get_ref<const std::string&>());
        if (!bytes) {
            answer_later(label, id, false, json_string("invalid bytes payload for command `" + cmd + "`"));
            return;
        }
        call.payload.is_bytes = true;
        call.payload.bytes.assign(bytes->begin(), bytes->end());
    } else if (msg.contains("payload") && msg["payload"].is_string()) {
        // Passed on as text without being parsed here.
        call.payload.json = msg["payload"].get<std::string>();
    }
    // The respond function is copied below, and the copies must share one flag; a plain bool would
    // be copied with each of them.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    call.respond = [label, id, answered](bool ok, std::string result) {
        // The first answer wins. Exchange reads and sets in one step, so two threads answering at
        // once cannot both get through.
        if (answered->exchange(true)) return;
        // The answer's script is made on the command's thread: a large answer
        // costs the event loop only its hand-over to the page.
        answer_later(label, id, ok, result);
    };
    // Copied before the call is moved into the handler, since it is still needed if the handler
    // declines.
    auto respond = call.respond;
    // The handler is set before the loop starts and stays for the shell's life.
    const bool handled = g_shell != nullptr && g_shell->impl_->handler && g_shell->impl_->handler(std::move(call));
    // If the handler has answered and then returns false, the shared flag stops this second
    // answer.
    if (!handled) respond(false, json_string("Command " + cmd + " not found"));
}

// Runs on the GTK thread. Each branch answers once, the dialogs later from their response handler;
// a window that has closed is not answered.
void GtkWindowShell::Impl::shell_command(Window& w, double id, const std::string& cmd, const json& args) {
    auto ok = [&](const json& v) { answer(w.label, id, true, v.dump(-1, ' ', false, json::error_handler_t::replace)); };
    auto fail = [&](const std::string& text) { answer(w.label, id, false, json_string(text)); };
    GtkWindow* gw = w.window != nullptr ? GTK_WINDOW(w.window) : nullptr;
    if (gw == nullptr) return;
    // Turns "plugin:window|close" into "window|close".
    const std::string name = cmd.substr(std::string_view("plugin:").size());

    // Only what the front end calls; the grants refuse the rest before here.
    if (name == "event|listen") return ok(nullptr);

    if (name == "window|close") {
        // Answered before closing, because a destroyed view can no longer run the answer's script.
        ok(nullptr);
        gtk_window_close(gw);
        return;
    }
    // The comma runs the GTK call first and then returns the void result of ok.
    if (name == "window|minimize") return gtk_window_iconify(gw), ok(nullptr);
    if (name == "window|toggle_maximize") {
        if (gtk_window_is_maximized(gw)) {
            gtk_window_unmaximize(gw);
        } else {
            gtk_window_maximize(gw);
        }
        return ok(nullptr);
    }
    if (name == "window|set_title") {
        // The key is tested first because operator[] on a const json object requires it to exist.
        if (!args.contains("value") || !args["value"].is_string()) {
            return fail("invalid args `value` for command `set_title`: expected a string");
        }
        gtk_window_set_title(gw, args["value"].get<std::string>().c_str());
        return ok(nullptr);
    }
    // The comparison makes a bool, so the page gets true or false and not GTK's integer.
    if (name == "window|is_maximized") return ok(gtk_window_is_maximized(gw) != FALSE);
    if (name == "window|start_dragging") {
        // The press happened inside the page and no GTK event is at hand, so the pointer's place
        // on the screen is asked for and the first button is assumed.
        GdkDisplay* display = gtk_widget_get_display(w.window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        return ok(nullptr);
    }

    if (name == "opener|open_url") {
        std::string url = args.value("url", std::string());
        // A missing address is an empty string here and takes the same check. Links such as
        // mailto: and file: are refused before the desktop sees them.
        if (!is_browser_link(url)) return fail("not allowed to open url " + url);
        auto r = open_with_desktop(url);
        return r ? ok(nullptr) : fail(r.error());
    }

    if (name == "dialog|open" || name == "dialog|save") {
        // The settings may come nested under "options" or as the arguments themselves.
        const json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
        const bool save = name == "dialog|save";
        const bool directory = opts.value("directory", false);
        const bool multiple = opts.value("multiple", false);
        // Saving takes precedence, so a "directory" flag has no effect on a save dialog.
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = opts.value("title", std::string(save ? "保存" : "打开"));
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), gw, action, save ? "保存" : "打开", "取消");
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        // Several files can be chosen for opening only; the flag kept for the answer follows the
        // same rule.
        gtk_file_chooser_set_select_multiple(fc, (multiple && !save) ? TRUE : FALSE);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (opts.contains("filters") && opts["filters"].is_array()) {
            for (const auto& f : opts["filters"]) {
                if (f.is_object()) gtk_file_chooser_add_filter(fc, make_filter(f));
            }
        }
        if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
            std::filesystem::path p = opts["defaultPath"].get<std::string>();
            std::error_code ec;
            // The overloads with an error code report an unreadable or missing path as false and
            // do not throw.
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(fc, p.c_str());
            } else {
                // When saving, "/books/a.txt" opens the folder "/books" with "a.txt" as the
                // suggested name. When opening, only the folder is used, and just if it exists.
                if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
                    gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
                }
                if (save && p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
            }
        }
        // Lives on the heap until the response arrives, where a unique_ptr takes it over and frees
        // it.
        auto* call = new DialogCall{w.label, id, multiple && !save};
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                             // Stays null when the user cancels, which the page receives as a
                             // successful answer without a path.
                             json result = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 json list = json::array();
                                 for (GSList* it = files; it != nullptr; it = it->next) {
                                     list.push_back(std::string(static_cast<char*>(it->data)));
                                 }
                                 g_slist_free_full(files, g_free);
                                 // A multiple choice gives an array even for one file; a single
                                 // choice gives the bare string.
                                 if (call->multiple) {
                                     result = list;
                                 } else if (!list.empty()) {
                                     result = list.front();
                                 }
                             }
                             // Gives up the reference that creating the chooser returned; it had
                             // to last until the response.
                             g_object_unref(d);
                             if (g_shell != nullptr) {
                                 g_shell->impl_->answer(call->label, call->id, true,
                                                        result.dump(-1, ' ', false, json::error_handler_t::replace));
                             }
                         }),
                         call);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // Returns at once, so the loop keeps running while the dialog is open and the answer comes
        // from the handler above.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return;
    }
    // Reached by a command that passed the grants but has no branch above; the page still gets an
    // answer.
    fail(cmd + " is not available on this platform");
}

}  // namespace kordo::platform
