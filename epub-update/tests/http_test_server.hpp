#pragma once
// A small HTTP/1.1 server on loopback for the client tests: each connection
// gets one answer from the test's handler and is closed. It records every
// request so that tests can look at what the client sent.
//
//   kordo::testing::HttpTestServer server([](const auto& req) {
//       return kordo::testing::HttpReply{200, {}, "hello"};
//   });
//   server.url("/x")  // "http://127.0.0.1:PORT/x"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kordo::testing {

struct HttpSeen {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delay_ms = 0;        // wait before answering at all
    // Has no effect when trickle_ms is positive. The Content-Length still announces the whole
    // body, so the client goes on waiting: of 5 bytes it gets 2.
    bool stall_body = false;  // send the headers and half the body, then go quiet
    int trickle_ms = 0;       // send the body one byte at a time, this far apart
};

class HttpTestServer {
public:
    using Handler = std::function<HttpReply(const HttpSeen&)>;

    // The handler runs on the worker threads, and two open connections can call it at the same
    // time, so state it shares needs its own locking.
    explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last: the loop uses fd_ and workers_, which are ready by now. The socket already
        // listens, so early clients wait in its queue.
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpTestServer() {
        // The accept thread is joined first, since it alone adds to workers_. The listening socket
        // is closed last because that thread polls it.
        stop_ = true;
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    // The threads hold this object's address, so it must stay where it was built.
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    std::vector<HttpSeen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice stop_ when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    // Reads until the header end and the announced body; false on a closed peer.
    bool read_request(int c, HttpSeen& req) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            if (!wait_readable(c)) return false;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
            // The blank line may arrive split over two reads, so all data so far is searched.
            head_end = data.find("\r\n\r\n");
        }
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4 on.
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A header sent twice keeps its last value.
                req.headers[name] = value;
            }
            pos = e + 2;
        }
        std::size_t want = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
        // The reads above may have taken part of the body already. Without a Content-Length, want
        // is 0 and nothing more is read.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            if (!wait_readable(c)) return false;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool wait_readable(int c) {
        // 200 polls of 50 ms give a silent peer about 10 seconds.
        for (int i = 0; i < 200 && !stop_; ++i) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void sleep_unless_stopping(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void send_all(int c, std::string_view s) {
        while (!s.empty()) {
            // MSG_NOSIGNAL turns a client that hung up into an error return here; SIGPIPE would
            // end the whole test program.
            ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void serve(int c) {
        HttpSeen req;
        if (read_request(c, req)) {
            {
                // The lock is released before the handler runs, so a handler may call seen()
                // itself.
                std::lock_guard lock(mu_);
                seen_.push_back(req);
            }
            HttpReply reply = handler_(req);
            if (reply.delay_ms > 0) sleep_unless_stopping(reply.delay_ms);
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
            for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(c, head);
            if (req.method != "HEAD") {
                if (reply.trickle_ms > 0) {
                    for (std::size_t i = 0; i < reply.body.size() && !stop_; ++i) {
                        send_all(c, std::string_view(reply.body).substr(i, 1));
                        sleep_unless_stopping(reply.trickle_ms);
                    }
                } else if (reply.stall_body) {
                    send_all(c, std::string_view(reply.body).substr(0, reply.body.size() / 2));
                    sleep_unless_stopping(3000);
                } else {
                    send_all(c, reply.body);
                }
            }
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    // Mutable so that the const seen() can lock it.
    mutable std::mutex mu_;
    std::vector<HttpSeen> seen_;
};

}  // namespace kordo::testing
