#include "src/commands/push/lan_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/poison_mutex.hpp"
#include "src/app/command.hpp"
#include "src/commands/push/push_settings.hpp"
#include "src/commands/push/push_text.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t DEFAULT_PORT = 8080;
constexpr std::size_t HEAD_PIECE = 2048;
constexpr std::size_t HEAD_LIMIT = 16384;
// After the answer the connection is closed; what the client still sends is
// read for a moment at most (so that the answer is not cut off by a reset),
// never for as long as it keeps sending.
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(2);
// The random part of the address: 16 characters of an alphabet without
// look-alikes (80 bits), easy to type on a phone.
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t TOKEN_LENGTH = 16;
// How long a restart waits for the previous listener to close.
constexpr auto OLD_LISTENER_WAIT = std::chrono::seconds(3);

// What the accept thread and the commands share about one server.
struct ServerLife {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // the listener is closed

    void mark_closed() {
        std::lock_guard g(mu);
        closed = true;
        cv.notify_all();
    }
    void wait_closed(std::chrono::steady_clock::duration limit) {
        std::unique_lock g(mu);
        cv.wait_for(g, limit, [&] { return closed; });
    }
};

struct HttpPushServer {
    std::string lan_ip;
    std::string url;  // with the token
    fs::path root;
    std::shared_ptr<ServerLife> life;
    std::uint16_t port = DEFAULT_PORT;
};

store::PoisonMutex<std::optional<HttpPushServer>>& push_state() {
    static auto* slot = new store::PoisonMutex<std::optional<HttpPushServer>>();  // lives until the process ends
    return *slot;
}

auto lock_http_push_state() -> std::expected<store::PoisonMutex<std::optional<HttpPushServer>>::Guard, AppError> {
    auto g = push_state().lock();
    if (!g) return std::unexpected(store::new_app_error("lock", "HTTP 服务状态锁异常"));
    return g;
}

// Starts run one at a time, so that no server is ever left running unrecorded.
std::mutex& start_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

enum class Slot { none, shared, reserved };

using Clock = std::chrono::steady_clock;

// One connection being served: its socket, its slot, when it last made
// progress (a byte of the request read, or of the answer taken by the
// client) and how much of its answer the client has taken.
struct Link {
    Link(int f, std::string c, const std::atomic<bool>& full) : fd(f), client(std::move(c)), server_full(full) {
        progressed();
        window_start = Clock::now();
        started = window_start.time_since_epoch().count();
    }
    const int fd;
    const std::string client;
    const std::atomic<bool>& server_full;
    Slot slot = Slot::none;  // guarded by the count's mutex
    std::atomic<Clock::rep> last_progress{0};
    Clock::rep started = 0;
    std::atomic<std::uint64_t> delivered{0};
    // Kept by the connection's own thread: bytes handed to the socket, and
    // the pace window running now.
    std::uint64_t sent = 0;
    Clock::time_point window_start;
    std::uint64_t window_from = 0;

    void progressed() { last_progress.store(Clock::now().time_since_epoch().count()); }
};

// Connections being served by one server, in all and by client address. A
// share of the slots is kept for clients that hold none at the moment, so
// that however many connections others keep busy, a phone that comes now is
// let in; when many addresses hold that share too, the newcomer takes the
// slot of a connection that has earned it least.
class ConnectionCount {
public:
    explicit ConnectionCount(const LanServerLimits& limits) : limits_(limits) {}

    // The connection's record, or none when it may not be served.
    std::shared_ptr<Link> enter(const std::string& client, int fd) {
        std::lock_guard g(mu_);
        // Made first: a failing allocation leaves the counts as they were.
        auto link = std::make_shared<Link>(fd, client, full_);
        links_.push_back(link);
        int& mine = by_client_[client];
        Slot slot = Slot::none;
        if (mine < limits_.max_per_client) {
            if (shared_ < limits_.max_connections - limits_.reserved_for_new) {
                slot = Slot::shared;
                ++shared_;
            } else if (mine == 0 && reserved_ < limits_.reserved_for_new) {
                slot = Slot::reserved;
                ++reserved_;
            } else if (mine == 0) {
                slot = take_from_least_earned();
            }
        }
        if (slot == Slot::none) {
            if (mine == 0) by_client_.erase(client);
            links_.pop_back();
            return nullptr;
        }
        ++mine;
        link->slot = slot;
        note_fullness();
        return link;
    }
    // Before the socket is closed, so that an eviction never reaches a
    // descriptor number already given to someone else.
    void leave(const std::shared_ptr<Link>& link) {
        std::lock_guard g(mu_);
        std::erase(links_, link);
        auto it = by_client_.find(link->client);
        if (it != by_client_.end() && --it->second <= 0) by_client_.erase(it);
        if (link->slot != Slot::none) --(link->slot == Slot::shared ? shared_ : reserved_);
        note_fullness();
    }

private:
    void note_fullness() { full_.store(shared_ >= limits_.max_connections - limits_.reserved_for_new); }

    // The slot of the connection that has earned it least (see
    // LanServerLimits::evict_after): its socket is shut so that its thread
    // ends at once.
    Slot take_from_least_earned() {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const auto ticks = [](auto d) { return std::chrono::duration_cast<Clock::duration>(d).count(); };
        const Clock::rep old_enough = ticks(limits_.evict_after);
        // Bytes a second over each connection's life; a connection without
        // progress for the eviction time counts as taking none.
        const auto rate = [&](const Link& l) {
            if (now - l.last_progress.load() >= old_enough) return 0.0;
            const double seconds = std::chrono::duration<double>(Clock::duration(now - l.started)).count();
            return static_cast<double>(l.delivered.load()) / std::max(seconds, 1e-3);
        };
        Link* slowest = nullptr;
        double slowest_rate = 0;
        Link* over_cap = nullptr;
        double over_cap_rate = 0;
        for (const auto& l : links_) {
            if (l->slot == Slot::none || now - l->started < old_enough) continue;
            const double r = rate(*l);
            if (r < static_cast<double>(limits_.slow_bytes_per_second) && (!slowest || r < slowest_rate)) {
                slowest = l.get();
                slowest_rate = r;
            }
            if (by_client_[l->client] > limits_.max_per_client_when_full && (!over_cap || r < over_cap_rate)) {
                over_cap = l.get();
                over_cap_rate = r;
            }
        }
        Link* victim = slowest ? slowest : over_cap;
        if (!victim) return Slot::none;
        const Slot slot = victim->slot;
        victim->slot = Slot::none;
        (void)::shutdown(victim->fd, SHUT_RDWR);
        return slot;
    }

    const LanServerLimits limits_;
    std::mutex mu_;
    std::map<std::string, int> by_client_;
    std::vector<std::shared_ptr<Link>> links_;
    int shared_ = 0, reserved_ = 0;
    std::atomic<bool> full_{false};
};

std::string new_token() {
    std::array<std::uint8_t, TOKEN_LENGTH> raw{};
    core::random_bytes(raw);
    std::string token;
    // 256 is a multiple of the alphabet's 32 letters: every letter equally likely.
    for (std::uint8_t b : raw) token.push_back(TOKEN_ALPHABET[b % TOKEN_ALPHABET.size()]);
    return token;
}

std::string server_url(std::string_view ip, std::uint16_t port, std::string_view token) {
    return fmt::format("http://{}:{}/{}/", ip, port, token);
}

std::string client_address(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    }
    return text;
}

std::string path_text(const fs::path& p) { return core::to_valid_utf8(p.native()); }

void wake_accept_loop(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// Takes the running server out of the slot and tells it to stop.
std::optional<HttpPushServer> take_and_stop(std::optional<HttpPushServer>& slot) {
    std::optional<HttpPushServer> old = std::move(slot);
    slot.reset();
    if (old) {
        old->life->stop.store(true);
        wake_accept_loop(old->port);
    }
    return old;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline or an error.
bool ready_before(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n > 0) return true;
    }
}

bool readable_before(int fd, Clock::time_point deadline) { return ready_before(fd, POLLIN, deadline); }

// The moment by which an answer of `bytes` must be out: a client that reads
// slower than the minimum rate (or not at all) is dropped then, however many
// bytes it takes now and then.
Clock::time_point answer_deadline(const LanServerLimits& limits, std::uint64_t bytes) {
    const std::uint64_t rate = std::max<std::uint64_t>(limits.min_bytes_per_second, 1);
    // Whole seconds first, so that no size overflows the count.
    const std::uint64_t seconds = bytes / rate;
    std::chrono::milliseconds take = limits.answer_cap;
    if (seconds < static_cast<std::uint64_t>(limits.answer_cap.count()) / 1000 + 1) {
        const std::chrono::milliseconds for_bytes(seconds * 1000 + bytes % rate * 1000 / rate);
        take = std::min(limits.answer_cap, limits.answer_base + for_bytes);
    }
    return Clock::now() + take;
}

// Bytes sent on `fd` that the client has not acknowledged yet, or none.
std::optional<int> unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

// A client that takes no byte of its answer for the stall limit is gone or
// never reads. Progress is counted in bytes the client acknowledged, looked
// at every so often while the send buffer is full: the kernel wakes a writer
// only once a large part of that buffer is free, which a slow but honest
// reader may take longer than the stall limit to free.
// Notes what the client has taken so far; false when, on a full server, it
// took less than the floor in the pace window just ended.
bool keeps_pace(Link& link, const LanServerLimits& limits, std::optional<int> queued) {
    const std::uint64_t in_flight = static_cast<std::uint64_t>(std::max(queued.value_or(0), 0));
    const std::uint64_t taken = link.sent - std::min(link.sent, in_flight);
    link.delivered.store(taken);
    const auto now = Clock::now();
    if (now - link.window_start < limits.floor_window) return true;
    const bool earned = taken - link.window_from >= limits.floor_bytes || !link.server_full.load();
    link.window_start = now;
    link.window_from = taken;
    return earned;
}

bool send_all(Link& link, const LanServerLimits& limits, std::string_view bytes, Clock::time_point deadline) {
    const auto tick = std::clamp<Clock::duration>(std::min<Clock::duration>(limits.stall_limit, limits.floor_window) / 8,
                                                  std::chrono::milliseconds(10), std::chrono::seconds(1));
    std::optional<int> queued;
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 2147483647);
        const ssize_t n = ::send(link.fd, bytes.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            link.progressed();
            link.sent += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            queued.reset();
            if (!keeps_pace(link, limits, unacknowledged(link.fd))) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        for (;;) {
            const auto now = Clock::now();
            const auto stalled_at = Clock::time_point(Clock::duration(link.last_progress.load())) + limits.stall_limit;
            if (now >= deadline || now >= stalled_at) return false;
            if (ready_before(link.fd, POLLOUT, std::min({deadline, stalled_at, now + tick}))) break;
            const std::optional<int> left = unacknowledged(link.fd);
            if (left && queued && *left < *queued) link.progressed();
            queued = left;
            if (!keeps_pace(link, limits, left)) return false;
        }
    }
    return true;
}

bool send_file_body(int file, Link& link, const LanServerLimits& limits, Clock::time_point deadline) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!send_all(link, limits, std::string_view(buf, static_cast<std::size_t>(n)), deadline)) return false;
    }
}

// Drops a connection whose answer failed or missed its deadline: closed with a
// reset, so that what is still queued for it is thrown away at once.
void abort_connection(int fd) {
    const linger now{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void close_connection(int fd) {
    (void)::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_DEADLINE;
    char buf[512];
    while (readable_before(fd, deadline)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
    }
}

void write_http_response(Link& link, const LanServerLimits& limits, std::string_view status, std::string_view type,
                         std::string_view body, bool head) {
    const std::string top = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                        status, type, body.size());
    const auto deadline = answer_deadline(limits, top.size() + (head ? 0 : body.size()));
    if (!send_all(link, limits, top, deadline) || (!head && !send_all(link, limits, body, deadline))) {
        return abort_connection(link.fd);
    }
    close_connection(link.fd);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string_view content_type(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".epub") return "application/epub+zip";
    if (ext == ".mobi") return "application/x-mobipocket-ebook";
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string escape_html(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

// The resolved path of a name in the folder when it is a regular file that
// stays inside it; 403 or 404 otherwise.
struct Resolved {
    std::optional<fs::path> path;
    int status = 200;
};

Resolved resolve_in_root(const fs::path& root, std::string_view name) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return {std::nullopt, 404};
    const fs::path target = fs::canonical(canonical_root / fs::path(std::string(name)), ec);
    if (ec) return {std::nullopt, 404};
    if (!inside(canonical_root, target) || !fs::is_regular_file(target, ec)) return {std::nullopt, 403};
    return {target, 200};
}

// Reads the request head; none when the client sent nothing usable in time.
std::optional<std::string> read_head(Link& link, const LanServerLimits& limits) {
    const int fd = link.fd;
    const auto deadline = Clock::now() + limits.head_deadline;
    std::string buf;
    char piece[HEAD_PIECE];
    while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < HEAD_LIMIT) {
        // Each wait is for what is left of the deadline, not a fresh time-out per piece.
        if (!readable_before(fd, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            if (buf.empty()) return std::nullopt;
            break;
        }
        link.progressed();
        buf.append(piece, static_cast<std::size_t>(n));
    }
    return buf;
}

// The place of an open file or folder as the system sees it now: the path
// of /proc/self/fd/N; empty when it cannot be read (gone, or no /proc).
fs::path place_of(int fd) {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    return ec ? fs::path() : p;
}

void serve_file(Link& link, const LanServerLimits& limits, const fs::path& root, const fs::path& path,
                std::string_view name, bool head) {
    // No following a link swapped in since the check, and no waiting on a pipe.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) return;
    struct stat st {};
    // What was opened is checked again: a folder on the way swapped for a
    // link since the check would have led the open out of the folder.
    std::error_code ec;
    const fs::path served = place_of(file), folder = fs::canonical(root, ec);
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || served.empty() || folder.empty() || !inside(folder, served)) {
        ::close(file);
        return;
    }
    const std::string top = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Disposition: attachment; "
        "filename=\"{}\"; filename*=UTF-8''{}\r\nConnection: close\r\n\r\n",
        content_type(path), static_cast<std::uint64_t>(st.st_size), ascii_filename(name), percent_encode(name));
    const auto deadline = answer_deadline(limits, top.size() + (head ? 0 : static_cast<std::uint64_t>(st.st_size)));
    bool ok = send_all(link, limits, top, deadline);
    if (ok && !head) ok = send_file_body(file, link, limits, deadline);
    ::close(file);
    if (ok) close_connection(link.fd);
    else abort_connection(link.fd);
}

// The part of the target after "/TOKEN" ("" or "/…"), or none when the target
// does not begin with the token. The token is compared in constant time.
std::optional<std::string_view> under_token(std::string_view target, std::string_view token) {
    if (target.size() < token.size() + 1 || target[0] != '/') return std::nullopt;
    const bool same = CRYPTO_memcmp(target.data() + 1, token.data(), token.size()) == 0;
    std::string_view rest = target.substr(token.size() + 1);
    if (!same || (!rest.empty() && rest[0] != '/')) return std::nullopt;
    return rest;
}

// What the connections of one server share. The folder is held open from
// the start: `root` names it through that handle, so whatever is later put
// at the folder's own name (a link to another of the user's folders) is
// never what is served.
struct Site {
    Site(int f, std::string t, const LanServerLimits& l)
        : fd(f), root(fs::path("/proc/self/fd") / std::to_string(f)), token(std::move(t)), limits(l), count(l) {}
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;
    ~Site() { ::close(fd); }
    const int fd;
    const fs::path root;
    const std::string token;
    const LanServerLimits limits;
    ConnectionCount count;
};

void handle_http_connection(const Site& site, Link& link) {
    const fs::path& root = site.root;
    const std::string& token = site.token;
    auto raw = read_head(link, site.limits);
    if (!raw) return;
    const std::string text = core::to_valid_utf8(*raw);
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size() && words.size() < 2) {
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    const std::string_view method = words.empty() ? std::string_view() : words[0];
    std::string_view target = words.size() > 1 ? words[1] : std::string_view("/");
    const bool head = method == "HEAD";
    auto answer = [&](std::string_view status, std::string_view type, std::string_view body, bool no_body) {
        write_http_response(link, site.limits, status, type, body, no_body);
    };
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    // Only addresses under this start's token exist; everything else is unknown.
    const auto rest = under_token(target, token);
    if (!rest) {
        answer("404 Not Found", "text/plain", "Not Found", head);
        return;
    }
    if (method != "GET" && !head) {
        answer("405 Method Not Allowed", "text/plain", "Method Not Allowed", false);
        return;
    }
    std::string name = core::to_valid_utf8(percent_decode_bytes(*rest));
    name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
    if (name.empty()) {
        answer("200 OK", "text/html; charset=utf-8", listing_page(root, token), head);
        return;
    }
    // A NUL would cut the name short on its way to the system.
    if (name.find("..") != std::string::npos || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        answer("403 Forbidden", "text/plain", "Forbidden", head);
        return;
    }
    const Resolved r = resolve_in_root(root, name);
    if (r.status == 404) {
        answer("404 Not Found", "text/plain", "Not Found", head);
    } else if (r.status == 403) {
        answer("403 Forbidden", "text/plain", "Forbidden", head);
    } else {
        serve_file(link, site.limits, root, *r.path, name, head);
    }
}

void accept_loop(int listener, std::shared_ptr<ServerLife> life, std::shared_ptr<Site> site) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (life->stop.load()) {
            if (fd >= 0) ::close(fd);
            ::close(listener);
            life->mark_closed();
            return;
        }
        if (fd < 0) {
            // Out of descriptors and the like: do not spin.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::shared_ptr<Link> link;
        try {
            link = site->count.enter(client_address(peer), fd);
            if (link) {
                std::thread([site, link] {
                    handle_http_connection(*site, *link);
                    site->count.leave(link);
                    ::close(link->fd);
                }).detach();
                continue;
            }
        } catch (const std::exception&) {
            // No memory or no thread for it: the client is refused, the server goes on.
            if (link) site->count.leave(link);
        }
        ::close(fd);
    }
}

HttpPushStatus idle_status(store::AppState& state, std::uint16_t port) {
    HttpPushStatus s;
    s.running = false;
    s.port = port;
    s.lan_ip = detect_lan_ip();
    // No server, no token: the address shows where it will be.
    s.url = fmt::format("http://{}:{}/", s.lan_ip, port);
    s.root_dir = path_text(state.exports_dir);
    s.files = count_files(state.exports_dir);
    return s;
}

struct Listing {
    std::string name;
    std::uint64_t size = 0;
    fs::file_time_type modified;
};

// What the server offers from the folder: its regular files (links followed),
// except links that lead out of it, which are not served. In listing order.
std::vector<Listing> served_files(const fs::path& root) {
    std::vector<Listing> entries;
    std::error_code ec;
    std::error_code croot;
    const fs::path canonical_root = fs::canonical(root, croot);
    fs::directory_iterator it(root, ec);
    if (ec || croot) return entries;
    for (const auto& entry : it) {
        std::error_code e;
        if (!entry.is_regular_file(e) || e) continue;
        const fs::path target = fs::canonical(entry.path(), e);
        if (e || !inside(canonical_root, target)) continue;
        Listing l;
        l.name = core::to_valid_utf8(entry.path().filename().native());
        l.size = entry.file_size(e);
        if (e) continue;
        l.modified = entry.last_write_time(e);
        if (e) continue;
        entries.push_back(std::move(l));
    }
    return entries;
}

}  // namespace

void write_http_push_status(core::json::Writer& w, const HttpPushStatus& s) {
    w.begin_object();
    w.member("running", s.running);
    w.member("port", static_cast<unsigned>(s.port));
    w.member("url", s.url);
    w.member("lanIp", s.lan_ip);
    w.member("rootDir", s.root_dir);
    w.member("files", s.files);
    w.end_object();
}

std::set<std::string> default_route_interfaces(std::string_view route_table) {
    std::set<std::string> out;
    std::istringstream lines{std::string(route_table)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream cols(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(cols >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination == "00000000" && mask == "00000000" && (flag_bits & RTF_UP) != 0) out.insert(iface);
    }
    return out;
}

std::string pick_lan_ip(const std::vector<InterfaceAddress>& addresses, const std::set<std::string>& default_ifaces) {
    auto usable = [](const InterfaceAddress& a) { return a.up && !a.loopback && a.ip != "0.0.0.0" && !a.ip.empty(); };
    for (const auto& a : addresses)
        if (usable(a) && default_ifaces.contains(a.interface)) return a.ip;
    for (const auto& a : addresses)
        if (usable(a) && is_private_ipv4(a.ip)) return a.ip;
    return "127.0.0.1";
}

bool is_private_ipv4(std::string_view ip) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return false;
    const std::uint32_t v = ntohl(a.s_addr);
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

std::string detect_lan_ip() {
    // The interfaces as the system lists them: no packet, not even a route
    // lookup towards some outside address.
    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
            char text[INET_ADDRSTRLEN] = {0};
            if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text))
                continue;
            addresses.push_back({i->ifa_name, text, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
        }
        ::freeifaddrs(list);
    }
    std::ifstream route("/proc/net/route");
    std::ostringstream table;
    table << route.rdbuf();
    return pick_lan_ip(addresses, default_route_interfaces(table.str()));
}

std::uint64_t count_files(const fs::path& folder) { return served_files(folder).size(); }

std::string size_text(std::uint64_t bytes) {
    if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1024.0 / 1024.0);
    return fmt::format("{} KB", std::max<std::uint64_t>(bytes / 1024, 1));
}

std::string listing_page(const fs::path& root, std::string_view token) {
    std::vector<Listing> entries = served_files(root);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Listing& a, const Listing& b) { return a.modified > b.modified; });
    std::string items;
    for (const auto& l : entries) {
        // The address is percent-encoded so that names with "%", "?" or "#" still lead to their file.
        items += fmt::format("<li><a href=\"/{}/{}\"><b>{}</b><span>{}</span></a></li>", token,
                             percent_encode(l.name), escape_html(l.name), size_text(l.size));
    }
    if (items.empty()) items = "<li class=\"empty\">导出目录暂无文件，请先在电脑端生成 EPUB / MOBI / PDF。</li>";
    static constexpr std::string_view style =
        "body{font-family:system-ui,-apple-system,sans-serif;margin:0;padding:24px 16px;background:#f5f7fb;color:#0f172a}"
        "main{max-width:560px;margin:0 auto;background:#fff;border:1px solid #e2e8f0;border-radius:12px;padding:18px}"
        "h1{font-size:18px;margin:0 0 6px}"
        "p{font-size:13px;color:#64748b;margin:0 0 14px}"
        "ul{list-style:none;padding:0;margin:0}"
        "li+li{border-top:1px solid #eef2f6}"
        "a{display:flex;justify-content:space-between;align-items:center;padding:12px 4px;text-decoration:none;color:#0f172a}"
        "a span{font-size:12px;color:#2457f5}"
        "li.empty{padding:18px 0;color:#64748b;font-size:13px}";
    return fmt::format(
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><title>Kordo 局域网传书</title><style>{}</style></head><body><main>"
        "<h1>Kordo 局域网传书</h1><p>点击文件名即可下载到手机</p><ul>{}</ul></main></body></html>",
        style, items);
}

store::AppResult<HttpPushStatus> start_http_push(store::AppState& state, std::optional<std::uint16_t> port_arg,
                                                 std::optional<std::string> dir, const LanServerLimits& limits) {
    const std::uint16_t port = port_arg.value_or(0) == 0 ? DEFAULT_PORT : *port_arg;
    fs::path root = state.exports_dir;
    if (dir) {
        const std::string_view trimmed = core::trim(*dir);
        if (!trimmed.empty()) root = fs::path(std::string(trimmed));
    }
    std::error_code ec;
    // The data folder's exports folder is served only as itself: a link put
    // in its place could share any folder of the user's.
    if (!dir || root == state.exports_dir) {
        if (fs::is_symlink(state.exports_dir, ec)) {
            return store::app_fail("validation", fmt::format("导出文件夹 {} 是指向别处的符号链接，局域网传书没有启动",
                                                             path_text(state.exports_dir)));
        }
    }
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    // The folder is held from here on; the exports folder is opened from the
    // data folder without following a link at its name.
    const bool own_exports = !dir || root == state.exports_dir;
    int held = -1;
    if (own_exports) {
        const int base = ::open(state.exports_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base >= 0) {
            held = ::openat(base, state.exports_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(base);
        }
    } else {
        held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (held < 0) {
        if (own_exports && (errno == ELOOP || errno == ENOTDIR)) {
            return store::app_fail("validation", fmt::format("导出文件夹 {} 是指向别处的符号链接，局域网传书没有启动",
                                                             path_text(state.exports_dir)));
        }
        return std::unexpected(store::from_io_error(std::error_code(errno, std::generic_category())));
    }
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } held_guard{held};

    std::lock_guard serial(start_mutex());
    std::optional<HttpPushServer> old;
    {
        auto g = lock_http_push_state();
        if (!g) return std::unexpected(g.error());
        old = take_and_stop(**g);
    }
    // The old listener may still hold the port for a moment.
    if (old) old->life->wait_closed(OLD_LISTENER_WAIT);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return std::unexpected(
            store::new_app_error_owned("http_bind", fmt::format("启动 HTTP 服务失败：{}", core::os_error_text(errno))));
    }
    // Lets a restart bind while connections of the old server linger; another
    // program's listener still makes the port busy.
    const int one = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
        const int err = errno;
        ::close(listener);
        if (err == EADDRINUSE) {
            return std::unexpected(
                store::new_app_error_owned("PORT_IN_USE", fmt::format("端口 {} 已被占用，请换一个端口", port)));
        }
        return std::unexpected(
            store::new_app_error_owned("http_bind", fmt::format("启动 HTTP 服务失败：{}", core::os_error_text(err))));
    }

    auto life = std::make_shared<ServerLife>();
    const std::string token = new_token();
    auto site = std::make_shared<Site>(std::exchange(held_guard.fd, -1), token, limits);
    try {
        std::thread(accept_loop, listener, life, std::move(site)).detach();
    } catch (const std::system_error& e) {
        ::close(listener);
        return std::unexpected(
            store::new_app_error_owned("http_bind", fmt::format("启动 HTTP 服务失败：{}", e.what())));
    }

    HttpPushServer server;
    server.lan_ip = detect_lan_ip();
    server.url = server_url(server.lan_ip, port, token);
    server.root = root;
    server.life = life;
    server.port = port;
    HttpPushStatus status{true, port, server.url, server.lan_ip, path_text(root), count_files(root)};
    auto g = lock_http_push_state();
    if (!g) {
        life->stop.store(true);
        wake_accept_loop(port);
        return std::unexpected(g.error());
    }
    **g = std::move(server);
    return status;
}

store::AppResult<HttpPushStatus> stop_http_push(store::AppState& state) {
    auto g = lock_http_push_state();
    if (!g) return std::unexpected(g.error());
    auto old = take_and_stop(**g);
    return idle_status(state, old ? old->port : DEFAULT_PORT);
}

store::AppResult<HttpPushStatus> http_push_status(store::AppState& state) {
    auto g = lock_http_push_state();
    if (!g) return std::unexpected(g.error());
    const auto& slot = **g;
    if (!slot) return idle_status(state, DEFAULT_PORT);
    return HttpPushStatus{true, slot->port, slot->url, slot->lan_ip, path_text(slot->root), count_files(slot->root)};
}

namespace {

Answer status_answer(const store::AppResult<HttpPushStatus>& r) { return Answer::from(r, write_http_push_status); }

const bool registered = [] {
    register_command({"start_http_push", Mode::Async, [](const Args& args, AppState& state) {
                          KORDO_ARG(port, args.opt_port("port"));
                          KORDO_ARG(dir, args.opt_text("dir"));
                          return status_answer(start_http_push(state, *port, *dir));
                      }});
    register_command({"stop_http_push", Mode::Async,
                      [](const Args&, AppState& state) { return status_answer(stop_http_push(state)); }});
    register_command({"http_push_status", Mode::Sync,
                      [](const Args&, AppState& state) { return status_answer(http_push_status(state)); }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
