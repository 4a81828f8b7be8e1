#include "platform/src/secret_store.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>
#include <type_traits>

namespace kordo::platform {

namespace {

// The functions are variadic (attribute pairs ending in NULL); they are called
// with a fixed list, so their own signatures serve.
struct Secret {
    decltype(&secret_password_store_sync) store;
    decltype(&secret_password_lookup_sync) lookup;
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_password_free) free_password;
    decltype(&g_error_free) error_free;
};

const Secret* secret() {
    static const Secret* loaded = []() -> const Secret* {
        void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        static Secret s;
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        get(s.store, "secret_password_store_sync");
        get(s.lookup, "secret_password_lookup_sync");
        get(s.clear, "secret_password_clear_sync");
        get(s.free_password, "secret_password_free");
        // libsecret has brought GLib in; its handle finds the symbol there.
        get(s.error_free, "g_error_free");
        return ok ? &s : nullptr;
    }();
    return loaded;
}

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.kordo.epubcreator.Password",
        SECRET_SCHEMA_NONE,
        {
            {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"library", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"bound", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Set on every secret this version stores: its server is the one the user
// typed it with. Older versions moved passwords in from a file of the data
// folder with the server that file named; such a secret lacks the mark and is
// never looked up for a server.
constexpr const char* BOUND = "typed";

// Dropped: the caller falls back quietly, and the text could name the secret's place.
void forget(const Secret* s, GError* error) {
    if (error) s->error_free(error);
}

}  // namespace

SecretLookup secret_lookup(std::string_view kind, std::string_view scope, std::optional<std::string_view> server) {
    const Secret* s = secret();
    if (!s) return {};
    const std::string k(kind), sc(scope), sv(server.value_or(""));
    GError* error = nullptr;
    gchar* found = server ? s->lookup(schema(), nullptr, &error, "kind", k.c_str(), "library", sc.c_str(), "server",
                                      sv.c_str(), "bound", BOUND, nullptr)
                          : s->lookup(schema(), nullptr, &error, "kind", k.c_str(), "library", sc.c_str(), "bound",
                                      BOUND, nullptr);
    if (error) {
        forget(s, error);
        if (found) s->free_password(found);
        return {};
    }
    SecretLookup out{true, std::nullopt};
    if (found) {
        out.secret = std::string(found);
        s->free_password(found);  // wipes its copy
    }
    return out;
}

bool secret_store(std::string_view kind, std::string_view scope, std::string_view server, std::string_view label,
                  std::string_view value) {
    const Secret* s = secret();
    if (!s) return false;
    // One secret of a kind per library: one typed for an earlier server goes.
    if (!secret_clear(kind, scope)) return false;
    const std::string k(kind), sc(scope), sv(server), l(label), v(value);
    GError* error = nullptr;
    const gboolean ok = s->store(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &error, "kind",
                                 k.c_str(), "library", sc.c_str(), "server", sv.c_str(), "bound", BOUND, nullptr);
    forget(s, error);
    return ok && !error;
}

bool secret_unbound(std::string_view kind, std::string_view scope) {
    const Secret* s = secret();
    if (!s) return false;
    const std::string k(kind), sc(scope);
    GError* error = nullptr;
    // Any secret of the kind; with none bound, the one found is an older version's.
    gchar* any = s->lookup(schema(), nullptr, &error, "kind", k.c_str(), "library", sc.c_str(), nullptr);
    const bool found = any != nullptr && error == nullptr;
    if (any) s->free_password(any);
    forget(s, error);
    return found && !secret_lookup(kind, scope, std::nullopt).secret;
}

bool secret_clear(std::string_view kind, std::string_view scope) {
    const Secret* s = secret();
    if (!s) return false;
    const std::string k(kind), sc(scope);
    GError* error = nullptr;
    (void)s->clear(schema(), nullptr, &error, "kind", k.c_str(), "library", sc.c_str(), nullptr);
    const bool answered = error == nullptr;
    forget(s, error);
    return answered;
}

}  // namespace kordo::platform
