#pragma once
// The LAN download server: a small HTTP/1.1 server that lets a phone on the
// same network list and download the regular files lying directly in one
// folder (by default the exports folder). GET and HEAD only, one answer per
// connection, at most one server per process, started only by the user.
//
// Everything is served under a random token drawn at each start
// ("http://ADDRESS:PORT/TOKEN/…"); any other address answers 404, so that
// only whoever was shown the address can list and fetch the books.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

struct HttpPushStatus {
    bool running = false;
    std::uint16_t port = 8080;
    std::string url;  // with the token while running
    std::string lan_ip;
    std::string root_dir;
    std::uint64_t files = 0;
};
void write_http_push_status(core::json::Writer& w, const HttpPushStatus& s);

// How long the server waits for its clients and how many it serves at once.
struct LanServerLimits {
    // The whole request head must have come by then, however it trickles in.
    std::chrono::milliseconds head_deadline{5000};
    // Every answer must be out by its deadline, or the connection is dropped:
    // `answer_base` plus its size at `min_bytes_per_second`, at most
    // `answer_cap` (a client that reads slowly or not at all holds its slot
    // that long at most, however it takes a few bytes now and then).
    std::chrono::milliseconds answer_base{15000};
    std::uint64_t min_bytes_per_second = 64 * 1024;
    std::chrono::milliseconds answer_cap{std::chrono::minutes(30)};
    // A client that accepts no byte of its answer for this long is dropped
    // at once, whatever is left of the deadline above.
    std::chrono::milliseconds stall_limit{20000};
    // Connections served at once, in all and from one address (a browser
    // opens about six); more are closed at once. Of those in all, a share is
    // kept for addresses that hold none at the moment, so that someone new is
    // let in however many connections others keep busy.
    int max_connections = 128;
    int reserved_for_new = 32;
    int max_per_client = 8;
    // When every slot is taken (many addresses holding one each), an address
    // that holds none takes the slot of a connection at least this old that
    // has earned it least: one without progress for this long, or slower
    // than `slow_bytes_per_second` over its life (the slowest goes first),
    // or else the slowest of an address holding more than
    // `max_per_client_when_full` while others wait.
    std::chrono::milliseconds evict_after{5000};
    std::uint64_t slow_bytes_per_second = 8 * 1024;
    int max_per_client_when_full = 2;
    // Once the shared slots are all taken, a slot must be earned: an answer
    // that delivers less than `floor_bytes` in a `floor_window` is dropped.
    std::uint64_t floor_bytes = 16 * 1024;
    std::chrono::milliseconds floor_window{10000};
};

store::AppResult<HttpPushStatus> start_http_push(store::AppState& state, std::optional<std::uint16_t> port,
                                                 std::optional<std::string> dir, const LanServerLimits& limits = {});
store::AppResult<HttpPushStatus> stop_http_push(store::AppState& state);
store::AppResult<HttpPushStatus> http_push_status(store::AppState& state);

// The computer's address on the local network, "127.0.0.1" when none is found:
// read from the interfaces (`getifaddrs`) and the routing table, without
// sending anything anywhere.
std::string detect_lan_ip();

// One IPv4 address of an interface, as `getifaddrs` lists it.
struct InterfaceAddress {
    std::string interface;
    std::string ip;
    bool up = false;
    bool loopback = false;
};
// The interfaces that carry a default route, from the text of /proc/net/route.
std::set<std::string> default_route_interfaces(std::string_view route_table);
// The first up, non-loopback address of an interface with a default route,
// else the first up, non-loopback private one (10/8, 172.16/12, 192.168/16),
// else "127.0.0.1".
std::string pick_lan_ip(const std::vector<InterfaceAddress>& addresses, const std::set<std::string>& default_ifaces);
bool is_private_ipv4(std::string_view ip);

// The files the server offers: regular files directly in the folder (links
// followed, those leading out of it left out); 0 when it cannot be read.
std::uint64_t count_files(const std::filesystem::path& folder);

// The listing page of the folder, as served for "/TOKEN/"; its links carry the token.
std::string listing_page(const std::filesystem::path& root, std::string_view token);
// "1 KB" … "1023 KB", then "1.0 MB" …
std::string size_text(std::uint64_t bytes);

}  // namespace kordo::app
