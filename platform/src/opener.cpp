/*
 * Passes files, folders and links to the desktop by two routes. Showing a file first asks a file
 * manager over the session bus, calling GIO through a table of function pointers; if the library,
 * the bus, the service or the request fails, xdg-open gets the parent folder instead. Plain
 * opening goes straight to xdg-open. The D-Bus calls block the calling thread, with time limits of
 * one second for each query and five for the request.
 */
#include "platform/src/opener.hpp"

#include "platform/src/spawn.hpp"

#include <dlfcn.h>

#include <type_traits>
#include <gio/gio.h>

namespace kordo::platform {

namespace {

// GIO is opened only when a file is to be shown: linking it would load it and
// a handful of libraries under it into every run, `kordo invoke` included.
struct Gio {
    decltype(&g_bus_get_sync) bus_get_sync;
    decltype(&g_dbus_connection_call_sync) call_sync;
    decltype(&g_variant_new) variant_new;
    decltype(&g_variant_is_of_type) is_of_type;
    decltype(&g_variant_get) variant_get;
    decltype(&g_variant_iter_loop) iter_loop;
    decltype(&g_variant_iter_free) iter_free;
    decltype(&g_variant_unref) variant_unref;
    decltype(&g_filename_to_uri) filename_to_uri;
    decltype(&g_free) free;
    decltype(&g_object_unref) object_unref;
};

// Null when the library or one of its functions is missing; the library
// stays open for the rest of the run.
const Gio* gio() {
    // The initialiser runs once, even with several threads calling, so a failed load is remembered
    // too and not tried again.
    static const Gio* loaded = []() -> const Gio* {
        void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        static Gio g;
        bool ok = true;
        // The symbol is cast to the type of the field it fills, and nothing checks that name and
        // field belong together: a wrong pair would compile and then call the wrong function.
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        get(g.bus_get_sync, "g_bus_get_sync");
        get(g.call_sync, "g_dbus_connection_call_sync");
        get(g.variant_new, "g_variant_new");
        get(g.is_of_type, "g_variant_is_of_type");
        get(g.variant_get, "g_variant_get");
        get(g.iter_loop, "g_variant_iter_loop");
        get(g.iter_free, "g_variant_iter_free");
        get(g.variant_unref, "g_variant_unref");
        get(g.filename_to_uri, "g_filename_to_uri");
        get(g.free, "g_free");
        get(g.object_unref, "g_object_unref");
        return ok ? &g : nullptr;
    }();
    return loaded;
}

// A plain cast without GLib's check, so `text` must be a valid type string.
const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// True when the file manager service runs or can be started by the bus.
bool file_manager_on_bus(const Gio& g, GDBusConnection* bus) {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        // The new variant has a floating reference, which the call takes over; that is why `args`
        // is not released here.
        GVariant* args = std::string_view(method) == "NameHasOwner" ? g.variant_new("(s)", kFileManager) : nullptr;
        GVariant* reply = g.call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        // A failed query is no final answer: the other one may still find the service.
        if (reply == nullptr) continue;
        bool found = false;
        // The reply's type tells the queries apart: a boolean for the owner, a string array for
        // the startable names.
        if (g.is_of_type(reply, variant_type("(b)"))) {
            gboolean owned = FALSE;
            g.variant_get(reply, "(b)", &owned);
            found = owned != FALSE;
        } else if (g.is_of_type(reply, variant_type("(as)"))) {
            GVariantIter* it = nullptr;
            const char* name = nullptr;
            g.variant_get(reply, "(as)", &it);
            // "&s" lends a pointer into the reply instead of copying, so the names are not freed
            // and the reply must be kept until the loop is done.
            while (g.iter_loop(it, "&s", &name)) {
                if (std::string_view(name) == kFileManager) found = true;
            }
            g.iter_free(it);
        }
        g.variant_unref(reply);
        if (found) return true;
    }
    return false;
}

bool show_items_over_dbus(const std::filesystem::path& file) {
    const Gio* loaded = gio();
    if (loaded == nullptr) return false;
    const Gio& g = *loaded;
    GDBusConnection* bus = g.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool ok = false;
    if (file_manager_on_bus(g, bus)) {
        // Gives null for a relative path, which then ends in the folder fallback.
        gchar* uri = g.filename_to_uri(file.c_str(), nullptr, nullptr);
        if (uri != nullptr) {
            // The "^as" format reads the array up to its null entry.
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g.call_sync(
                bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                g.variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // The reply's content does not matter: an error or a timeout gives null, so getting
            // one at all means success.
            if (reply != nullptr) {
                ok = true;
                g.variant_unref(reply);
            }
            g.free(uri);
        }
    }
    // The bus connection is shared within the process; this drops only the reference obtained
    // above.
    g.object_unref(bus);
    return ok;
}

}  // namespace

std::expected<void, std::string> open_with_desktop(std::string_view target) {
    return spawn_detached({"xdg-open", std::string(target)});
}

std::expected<void, std::string> show_in_folder(const std::filesystem::path& file) {
    if (show_items_over_dbus(file)) return {};
    // The folder with a closing slash: a file put in its place since is not opened.
    return open_with_desktop(file.parent_path().string() + "/");
}

}  // namespace kordo::platform
