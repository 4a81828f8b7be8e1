#pragma once
// Black-box runs of `kordo invoke` for the command tests.
//
//   kordo::testing::Sandbox box;                    // a temp folder with its own library
//   auto r = box.invoke("set_setting", R"({"key":"a","value":1})");
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.out, "null");                       // the answer, trailing line feed removed
//   r.json();                                       // the answer parsed
//   r.events;                                       // (name, payload JSON) per stderr event line
//
// The library lives in box.data_dir() (dir()/data); XDG_DATA_HOME and
// XDG_CONFIG_HOME point into the sandbox too, so nothing reaches the real home
// folder, and no session bus (so no secret store) is reachable unless a test
// names one. Use box.with_env() for further variables. How a call runs (Sandbox::Run):
//   process     the built program, `kordo invoke` with KORDO_DATA_DIR naming
//               the data folder (the default);
//   own_copy    a link to (or copy of) the program in dir(), its data beside
//               it: for tests of the start-up path, the data-folder rules and
//               updates of the installation;
//   in_process  the same call (invoke_call) in the test's own process, each
//               call with a fresh set-up, as a process would: no process start,
//               so tables of cases cost little. Only for tests that need
//               nothing of a separate process (no environment of their own,
//               no concurrent calls, no state kept in memory between calls);
//               a sandbox with further variables runs its calls as a process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "src/app/invoke.hpp"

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
    enum class Run { process, own_copy, in_process };

    explicit Sandbox(Run run = Run::process) : run_(run) {
        if (run == Run::own_copy) {
            exe_ = tmp_.path() / "kordo";
            link_or_copy(KORDO_BINARY, exe_);
            // The page renderer's module goes with it, as it lies beside the program.
            const fs::path pages = fs::path(KORDO_BINARY).parent_path() / "kordo-pdf-pages.so";
            if (fs::exists(pages)) link_or_copy(pages, tmp_.path() / pages.filename());
        } else {
            exe_ = KORDO_BINARY;
            env_["KORDO_DATA_DIR"] = data_dir().string();
        }
        env_["XDG_DATA_HOME"] = (tmp_.path() / "xdg").string();
        env_["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
        // Nor the user's session bus: passwords would go to the real keyring.
        // A bus address that leads nowhere leaves the program without a secret store.
        env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp_.path() / "no-session-bus").string();
    }

    const fs::path& dir() const { return tmp_.path(); }
    fs::path data_dir() const { return tmp_.path() / "data"; }
    // The program the calls run: the built one, or the sandbox's own copy.
    fs::path exe() const { return exe_; }
    fs::path xdg_data_home() const { return tmp_.path() / "xdg"; }
    // The user's private configuration folder of the program.
    fs::path config_dir() const { return tmp_.path() / "config" / "com.kordo.epubcreator"; }

    // Sets (or with nullopt removes) an environment variable of the runs.
    void with_env(const std::string& name, std::optional<std::string> value) {
        env_[name] = std::move(value);
        own_env_ = true;
    }

    // The folder the runs start in (by default the test's own).
    void with_cwd(fs::path dir) {
        cwd_ = std::move(dir);
        own_env_ = true;
    }

    // Runs `kordo invoke NAME [JSON]`; `stdin_data` feeds standard input (for
    // the "-" and "--bytes" forms).
    InvokeResult invoke(std::string_view name, std::optional<std::string_view> json = std::nullopt,
                        std::string_view stdin_data = {}) const {
        std::vector<std::string> args = {exe_.string(), "invoke", std::string(name)};
        if (json) args.emplace_back(*json);
        return in_process() ? run_here(args, stdin_data) : run(args, stdin_data);
    }

    // Runs the program with any arguments (argv[0] is added).
    InvokeResult run_args(const std::vector<std::string>& rest, std::string_view stdin_data = {}) const {
        std::vector<std::string> args = {exe_.string()};
        args.insert(args.end(), rest.begin(), rest.end());
        return run(args, stdin_data);
    }

    // Runs `kordo invoke NAME` under another program: `wrapper` (its path and
    // arguments), then the program's own command line.
    InvokeResult invoke_under(const std::vector<std::string>& wrapper, std::string_view name) const {
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {exe_.string(), "invoke", std::string(name)});
        return run(args, {});
    }

    // The raw bytes-payload form: stdin is sent as the call's payload.
    InvokeResult invoke_bytes(std::string_view name, std::string_view bytes) const {
        const std::vector<std::string> args = {exe_.string(), "invoke", std::string(name), "--bytes"};
        return in_process() ? run_here(args, bytes) : run(args, bytes);
    }

    // Starts `kordo invoke NAME [JSON]` without waiting for it (its output goes
    // to files in the sandbox); the caller ends and reaps the process.
    pid_t start_invoke(std::string_view name, std::optional<std::string_view> json = std::nullopt) const {
        std::vector<std::string> args = {exe_.string(), "invoke", std::string(name)};
        if (json) args.emplace_back(*json);
        return spawn(args, {});
    }

private:
    static void link_or_copy(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

    // Calls run here unless the test gave the runs an environment of their own.
    bool in_process() const { return run_ == Run::in_process && !own_env_; }

    // Sets a variable of this process for one call and puts the old value back.
    class ScopedEnv {
    public:
        ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
            if (const char* old = std::getenv(name_.c_str())) old_ = old;
            if (value) ::setenv(name_.c_str(), value->c_str(), 1); else ::unsetenv(name_.c_str());
        }
        ~ScopedEnv() {
            if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
        }
        ScopedEnv(const ScopedEnv&) = delete;
        ScopedEnv& operator=(const ScopedEnv&) = delete;

    private:
        std::string name_;
        std::optional<std::string> old_;
    };

    InvokeResult run_here(const std::vector<std::string>& args, std::string_view stdin_data) const {
        // The runs' variables hold for the call (a crash report goes into the
        // sandbox, no session bus is reached), as for a process.
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        for (const auto& [k, v] : env_) vars.push_back(std::make_unique<ScopedEnv>(k, v));
        app::SetupEnv env;
        env.exe_dir = tmp_.path();
        env.app_data_dir = xdg_data_home() / app::APP_IDENTIFIER;
        env.data_dir = data_dir();
        InvokeResult r;
        const app::InvokeStreams io{
            .read_input = [&] { return std::string(stdin_data); },
            .write_out = [&](std::string_view s) { r.out.append(s); },
            .write_err = [&](std::string_view s) { r.err.append(s); },
        };
        r.exit_code = app::invoke_call(std::vector<std::string>(args.begin() + 2, args.end()), env, io);
        finish(r);
        return r;
    }

    // The answer without its final line feed, and the event lines of stderr.
    static void finish(InvokeResult& r) {
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            auto sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string name = line.substr(0, sp);
            if (name.find("://") == std::string::npos) continue;
            r.events.emplace_back(std::move(name), line.substr(sp + 1));
        }
    }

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
        if (cwd_) posix_spawn_file_actions_addchdir_np(&fa, cwd_->c_str());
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
        r.err = read_file(err_path);
        finish(r);
        return r;
    }

    TempDir tmp_;
    Run run_;
    bool own_env_ = false;  // the test set variables (or a folder) of its own
    std::optional<fs::path> cwd_;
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
