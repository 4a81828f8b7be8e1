// The LAN download server: requests of every kind against a running server in
// this process, the listing page, the start/stop life cycle, and the commands
// through `kordo invoke`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "epub-store/src/schema.hpp"
#include "src/commands/push/lan_server.hpp"
#include "src/tests/invoke_util.hpp"
#include "src/tests/push_test_util.hpp"

namespace fs = std::filesystem;
using kordo::testing::TempDir;
using kordo::testing::write_file;

namespace kordo::app {
namespace {

std::unique_ptr<store::AppState> state_in(const fs::path& root) {
    auto conn = store::Connection::open_memory();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(store::migrate_library(*conn));
    return std::make_unique<store::AppState>(root, root / "library.db", root / "books", root / "exports",
                                             root / "logs", std::nullopt, std::move(*conn));
}

// A connected socket to the port on loopback, from the given local address.
int connect_to(int port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &me.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes as they are and reads the whole answer.
std::string raw_request(int port, std::string_view request, const char* from = "127.0.0.1") {
    const int fd = connect_to(port, from);
    if (fd < 0) return "connect failed";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string get(int port, std::string_view target, std::string_view method = "GET") {
    return raw_request(port, fmt::format("{} {} HTTP/1.1\r\nHost: phone\r\n\r\n", method, target));
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Sends the request from the address on a socket with a small receive
// window, so that the kernel cannot take the answer off the server's hands;
// whoever holds the socket decides how much is read.
int ask_with_small_window(int port, const std::string& from, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << from;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << from;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
}

// True once the server has ended the connection (closed or reset), found
// without reading a byte of what it sent.
bool ended_unread(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class HttpPushServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = state_in(tmp_.path());
        exports_ = tmp_.path() / "exports";
        port_ = testing::free_port();
        write_file(exports_ / "书.epub", "EPUB-BYTES");
        write_file(exports_ / "书 1.epub", "x");
        write_file(exports_ / "Book.EPUB", "upper");
        write_file(exports_ / "a#1%.txt", "odd name");
        write_file(exports_ / "sub" / "x.epub", "nested");
        write_file(tmp_.path() / "secret.txt", "outside");
        fs::create_symlink(tmp_.path() / "secret.txt", exports_ / "out-link.epub");
        auto started = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt);
        ASSERT_TRUE(started) << started.error().message;
        token_ = token_of(started->url);
        ASSERT_EQ(token_.size(), 16u) << started->url;
    }
    // The token part of "http://IP:PORT/TOKEN/".
    static std::string token_of(const std::string& url) {
        const auto end = url.size() - 1;
        const auto start = url.rfind('/', end - 1) + 1;
        return url.substr(start, end - start);
    }
    std::string at(std::string_view rest) const { return "/" + token_ + std::string(rest); }
    void TearDown() override { (void)stop_http_push(*state_); }

    TempDir tmp_;
    std::unique_ptr<store::AppState> state_;
    fs::path exports_;
    int port_ = 0;
    std::string token_;
};

TEST_F(HttpPushServerTest, AnswersEachKindOfRequest) {
    struct Case {
        std::string request;
        std::string status;
        std::string body;  // checked when not empty
    };
    const std::string listing = "text/html; charset=utf-8";
    std::string wrong = token_;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    const std::string ok = "HTTP/1.1 200 OK", forbidden = "HTTP/1.1 403 Forbidden", missing = "HTTP/1.1 404 Not Found";
    const Case cases[] = {
        // Without this start's token nothing exists, whatever the form.
        {"GET / HTTP/1.1\r\n\r\n", missing, "Not Found"},
        {"GET\r\n\r\n", missing, "Not Found"},
        {"GET /?x=1 HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /%E4%B9%A6.epub HTTP/1.1\r\n\r\n", missing, "Not Found"},
        {"GET /" + wrong + "/ HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /" + wrong + "/%E4%B9%A6.epub HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /" + token_.substr(0, 15) + "/ HTTP/1.1\r\n\r\n", missing, ""},
        {"GET " + at("x/") + " HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /" + token_ + "%2F HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /%2e%2e/" + token_ + "/ HTTP/1.1\r\n\r\n", missing, ""},
        {"GET /" + token_ + "/../ HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"POST / HTTP/1.1\r\n\r\n", missing, ""},
        // With it: the listing, the files, and nothing outside the folder.
        {"GET " + at("/") + " HTTP/1.1\r\n\r\n", ok, ""},
        {"GET " + at("") + " HTTP/1.1\r\n\r\n", ok, ""},
        {"GET " + at("//") + " HTTP/1.1\r\n\r\n", ok, ""},
        {"GET " + at("/?x=1") + " HTTP/1.1\r\n\r\n", ok, ""},
        {"GET " + at("/%E4%B9%A6.epub") + " HTTP/1.1\r\n\r\n", ok, "EPUB-BYTES"},
        {"GET " + at("/a%231%25.txt") + " HTTP/1.1\r\n\r\n", ok, "odd name"},
        {"GET " + at("/a..b.epub") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/%2e%2e/secret.txt") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/../secret.txt") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/sub/x.epub") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/%5Cx") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/sub") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/out-link.epub") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/%2Ftmp%2Fsecret.txt") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/%E4%B9%A6.epub%00.x") + " HTTP/1.1\r\n\r\n", forbidden, "Forbidden"},
        {"GET " + at("/missing.epub") + " HTTP/1.1\r\n\r\n", missing, "Not Found"},
        {"GET " + at("/%zz") + " HTTP/1.1\r\n\r\n", missing, "Not Found"},
        {"POST " + at("/") + " HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
        {"get " + at("/") + " HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
    };
    for (const auto& c : cases) {
        const std::string r = raw_request(port_, c.request);
        EXPECT_EQ(status_line(r), c.status) << c.request;
        if (!c.body.empty()) {
            EXPECT_EQ(body(r), c.body) << c.request;
        }
    }
    const std::string page = get(port_, at("/"));
    EXPECT_NE(page.find("Content-Type: " + listing + "\r\n"), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos) << "a link out of the folder is not offered";

    const std::string file = get(port_, at("/%E4%B9%A6%201.epub"));
    EXPECT_NE(file.find("Content-Type: application/epub+zip\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Content-Disposition: attachment; filename=\"__1.epub\"; filename*=UTF-8''%E4%B9%A6%201.epub\r\n"),
              std::string::npos)
        << file;
    EXPECT_NE(get(port_, at("/Book.EPUB")).find("Content-Type: application/octet-stream\r\n"), std::string::npos);

    const std::string head = get(port_, at("/%E4%B9%A6.epub"), "HEAD");
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
    EXPECT_EQ(body(head), "");
    const std::string page_head = get(port_, at("/"), "HEAD");
    EXPECT_NE(page_head.find(fmt::format("Content-Length: {}\r\n", body(page).size())), std::string::npos);
    EXPECT_EQ(body(page_head), "");
}

TEST_F(HttpPushServerTest, ListingLinksWorkInARealClient) {
    // curl follows the page's own link for the awkward name.
    const std::string page = body(get(port_, at("/")));
    const auto link = page.find("href=\"" + at("/a"));
    ASSERT_NE(link, std::string::npos) << page;
    const std::string href = page.substr(link + 6, page.find('"', link + 6) - link - 6);
    EXPECT_EQ(href, at("/a%231%25.txt"));
    const std::string cmd = fmt::format("curl -sf 'http://127.0.0.1:{}{}'", port_, href);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[64] = {0};
    const auto n = std::fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "odd name");
}

TEST_F(HttpPushServerTest, LifeCycle) {
    auto status = http_push_status(*state_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->port, port_);
    EXPECT_EQ(status->url, fmt::format("http://{}:{}/{}/", status->lan_ip, port_, token_));
    EXPECT_EQ(status->root_dir, exports_.string());
    EXPECT_EQ(status->files, 4u) << "what is served: regular files, links that stay inside, no folders";

    // A restart on the same port replaces the running server at once.
    const fs::path other = tmp_.path() / "other";
    auto again = start_http_push(*state_, static_cast<std::uint16_t>(port_), "  " + other.string() + " ");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->root_dir, other.string());
    EXPECT_EQ(again->files, 0u);
    // Each start draws a new token; the old address is gone.
    const std::string fresh = token_of(again->url);
    EXPECT_NE(fresh, token_);
    EXPECT_EQ(status_line(get(port_, at("/"))), "HTTP/1.1 404 Not Found");
    EXPECT_NE(body(get(port_, "/" + fresh + "/")).find("导出目录暂无文件"), std::string::npos);

    // A port another program holds: refused, and nothing runs afterwards.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const int busy = testing::free_port();
    a.sin_port = htons(static_cast<std::uint16_t>(busy));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto refused = start_http_push(*state_, static_cast<std::uint16_t>(busy), std::nullopt);
    ::close(holder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), store::new_app_error("PORT_IN_USE", fmt::format("端口 {} 已被占用，请换一个端口", busy)));
    EXPECT_FALSE(http_push_status(*state_)->running);

    auto stopped = stop_http_push(*state_);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->running);
    EXPECT_EQ(stopped->port, 8080);
    EXPECT_EQ(stopped->root_dir, exports_.string());
}

TEST_F(HttpPushServerTest, StopEndsTheServer) {
    auto stopped = stop_http_push(*state_);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->port, port_);
    EXPECT_FALSE(stopped->running);
    // The listener closes once its accept returns.
    std::string r;
    for (int i = 0; i < 50; ++i) {
        r = get(port_, at("/"));
        if (r == "connect failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r, "connect failed");
}

// The folder is held from the start: one put at its name while the server
// runs (a link to another of the user's folders, by whoever writes the data
// folder) is never listed or served.
TEST_F(HttpPushServerTest, AFolderSwappedInWhileItRunsIsNotServed) {
    const fs::path mine = tmp_.path() / "mine";
    write_file(mine / "private.epub", "PRIVATE");
    fs::rename(exports_, tmp_.path() / "exports.moved");
    fs::create_directory_symlink(mine, exports_);
    const std::string page = body(get(port_, at("/")));
    EXPECT_NE(page.find("Book.EPUB"), std::string::npos) << page;
    EXPECT_EQ(page.find("private"), std::string::npos) << page;
    EXPECT_EQ(status_line(get(port_, at("/private.epub"))), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body(get(port_, at("/Book.EPUB"))), "upper");

    // Started again now, the link is refused in words.
    auto refused = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("符号链接"), std::string::npos) << refused.error().message;
}

TEST_F(HttpPushServerTest, SlowClientsCannotLockOthersOut) {
    // 64 connections that never send a byte, all from one address.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another client is served while the idle ones still hold their slots
    // (until the head time-out): some of them are still open when it is.
    const std::string r = raw_request(port_, "GET " + at("/") + " HTTP/1.1\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    const auto still_open = std::count_if(idle.begin(), idle.end(), [](int fd) {
        char c;
        errno = 0;
        return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
    });
    EXPECT_GE(still_open, 1) << "the other client waited for the idle ones to be dropped";
    // The idle ones were either refused at once (over the per-client limit) or
    // are dropped after the short head time-out; none is still held at 7 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    int refused_fast = 0;
    for (int fd : idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeval tv{static_cast<time_t>(std::max<long long>(left.count(), 1) / 1000),
                   static_cast<suseconds_t>(std::max<long long>(left.count(), 1) % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const auto before = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "still held open: " << errno;
        if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(500)) ++refused_fast;
        ::close(fd);
    }
    EXPECT_GE(refused_fast, 56);
}

// Holds connections open by sending a byte now and then, until stopped.
class Trickler {
public:
    Trickler(std::vector<int> fds, std::chrono::milliseconds every) : fds_(std::move(fds)) {
        thread_ = std::thread([this, every] {
            while (!stop_.load()) {
                for (int fd : fds_) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (auto slept = std::chrono::milliseconds(0); slept < every && !stop_.load();
                     slept += std::chrono::milliseconds(50))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Trickler() {
        stop_.store(true);
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True when the peer has closed the connection within `limit` (what it sent before is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

TEST_F(HttpPushServerTest, ClientsThatKeepSendingAfterTheirRequestDoNotHoldTheServer) {
    // Every slot taken: 16 addresses with 8 connections each, each sending a
    // request and then a byte a second.
    std::vector<int> held;
    for (int a = 1; a <= 16; ++a) {
        const std::string from = fmt::format("127.0.0.{}", a);
        for (int i = 0; i < 8; ++i) {
            const int fd = connect_to(port_, from.c_str());
            ASSERT_GE(fd, 0) << from;
            const std::string request = "GET " + at("/") + " HTTP/1.1\r\n\r\n";
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            held.push_back(fd);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    Trickler trickle(held, std::chrono::milliseconds(1000));
    // A phone on another address gets its file soon all the same.
    std::string got;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
        got = raw_request(port_, "GET " + at("/%E4%B9%A6.epub") + " HTTP/1.1\r\n\r\n", "127.0.0.100");
        if (status_line(got) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body(got), "EPUB-BYTES");
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Reads every connection a little now and then, as a phone on a bad line would, until stopped.
class SlowReaders {
public:
    SlowReaders(std::vector<int> fds, std::size_t bytes, std::chrono::milliseconds every) : fds_(std::move(fds)) {
        received_.assign(fds_.size(), 0);
        ended_.assign(fds_.size(), false);
        thread_ = std::thread([this, bytes, every] {
            std::vector<char> buf(bytes);
            while (!stop_.load()) {
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    if (ended_[i]) continue;
                    const ssize_t n = ::recv(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0) received_[i] += static_cast<std::size_t>(n);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        ended_[i] = true;
                        ++ended_so_far_;
                    }
                }
                for (auto slept = std::chrono::milliseconds(0); slept < every && !stop_.load();
                     slept += std::chrono::milliseconds(50))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~SlowReaders() {
        stop();
        for (int fd : fds_) ::close(fd);
    }
    // How many connections have ended so far (while it reads).
    std::size_t ended_so_far() const { return ended_so_far_.load(); }
    // Once stopped: how many connections ended, and the most bytes any one got.
    std::size_t ended() {
        stop();
        return static_cast<std::size_t>(std::count(ended_.begin(), ended_.end(), true));
    }
    std::size_t most_received() {
        stop();
        return *std::max_element(received_.begin(), received_.end());
    }

private:
    void stop() {
        if (!stop_.exchange(true)) thread_.join();
    }
    std::vector<int> fds_;
    std::vector<std::size_t> received_;
    std::vector<bool> ended_;
    std::atomic<std::size_t> ended_so_far_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_{};
};

TEST_F(HttpPushServerTest, SlowReadersAreDroppedAtTheirDeadlineAndSomeoneNewGetsIn) {
    // Short deadlines for the test: 6 s plus the size at 1 MiB/s, long beside
    // what serving the phone takes even on a loaded machine.
    LanServerLimits limits;
    limits.answer_base = std::chrono::milliseconds(6000);
    limits.min_bytes_per_second = 1024 * 1024;
    auto started = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt, limits);
    ASSERT_TRUE(started) << started.error().message;
    token_ = token_of(started->url);
    const std::string big(4 * 1024 * 1024, 'b');
    write_file(exports_ / "big.bin", big);
    const std::string request = "GET " + at("/big.bin") + " HTTP/1.1\r\n\r\n";

    auto ask = [&](const std::string& from) { return ask_with_small_window(port_, from, request); };
    // Every slot asked for: 16 addresses with 8 connections each.
    std::vector<int> slow;
    for (int a = 1; a <= 16; ++a)
        for (int i = 0; i < 8; ++i) slow.push_back(ask(fmt::format("127.0.0.{}", a)));
    // One more that never reads at all.
    const int silent = ask("127.0.0.99");
    SlowReaders readers(slow, 64 * 1024, std::chrono::milliseconds(2000));
    // The first 12 addresses fill the shared slots, the last 4 get a reserved
    // one each and their 7 other connections are closed once the server
    // accepts them. A loaded machine accepts the queue slowly; the phone is
    // timed from when the server has taken up what came before it, not from
    // its place in that queue.
    const std::size_t refused = 4 * 7;
    const auto queued = std::chrono::steady_clock::now();
    while (readers.ended_so_far() < refused && std::chrono::steady_clock::now() - queued < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();

    // A phone on another address gets the whole file at once, at the first try.
    const std::string got = raw_request(port_, request, "127.0.0.100");
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body(got) == big) << body(got).size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "served only once others were dropped";

    // Past the deadline (10 s from each answer's start) every slow reader is
    // dropped without the whole file (which at its pace would take two
    // minutes), and so is the silent one. A loaded machine starts the answers
    // and notices the drops later, so the wait is for the drops themselves.
    while (readers.ended_so_far() < slow.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readers.ended(), slow.size());
    EXPECT_LT(readers.most_received(), big.size());
    std::size_t silent_got = 0;
    ssize_t n = 0;
    for (char buf[65536]; (n = ::recv(silent, buf, sizeof buf, MSG_DONTWAIT)) > 0;) silent_got += static_cast<std::size_t>(n);
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << "still open";
    EXPECT_LT(silent_got, big.size());
    ::close(silent);
}

// Clients that ask for a large file and never read, from more addresses
// than there are reserved slots: the answer deadline alone would hold every
// slot for a quarter of an hour.
TEST_F(HttpPushServerTest, NeverReadingClientsOfManyAddressesLeaveRoomForSomeoneNew) {
    const fs::path big = exports_ / "big.bin";
    write_file(big, "");
    fs::resize_file(big, 64u << 20);
    const std::string request = "GET " + at("/big.bin") + " HTTP/1.1\r\n\r\n";
    // Eight connections from each of 12 addresses take the shared slots; one
    // from each of 48 more takes a reserved one while any is left.
    std::vector<int> silent;
    for (int a = 1; a <= 60; ++a) {
        for (int i = 0; i < (a <= 12 ? 8 : 1); ++i) {
            silent.push_back(ask_with_small_window(port_, fmt::format("127.0.0.{}", a), request));
        }
    }
    // Someone new (a phone trying again now and then) gets the whole file
    // well within a minute.
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        got = raw_request(port_, request, "127.0.0.200");
        if (status_line(got) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(got).size(), std::size_t{64} << 20);
    for (int fd : silent) ::close(fd);
}

TEST_F(HttpPushServerTest, AClientThatTakesNothingIsDroppedAtTheStallLimitNotTheDeadline) {
    LanServerLimits limits;
    limits.stall_limit = std::chrono::milliseconds(500);
    auto started = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt, limits);
    ASSERT_TRUE(started) << started.error().message;
    token_ = token_of(started->url);
    const fs::path big = exports_ / "big.bin";
    write_file(big, "");
    fs::resize_file(big, 64u << 20);
    // Its deadline is over a quarter of an hour away (15 s and 64 MiB at 64 KiB/s).
    const int fd = ask_with_small_window(port_, "127.0.0.7", "GET " + at("/big.bin") + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ended_unread(fd, std::chrono::seconds(60)));
    ::close(fd);
}

// A slow but steady reader takes bytes all the time, yet the kernel wakes the
// writer only once a large part of the send buffer is free, which at this
// pace takes longer than the stall limit: it must be served to the end.
TEST_F(HttpPushServerTest, ASteadySlowReaderIsServedToTheEnd) {
    LanServerLimits limits;
    limits.stall_limit = std::chrono::milliseconds(1000);
    auto started = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt, limits);
    ASSERT_TRUE(started) << started.error().message;
    token_ = token_of(started->url);
    std::string file(6u << 20, 'x');
    for (std::size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>('a' + i / 4096 % 26);
    write_file(exports_ / "book.bin", file);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + at("/book.bin") + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // 64 KiB every 100 ms, about ten times the floor the deadline allows.
    SlowReaders reader({fd}, 64 * 1024, std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    while (reader.ended_so_far() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reader.ended(), 1u);
    EXPECT_GT(reader.most_received(), file.size()) << "the answer was cut short";
    ::close(fd);
}

// Many addresses that each take a trickle of a large book (a kilobyte a
// second, through a tiny window) and come straight back when dropped: on a
// full server a slot is earned by pace, so phones that come now get their
// books at the first try and a steady reader already served finishes. The
// pace floor is scaled down from 16 KiB in 10 s to keep the test short.
TEST_F(HttpPushServerTest, TricklingClientsOfManyAddressesCannotHoldTheServer) {
    LanServerLimits limits;
    limits.max_connections = 32;
    limits.reserved_for_new = 8;
    limits.floor_bytes = 16 * 1024;
    limits.floor_window = std::chrono::milliseconds(1000);
    limits.evict_after = std::chrono::milliseconds(500);
    auto started = start_http_push(*state_, static_cast<std::uint16_t>(port_), std::nullopt, limits);
    ASSERT_TRUE(started) << started.error().message;
    token_ = token_of(started->url);
    std::string book(2u << 20, 'b');
    for (std::size_t i = 0; i < book.size(); i += 4096) book[i] = static_cast<char>('a' + i / 4096 % 26);
    write_file(exports_ / "book.bin", book);
    const std::string request = "GET " + at("/book.bin") + " HTTP/1.1\r\n\r\n";

    // A steady reader, 16 KiB every 100 ms: still reading when the last phone is done.
    const int steady_fd = connect_to(port_, "127.0.3.1");
    ASSERT_GE(steady_fd, 0);
    ASSERT_EQ(::send(steady_fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    SlowReaders steady({steady_fd}, 16 * 1024, std::chrono::milliseconds(100));

    // Three connections from each of 24 addresses, each read 256 bytes every
    // 250 ms, each opened again as soon as it ends.
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread attack([&] {
        std::vector<std::pair<std::string, int>> held;
        for (int a = 1; a <= 24; ++a)
            for (int i = 0; i < 3; ++i) {
                const std::string from = fmt::format("127.0.0.{}", a);
                held.emplace_back(from, ask_with_small_window(port_, from, request));
            }
        char buf[256];
        while (!stop.load()) {
            for (auto& [from, fd] : held) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fd);
                    ++dropped;
                    fd = ask_with_small_window(port_, from, request);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        for (auto& [from, fd] : held) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Fresh phones, one after another, each from an address of its own.
    int whole = 0;
    const int tries = 10;
    for (int i = 1; i <= tries; ++i) {
        const std::string got = raw_request(port_, request, fmt::format("127.0.2.{}", i).c_str());
        if (status_line(got) == "HTTP/1.1 200 OK" && body(got) == book) ++whole;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(whole, tries * 9 / 10);

    while (steady.ended_so_far() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(steady.most_received(), book.size()) << "the steady reader was cut short";
    stop.store(true);
    attack.join();
    EXPECT_GT(dropped.load(), 0) << "no trickling client was ever dropped";
}

TEST_F(HttpPushServerTest, ATrickledRequestHeadIsDroppedAtItsDeadline) {
    // A byte every four seconds: each wait alone is short, the head is not.
    // Dropped at its deadline (5 s), never before; the trickle would hold it
    // for ever, so a close long after that shows only a slow machine.
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    Trickler trickle({fd}, std::chrono::milliseconds(4000));
    EXPECT_TRUE(closed_within(fd, std::chrono::milliseconds(30000)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(HttpPushLanAddress, ReadFromTheInterfacesAndTheRoutingTable) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t0101000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "down0\t00000000\t0101000A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
    EXPECT_EQ(default_route_interfaces(table), (std::set<std::string>{"eth1"}));
    EXPECT_TRUE(default_route_interfaces("").empty());

    const InterfaceAddress lo{"lo", "127.0.0.1", true, true};
    const InterfaceAddress docker{"docker0", "172.17.0.1", true, false};
    const InterfaceAddress wlan{"wlan0", "192.168.0.23", true, false};
    const InterfaceAddress eth{"eth1", "10.0.1.5", true, false};
    const InterfaceAddress eth_down{"eth1", "10.0.9.9", false, false};
    const InterfaceAddress pub{"ppp0", "203.0.113.7", true, false};
    struct Case {
        std::vector<InterfaceAddress> addresses;
        std::set<std::string> defaults;
        const char* expect;
    };
    const Case cases[] = {
        {{lo, docker, wlan, eth}, {"eth1"}, "10.0.1.5"},            // the default route's interface first
        {{lo, eth_down, eth}, {"eth1"}, "10.0.1.5"},                // an address that is down is passed over
        {{lo, pub, docker, wlan}, {}, "172.17.0.1"},                // no default route: the first private one
        {{lo, pub}, {"ppp0"}, "203.0.113.7"},                       // a public address with the default route
        {{lo, pub}, {}, "127.0.0.1"},
        {{lo}, {"lo"}, "127.0.0.1"},
        {{}, {}, "127.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_lan_ip(c.addresses, c.defaults), c.expect) << c.expect;
    for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1"}) EXPECT_TRUE(is_private_ipv4(ip)) << ip;
    for (const char* ip : {"172.32.0.1", "172.15.0.1", "192.169.0.1", "11.0.0.1", "x"}) EXPECT_FALSE(is_private_ipv4(ip)) << ip;

    // This machine's answer is one of its own addresses.
    const std::string here = detect_lan_ip();
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, here.c_str(), &a), 1) << here;
}

TEST(HttpPushListing, SizesEscapingOrderAndEmpty) {
    struct Size {
        std::uint64_t bytes;
        const char* text;
    };
    for (const Size s : {Size{0, "1 KB"}, Size{1023, "1 KB"}, Size{2048, "2 KB"}, Size{1048575, "1023 KB"},
                         Size{1048576, "1.0 MB"}, Size{1572864, "1.5 MB"}}) {
        EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;
    }
    TempDir tmp;
    EXPECT_NE(listing_page(tmp.path(), "tok").find(
                  "<ul><li class=\"empty\">导出目录暂无文件，请先在电脑端生成 EPUB / MOBI / PDF。</li></ul>"),
              std::string::npos);
    fs::create_directories(tmp.path() / "only-a-folder");
    EXPECT_NE(listing_page(tmp.path(), "tok").find("li class=\"empty\""), std::string::npos);

    const auto now = fs::file_time_type::clock::now();
    write_file(tmp.path() / "old.txt", "o");
    write_file(tmp.path() / "a&<\">'.epub", std::string(2048, 'x'));
    fs::last_write_time(tmp.path() / "old.txt", now - std::chrono::hours(2));
    fs::last_write_time(tmp.path() / "a&<\">'.epub", now - std::chrono::hours(1));
    const std::string page = listing_page(tmp.path(), "tok");
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">", 0), 0u);
    const auto newer = page.find("<li><a href=\"/tok/a%26%3C%22%3E%27.epub\"><b>a&amp;&lt;&quot;>'.epub</b><span>2 KB</span></a></li>");
    const auto older = page.find("<li><a href=\"/tok/old.txt\"><b>old.txt</b><span>1 KB</span></a></li>");
    ASSERT_NE(newer, std::string::npos) << page;
    ASSERT_NE(older, std::string::npos) << page;
    EXPECT_LT(newer, older);
}

TEST(HttpPushCommands, ThroughInvoke) {
    testing::Sandbox box;
    auto idle = box.invoke("http_push_status");
    ASSERT_EQ(idle.exit_code, 0) << idle.out;
    auto v = idle.json();
    EXPECT_EQ(testing::keys(v), (std::vector<std::string>{"running", "port", "url", "lanIp", "rootDir", "files"}));
    EXPECT_FALSE(testing::at(v, "running").boolean);
    EXPECT_EQ(testing::at(v, "port").uint_value, 8080u);
    EXPECT_EQ(testing::at(v, "url").string, "http://" + testing::at(v, "lanIp").string + ":8080/");
    EXPECT_EQ(testing::at(v, "rootDir").string, (box.data_dir() / "exports").string());

    const int port = testing::free_port();
    auto started = box.invoke("start_http_push", fmt::format(R"({{"port":{},"dir":null}})", port));
    ASSERT_EQ(started.exit_code, 0) << started.out;
    EXPECT_TRUE(testing::at(started.json(), "running").boolean);
    EXPECT_EQ(testing::at(started.json(), "port").uint_value, static_cast<std::uint64_t>(port));
    const std::string url = testing::at(started.json(), "url").string;
    EXPECT_TRUE(url.starts_with(fmt::format("http://{}:{}/", testing::at(started.json(), "lanIp").string, port))) << url;
    EXPECT_EQ(url.size(), fmt::format("http://{}:{}/", testing::at(started.json(), "lanIp").string, port).size() + 17)
        << url;

    auto stopped = box.invoke("stop_http_push");
    EXPECT_EQ(stopped.out, idle.out);
    auto bad = box.invoke("start_http_push", R"({"port":70000})");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.out.find("invalid args `port` for command `start_http_push`"), std::string::npos) << bad.out;

    // A link planted in place of the exports folder would share what it leads
    // to: the program does not start with it, and says which link it is.
    const auto elsewhere = box.dir() / "private";
    testing::write_file(elsewhere / "diary.txt", "mine");
    std::filesystem::remove_all(box.data_dir() / "exports");
    std::filesystem::create_directory_symlink(elsewhere, box.data_dir() / "exports");
    for (const std::string& args : {fmt::format(R"({{"port":{}}})", port),
                                    fmt::format(R"({{"port":{},"dir":{}}})", port, core::json::quote((box.data_dir() / "exports").string()))}) {
        auto refused = box.invoke("start_http_push", args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find((box.data_dir() / "exports").string() + " 是一个符号链接"), std::string::npos) << refused.err;
        EXPECT_FALSE(testing::Peer::accepts(port)) << "no server was started";
    }
}

}  // namespace
}  // namespace kordo::app
