#pragma once
// The desktop's secret store (the Secret Service on the session bus, through
// libsecret). The library is opened on first use, so runs that never touch a
// password do not load it; without it, or without a running service, every
// call answers "unavailable" and the caller keeps the secret elsewhere.
//
// Each secret is found by its kind ("smtp", "webdav"), the scope it belongs to
// (the data folder), so that two libraries never share one, and the server it
// was typed for (scheme, host, port and user), so that it goes nowhere else.

#include <optional>
#include <string>
#include <string_view>

namespace kordo::platform {

struct SecretLookup {
    bool available = false;             // the store answered
    std::optional<std::string> secret;  // none: nothing stored
};

// The secret kept for `server`; with no server, the one kept for any. Only
// secrets stored by this version are found (see secret_unbound).
SecretLookup secret_lookup(std::string_view kind, std::string_view scope, std::optional<std::string_view> server);
// True when the store now holds the secret, for `server` alone.
bool secret_store(std::string_view kind, std::string_view scope, std::string_view server, std::string_view label,
                  std::string_view secret);
// True when the store holds a secret of the kind that an older version put
// there and none that this version did: its server may have come from a file
// of the data folder, so it is never used.
bool secret_unbound(std::string_view kind, std::string_view scope);
// True when the store answered (and holds no such secret any more, for any server).
bool secret_clear(std::string_view kind, std::string_view scope);

}  // namespace kordo::platform
