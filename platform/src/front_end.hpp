#pragma once
// The embedded front end: its files as brotli streams, the policy hashes of its
// scripts, and how the window's page protocol serves them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kordo::platform {

struct FrontEndFile {
    std::string_view path;  // begins with "/"
    std::span<const std::uint8_t> stream;  // the file's bytes as one brotli stream
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;  // inline scripts of that page
};

// Files are sorted by path (byte order) so that lookups can bisect.
struct FrontEndBundle {
    std::span<const FrontEndFile> files;
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" per *.js file
    std::span<const PageHashes> page_hashes;
};

// The placeholders a page carries where the shell puts fresh nonces.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KORDO_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__KORDO_SCRIPT_NONCE__";

// The decompressed bytes of the file with exactly this path, or none.
std::optional<std::string> read_front_end_file(const FrontEndBundle& bundle, std::string_view path);

struct ServedAsset {
    std::string path;  // the file that was served after the fallbacks
    std::string mime_type;
    std::string body;
    std::string content_security_policy;  // empty for files other than pages
};

// A fresh nonce; a secure random source in the product.
using NonceSource = std::function<std::string()>;
std::string random_nonce();

// Adds sources to one directive of a policy ("a b; c d" form); a missing
// directive is appended.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources);

// The page protocol: fallbacks to `path`.html, `path`/index.html and
// /index.html; pages get their nonces filled in and the policy with hashes and
// nonces. Fails with "asset not found: " and the path.
std::expected<ServedAsset, std::string> serve_front_end(const FrontEndBundle& bundle,
                                                        std::string_view request_path,
                                                        std::string_view base_policy,
                                                        const NonceSource& nonce = random_nonce);

std::string mime_type_for(std::string_view path);

}  // namespace kordo::platform
