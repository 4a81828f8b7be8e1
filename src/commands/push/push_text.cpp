/*
 * Holds stateless text helpers; a WebDAV upload takes its file name from display_file_name and
 * then puts it through percent_encode as one segment of the address.
 */
#include "src/commands/push/push_text.hpp"

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::app {

namespace {

bool ascii_alnum(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// A "/" is encoded too, so a path must be passed one segment at a time.
std::string percent_encode(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char b : name) {
        if (ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            out.push_back(static_cast<char>(b));
        } else {
            // The unsigned byte keeps this at two digits: "é" (C3 A9) gives "%C3%A9".
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

std::string ascii_filename(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        // Advances pos past a whole character, so a two-byte "é" leaves one "_".
        const char32_t c = core::next_char(name, pos);
        out.push_back(ascii_alnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_');
    }
    return out;
}

std::string display_file_name(std::string_view path, std::string_view fallback) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The path "/" ends up here with an empty name.
    if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last)) return std::string(fallback);
    return std::string(last);
}

}  // namespace kordo::app
