/*
 * Shows modal message boxes from any thread once init_display has opened the display. On the
 * thread that opened it the box runs directly, even before the main loop; another thread posts the
 * box to the running loop and blocks until it is closed. Without a display, or without a loop to
 * post to, the message is dropped.
 */
#include "platform/window/message_box.hpp"

#include <atomic>
#include <condition_variable>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>

namespace kordo::platform {

namespace {

std::atomic<bool> g_display{false};
// Written before g_display turns true, so a thread that sees the display open also sees this id.
std::thread::id g_main_thread;

// gtk_dialog_run has an event loop of its own and returns when the box is answered. The "%s"
// format keeps percent signs in the text as they are.
void run_box(const std::string& caption, const std::string& text, MessageKind kind, bool top_most) {
    GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The button is labelled by us: GTK's own "OK" follows the locale, which a
    // desktop without Chinese translations (C.UTF-8) leaves English.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (top_most) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The events still waiting are worked off below, so that the box leaves the screen even when
    // no main loop follows.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

struct Pending {
    std::string caption, text;
    MessageKind kind;
    bool top_most;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

bool init_display() {
    if (g_display) return true;
    g_main_thread = std::this_thread::get_id();
    g_set_prgname("kordo");  // the window class the desktop entry names
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_display = true;
    return true;
}

void show_message_box(const std::string& caption, const std::string& text, MessageKind kind, bool top_most) {
    if (!g_display) return;
    if (std::this_thread::get_id() == g_main_thread) {
        run_box(caption, text, kind, top_most);
        return;
    }
    // A posted box would never run without a loop, and the caller would wait for ever.
    if (gtk_main_level() == 0) return;  // nobody to show it
    Pending p{caption, text, kind, top_most, {}, {}, false};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            run_box(p->caption, p->text, p->kind, p->top_most);
            // Setting done under the lock keeps the waiting thread from missing the wake-up.
            std::lock_guard lock(p->m);
            p->done = true;
            p->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &p);
    // The posted function uses p on this stack, so this thread must not return before done is set.
    std::unique_lock lock(p.m);
    p.cv.wait(lock, [&] { return p.done; });
}

}  // namespace kordo::platform
