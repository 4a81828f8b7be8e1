#pragma once
// Real peers of the push tests on loopback: a program started by the test that
// prints its port (or any first line) when it is ready, stopped at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "src/tests/invoke_util.hpp"

namespace kordo::testing {

class Peer {
public:
    // Starts argv and waits (up to 30 s) for the first line of its standard
    // output, or, with a port, until that port takes connections.
    explicit Peer(std::vector<std::string> argv, int port = 0) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (port > 0) {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        }
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "could not start " << argv[0];
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (port > 0) {
            ::close(fds[0]);
            while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
                ::usleep(100 * 1000);
            }
            line_ = std::to_string(port);
            EXPECT_TRUE(accepts(port)) << argv[0] << " did not get ready";
            return;
        }
        while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (auto nl = line_.find('\n'); nl != std::string::npos) line_.resize(nl);
        EXPECT_FALSE(line_.empty()) << argv[0] << " did not get ready";
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& first_line() const { return line_; }

    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

private:
    pid_t pid_ = -1;
    std::string line_;
};

// A port nobody listens on right now (bound, read and released).
// A port for a server the test starts. Taken from below the kernel's range
// of ephemeral ports, so that no client socket of a test running alongside
// can be given it between the choice and the server's bind; a port found in
// use is passed over.
inline int free_port() {
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int first = 10000;
    const int span = low > first + 1000 ? low - first : 20000;
    static std::atomic<unsigned> turn{static_cast<unsigned>(::getpid()) * 7919u};
    for (int tries = 0; tries < 200; ++tries) {
        const int port = first + static_cast<int>(turn.fetch_add(97) % static_cast<unsigned>(span));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    ADD_FAILURE() << "no free port below the ephemeral range";
    return 0;
}

// A self-signed certificate for localhost and 127.0.0.1: cert.pem and key.pem in `dir`.
inline void make_test_certificate(const std::filesystem::path& dir) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
}

// Saves the push settings (a JSON object text) through the command.
inline void save_push_settings(const Sandbox& box, const std::string& settings) {
    auto r = box.invoke("save_push_settings", R"({"settings":)" + settings + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// A server on loopback that speaks no protocol: each connection is sent
// `text` at once, then read until the client goes (at most 5 seconds).
class GarbageServer {
public:
    explicit GarbageServer(std::string text) : text_(std::move(text)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                (void)!::send(c, text_.data(), text_.size(), MSG_NOSIGNAL);
                char buf[4096];
                for (int waited = 0; waited < 5000 && !stop_; waited += 100) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
                }
                ::close(c);
            }
        });
    }
    ~GarbageServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    GarbageServer(const GarbageServer&) = delete;
    GarbageServer& operator=(const GarbageServer&) = delete;
    int port() const { return port_; }

private:
    std::string text_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kordo::testing
