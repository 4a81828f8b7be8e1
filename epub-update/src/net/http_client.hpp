#pragma once
// The program's one HTTP client: every outgoing HTTP and HTTPS request goes
// through these blocking operations, built on libcurl. Each answers its result
// or a Chinese message naming the failed step; callers wrap the message into
// their own error codes. Nothing is kept between calls.
//
// The GET operations follow redirects themselves (curl's own following is
// off): at most six requests, only 301/302/303/307/308, every hop a fresh GET.
// `http_request` leaves redirects to curl, which never goes from HTTPS to HTTP.
//
// The time-out applies separately to name resolution plus connection and to
// every stall while sending or receiving (no byte for that long). Besides it,
// every operation has an overall deadline (`TransferRules`), so that a server
// trickling a byte now and then cannot hold a command for ever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::update {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view USER_AGENT = "Kordo-Updater/2.0";
// download_to_file with a time-out of 0 uses this.
inline constexpr std::uint32_t DEFAULT_DOWNLOAD_TIMEOUT_MS = 15000;
// Bodies held in memory stop here unless the caller names its own bound.
inline constexpr std::uint64_t DEFAULT_MEMORY_BODY_LIMIT = 64ull * 1024 * 1024;

// One request target, as `parse_download_url` reads it.
struct DownloadUrl {
    std::string host;  // an IPv6 address keeps its square brackets
    std::string path;  // path and query, always beginning with "/", no fragment
    std::string url;   // the whole trimmed URL, for messages
    std::uint16_t port = 80;
    bool secure = false;  // https
    // The address carries a "name:password@" part before the host; it is
    // never sent (the request is made from host, port and path).
    bool user_info = false;
};

struct HttpResponse {
    std::uint32_t status = 0;
    Bytes body;
    // Where the request ended after the redirects the server asked for: the
    // address as given when there were none.
    std::string final_url;
    // Set when the answer broke off after its status line (a stall, bytes
    // that are no HTTP): the status alone does not say the request was done.
    std::string body_error;
};

// Why a GET failed, for callers that word it their own way.
struct GetFailure {
    std::string message;       // the client's own text
    std::uint32_t status = 0;  // the final answer's status when it was neither 2xx nor a redirect followed
    bool unreachable = false;  // no connection was made (name, connection, encryption)
    std::string final_url;     // the address asked last, after redirects
};

using Header = std::pair<std::string, std::string>;

// What an operation allows beyond its time-out and size bound.
struct TransferRules {
    // The whole operation, redirect hops included, must end within this;
    // 0: `transfer_deadline_ms` of the operation's size bound.
    std::uint32_t deadline_ms = 0;
    // The address and every redirect target must be https. Loopback hosts are
    // exempt: nothing leaves the machine, and tests serve plain HTTP there.
    bool https_only = false;
    // One deadline shared by several operations (a check that tries one source
    // after another): when set, the operation ends by this moment, and its
    // message names `deadline_ms` as the length of the whole.
    std::optional<std::chrono::steady_clock::time_point> ends_at = std::nullopt;
};

// A deadline suited to a transfer of up to `bytes` (0: unbounded): one minute,
// plus what the bytes take at 128 KiB/s.
std::uint32_t transfer_deadline_ms(std::uint64_t bytes);

// "localhost", an address in 127.0.0.0/8, or [::1].
bool is_loopback_host(std::string_view host);

// GETs `url` into `dest` (missing folders created; whatever stood at the name
// is replaced by a new file, never written through; the file is removed again
// on any failure) and answers the number of body bytes written. `max_bytes` 0
// means no bound; a longer body fails.
core::Result<std::uint64_t> download_to_file(std::string_view url, const std::filesystem::path& dest,
                                             std::uint32_t timeout_ms, std::uint64_t max_bytes = 0,
                                             const TransferRules& rules = {});

// As download_to_file, into the open file `fd` (written from where it stands,
// not closed); `name` is for messages. The caller removes the file on failure.
core::Result<std::uint64_t> download_to_fd(std::string_view url, int fd, std::string_view name,
                                           std::uint32_t timeout_ms, std::uint64_t max_bytes = 0,
                                           const TransferRules& rules = {}, GetFailure* failure = nullptr);

// GETs `url` into memory. A body longer than `max_bytes` fails.
core::Result<Bytes> http_get_bytes(std::string_view url, std::uint32_t timeout_ms,
                                   std::uint64_t max_bytes = DEFAULT_MEMORY_BODY_LIMIT,
                                   const TransferRules& rules = {});

// As http_get_bytes, but a body longer than `max_bytes` is no failure: reading
// stops once it holds max_bytes + 1 bytes, so the caller can tell "too large"
// apart and word it its own way.
core::Result<Bytes> http_get_bytes_capped(std::string_view url, std::uint32_t timeout_ms, std::uint64_t max_bytes,
                                          const TransferRules& rules = {}, GetFailure* failure = nullptr);

// One request of any method with two extra header lines and an optional body;
// every status is a result. The body read is bounded by `max_bytes`; the
// default deadline counts the bytes sent as well.
core::Result<HttpResponse> http_request(std::string_view method, std::string_view url,
                                        const std::vector<Header>& headers, const Bytes& body,
                                        std::uint32_t timeout_ms,
                                        std::uint64_t max_bytes = DEFAULT_MEMORY_BODY_LIMIT,
                                        const TransferRules& rules = {});

core::Result<DownloadUrl> parse_download_url(std::string_view url);

// The next URL of a redirect from `current` to `location`.
core::Result<std::string> resolve_redirect(std::string_view location, const DownloadUrl& current);

}  // namespace kordo::update
