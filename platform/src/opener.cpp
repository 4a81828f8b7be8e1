#include "platform/src/opener.hpp"

#include "platform/src/spawn.hpp"

#include <gio/gio.h>

namespace kordo::platform {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// True when the file manager service runs or can be started by the bus.
bool file_manager_on_bus(GDBusConnection* bus) {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        GVariant* args = std::string_view(method) == "NameHasOwner" ? g_variant_new("(s)", kFileManager) : nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply == nullptr) continue;
        bool found = false;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            found = owned != FALSE;
        } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* it = nullptr;
            const char* name = nullptr;
            g_variant_get(reply, "(as)", &it);
            while (g_variant_iter_loop(it, "&s", &name)) {
                if (std::string_view(name) == kFileManager) found = true;
            }
            g_variant_iter_free(it);
        }
        g_variant_unref(reply);
        if (found) return true;
    }
    return false;
}

bool show_items_over_dbus(const std::filesystem::path& file) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool ok = false;
    if (file_manager_on_bus(bus)) {
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (uri != nullptr) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                ok = true;
                g_variant_unref(reply);
            }
            g_free(uri);
        }
    }
    g_object_unref(bus);
    return ok;
}

}  // namespace

std::expected<void, std::string> open_with_desktop(std::string_view target) {
    return spawn_detached({"xdg-open", std::string(target)});
}

std::expected<void, std::string> show_in_folder(const std::filesystem::path& file) {
    if (show_items_over_dbus(file)) return {};
    return open_with_desktop(file.parent_path().string());
}

}  // namespace kordo::platform
