#pragma once
// WebDAV: `push_webdav` uploads a finished book into the folder of the push
// settings with one PUT; `test_webdav` checks an address and account with a
// PROPFIND of depth 0. Both authenticate with HTTP Basic and go through the
// program's HTTP client.

#include <string>
#include <string_view>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

// "Basic " + Base64 of "user:password" (user trimmed, password as given).
std::string basic_authorization(std::string_view user, std::string_view password);

// The upload address: the server address, the folder's segments and the file
// name, each segment percent-encoded.
std::string webdav_target_url(std::string_view address, std::string_view folder, std::string_view file_name);
// The same place in the user's words: the segments as they are, not encoded.
std::string webdav_display_path(std::string_view address, std::string_view folder, std::string_view file_name);

store::AppResult<std::string> push_webdav(store::AppState& state, std::string_view file_path);
store::AppResult<std::string> test_webdav(store::AppState& state, std::string_view url, std::string_view user,
                                          std::string_view password);

}  // namespace kordo::app
