/*
 * Turns a request path into a bundled file: a binary search finds the entry, brotli unpacks it
 * anew on each request, and the ending of the file's name decides the MIME type. In HTML pages the
 * placeholders are swapped for nonces, and those same nonces go into the policy beside the
 * bundle's hashes, so a page's body and policy belong together and must come from one call. The
 * bundle is only read here.
 */
#include "platform/src/front_end.hpp"

#include "epub-core/src/base/crypto.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <vector>

namespace kordo::platform {

namespace {

// Only `s` is folded to lower case, so the suffix must be given in lower case: "A.PNG" matches
// ".png", but a suffix of ".PNG" would match nothing.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char ext, char c) { return ext == (c >= 'A' && c <= 'Z' ? c + 32 : c); });
}

const FrontEndFile* find_file(const FrontEndBundle& bundle, std::string_view path) {
    // The search lands on the first entry not less than `path`, which may be another file or the
    // end, so both are ruled out before the entry is used.
    auto it = std::lower_bound(bundle.files.begin(), bundle.files.end(), path,
                               [](const FrontEndFile& f, std::string_view p) { return f.path < p; });
    if (it == bundle.files.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 65536> buf;
    size_t avail_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    BrotliDecoderResult r;
    // Each round offers the whole 64 KiB buffer again and appends what was filled, so 150,000
    // bytes take at least three rounds. The input is handed over in one piece: a decoder that asks
    // for more has met a cut-off stream, which ends the loop and counts as a failure.
    do {
        size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// Replaces every placeholder by its own fresh nonce; answers the nonces used.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
    std::vector<std::string> used;
    size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        std::string n = nonce();
        page.replace(pos, placeholder.size(), n);
        // Goes on behind the inserted text, so a nonce is never searched for placeholders itself
        // and the loop ends.
        pos += n.size();
        // The policy wants the quoted form with its prefix, while the page gets the bare value.
        used.push_back("'nonce-" + n + "'");
    }
    return used;
}

}  // namespace

std::optional<std::string> read_front_end_file(const FrontEndBundle& bundle, std::string_view path) {
    const FrontEndFile* f = find_file(bundle, path);
    if (f == nullptr) return std::nullopt;
    return decompress(f->stream);
}

std::string random_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    core::random_bytes(bytes);
    return core::to_hex(bytes);
}

std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources) {
    std::string out;
    bool found = false;
    size_t start = 0;
    // With "a b; c d", directive "c" and source "x", the first part is copied as it is and the
    // second becomes "c d x", giving "a b; c d x". Empty parts, as after a closing semicolon, are
    // dropped.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            if (!out.empty()) out += "; ";
            out += part;
            // A directive without sources has no space; find then gives npos and substr takes the
            // whole part as the name.
            std::string_view name = part.substr(0, part.find(' '));
            if (name == directive) {
                found = true;
                for (const auto& s : sources) out += " " + s;
            }
        }
        start = end + 1;
    }
    // A source directive with an empty list allows nothing, so a missing one is appended only when
    // there are sources to put in it.
    if (!found && !sources.empty()) {
        if (!out.empty()) out += "; ";
        out += directive;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},          {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},            {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},         {".mp3", "audio/mpeg"},       {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},        {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},          {".webp", "image/webp"},      {".gif", "image/gif"},
        {".txt", "text/plain"},
    };
    // The whole ending has to match, dot included, so the table's order does not matter: "a.woff2"
    // does not end in ".woff".
    for (const auto& [ext, type] : kTypes) {
        if (ends_with_ci(path, ext)) return std::string(type);
    }
    return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve_front_end(const FrontEndBundle& bundle,
                                                        std::string_view request_path,
                                                        std::string_view base_policy,
                                                        const NonceSource& nonce) {
    std::string path(request_path);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path == "/") path = "/index.html";

    // For "/about" this tries "/about", "/about.html", "/about/index.html" and then the start
    // page, so an unknown path yields "/index.html" rather than an error as long as the bundle has
    // that file.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    const FrontEndFile* file = nullptr;
    for (const auto& c : candidates) {
        if ((file = find_file(bundle, c)) != nullptr) break;
    }
    if (file == nullptr) return std::unexpected("asset not found: " + path);

    auto body = decompress(file->stream);
    if (!body) return std::unexpected("asset not found: " + path);

    // Path and type come from the file found, not from the request: "/about" served from
    // "/about.html" is thus treated as a page, and its hashes are looked up under the latter name.
    ServedAsset asset{std::string(file->path), mime_type_for(file->path), std::move(*body), {}};
    if (asset.mime_type == "text/html") {
        std::vector<std::string> style = fill_nonces(asset.body, kStyleNoncePlaceholder, nonce);
        std::vector<std::string> script = fill_nonces(asset.body, kScriptNoncePlaceholder, nonce);
        for (auto h : bundle.script_hashes) script.emplace_back(h);
        for (const auto& ph : bundle.page_hashes) {
            if (ph.page == asset.path) {
                for (auto h : ph.hashes) script.emplace_back(h);
            }
        }
        // The second call builds on the first one's result, so the final policy carries both the
        // style and the script sources.
        std::string policy = add_policy_sources(base_policy, "style-src", style);
        asset.content_security_policy = add_policy_sources(policy, "script-src", script);
    }
    return asset;
}

}  // namespace kordo::platform
