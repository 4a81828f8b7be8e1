#pragma once
// Black-box runs of `kordo invoke` for the command tests.
//
//   kordo::testing::Sandbox box;                    // temp folder with a copy of kordo
//   auto r = box.invoke("set_setting", R"({"key":"a","value":1})");
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.out, "null");                       // the answer, trailing line feed removed
//   r.json();                                       // the answer parsed
//   r.events;                                       // (name, payload JSON) per stderr event line
//
// The copy's portable data folder is box.data_dir() (dir()/data), so every
// sandbox has its own library; XDG_DATA_HOME points into the sandbox too, so
// nothing reaches the real home folder, and no session bus (so no secret
// store) is reachable unless a test names one. Use box.prepare() to lay out files
// before the first call, and box.with_env() for further variables.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/json.hpp"

extern char** environ;

namespace kordo::testing {

namespace fs = std::filesystem;

struct InvokeResult {
    int exit_code = -1;
    std::string out;  // stdout without its final line feed: the answer's JSON
    std::string err;  // stderr as written
    // Each stderr line "NAME JSON" whose name contains "://" (an event).
    std::vector<std::pair<std::string, std::string>> events;

    core::json::Value json() const {
        auto v = core::json::parse(out);
        EXPECT_TRUE(v) << "stdout is not JSON: " << out;
        return v ? *v : core::json::Value{};
    }
    // The answer's "code" member (for AppError answers), or "".
    std::string code() const {
        auto v = json();
        const auto* c = v.find("code");
        return c && c->is_string() ? c->string : std::string();
    }
    std::string message() const {
        auto v = json();
        const auto* m = v.find("message");
        return m && m->is_string() ? m->string : std::string();
    }
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A fresh temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "kordo-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class Sandbox {
public:
    // Copies (or hard-links) the built program into a new temp folder as `dir()/kordo`.
    Sandbox() {
        exe_ = tmp_.path() / "kordo";
        std::error_code ec;
        fs::create_hard_link(KORDO_BINARY, exe_, ec);
        if (ec) fs::copy_file(KORDO_BINARY, exe_);
        // The page renderer's module goes with it, as it lies beside the program.
        const fs::path pages = fs::path(KORDO_BINARY).parent_path() / "kordo-pdf-pages.so";
        if (fs::exists(pages)) {
            fs::create_hard_link(pages, tmp_.path() / pages.filename(), ec);
            if (ec) fs::copy_file(pages, tmp_.path() / pages.filename());
        }
        env_["XDG_DATA_HOME"] = (tmp_.path() / "xdg").string();
        // Nor the user's session bus: passwords would go to the real keyring.
        // A bus address that leads nowhere leaves the program without a secret store.
        env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp_.path() / "no-session-bus").string();
    }

    const fs::path& dir() const { return tmp_.path(); }
    fs::path data_dir() const { return tmp_.path() / "data"; }
    fs::path exe() const { return exe_; }
    fs::path xdg_data_home() const { return tmp_.path() / "xdg"; }

    // Sets (or with nullopt removes) an environment variable of the runs.
    void with_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

    // Runs `kordo invoke NAME [JSON]`; `stdin_data` feeds standard input (for
    // the "-" and "--bytes" forms).
    InvokeResult invoke(std::string_view name, std::optional<std::string_view> json = std::nullopt,
                        std::string_view stdin_data = {}) const {
        std::vector<std::string> args = {exe_.string(), "invoke", std::string(name)};
        if (json) args.emplace_back(*json);
        return run(args, stdin_data);
    }

    // Runs the program with any arguments (argv[0] is added).
    InvokeResult run_args(const std::vector<std::string>& rest, std::string_view stdin_data = {}) const {
        std::vector<std::string> args = {exe_.string()};
        args.insert(args.end(), rest.begin(), rest.end());
        return run(args, stdin_data);
    }

    // The raw bytes-payload form: stdin is sent as the call's payload.
    InvokeResult invoke_bytes(std::string_view name, std::string_view bytes) const {
        return run({exe_.string(), "invoke", std::string(name), "--bytes"}, bytes);
    }

    // Starts `kordo invoke NAME [JSON]` without waiting for it (its output goes
    // to files in the sandbox); the caller ends and reaps the process.
    pid_t start_invoke(std::string_view name, std::optional<std::string_view> json = std::nullopt) const {
        std::vector<std::string> args = {exe_.string(), "invoke", std::string(name)};
        if (json) args.emplace_back(*json);
        return spawn(args, {});
    }

private:
    pid_t spawn(const std::vector<std::string>& args, std::string_view stdin_data) const {
        const fs::path in_path = tmp_.path() / ".stdin";
        const fs::path out_path = tmp_.path() / ".stdout";
        const fs::path err_path = tmp_.path() / ".stderr";
        write_file(in_path, stdin_data);

        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        for (const auto& [k, v] : env_) {
            if (v) env[k] = *v; else env.erase(k);
        }
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = args;
        std::vector<char*> argv;
        for (auto& s : argv_copy) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "could not start " << argv[0] << ": " << rc;
            return -1;
        }
        return pid;
    }

    InvokeResult run(const std::vector<std::string>& args, std::string_view stdin_data) const {
        const fs::path out_path = tmp_.path() / ".stdout";
        const fs::path err_path = tmp_.path() / ".stderr";
        InvokeResult r;
        const pid_t pid = spawn(args, stdin_data);
        if (pid < 0) return r;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out_path);
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        r.err = read_file(err_path);
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            auto sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string name = line.substr(0, sp);
            if (name.find("://") == std::string::npos) continue;
            r.events.emplace_back(std::move(name), line.substr(sp + 1));
        }
        return r;
    }

    TempDir tmp_;
    fs::path exe_;
    std::map<std::string, std::optional<std::string>> env_;
};

// The member names of a JSON object, in document order.
inline std::vector<std::string> keys(const core::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.object) out.push_back(k);
    return out;
}

// A member that must be there (a failed expectation and null otherwise).
inline const core::json::Value& at(const core::json::Value& v, std::string_view key) {
    static const core::json::Value none;
    const core::json::Value* m = v.find(key);
    EXPECT_TRUE(m) << "no member " << key;
    return m ? *m : none;
}

}  // namespace kordo::testing
