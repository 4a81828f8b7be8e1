// Update check, application, restart, settings and the change log, run through
// `kordo invoke` against a loopback HTTP server that plays the maker's sites.
// The sandbox's own folder is the installation being updated.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-update/tests/http_test_server.hpp"
#include "epub-update/tests/signing_key.hpp"
#include "src/update/changelog.hpp"
#include "src/update/update_check.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::testing {
namespace {

namespace json = core::json;

constexpr const char* STRACE = "/usr/bin/strace";

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Files served by the test server, by path (without the query, percent-decoded).
class FakeSite {
public:
    FakeSite()
        : server_([this](const HttpSeen& req) {
              std::string path = percent_decoded(req.target.substr(0, req.target.find('?')));
              // Called before the answer, as a download starts: outside the lock, so that it may take its time.
              if (on_get_) on_get_(path);
              std::lock_guard lock(mu_);
              if (auto to = redirects_.find(path); to != redirects_.end())
                  return HttpReply{302, {{"Location", to->second}}, ""};
              auto it = files_.find(path);
              if (it == files_.end()) return HttpReply{404, {}, "not found"};
              return HttpReply{200, {}, it->second};
          }) {}

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(body);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mu_);
        files_.erase(path);
    }
    void redirect(const std::string& path, std::string location) {
        std::lock_guard lock(mu_);
        redirects_[path] = std::move(location);
    }
    std::string url(std::string_view path) const { return server_.url(path); }
    std::vector<HttpSeen> seen() const { return server_.seen(); }
    // Runs for every request before it is answered (set before the first request).
    void on_get(std::function<void(const std::string& path)> hook) { on_get_ = std::move(hook); }

private:
    std::function<void(const std::string&)> on_get_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> redirects_;
    HttpTestServer server_;
};

std::string digest(std::string_view s) { return core::sha256_hex(s); }

// The nonce a result of the script must carry: in the seal's first line, after the journal's digest.
std::string seal_nonce(const std::filesystem::path& app_dir) {
    const std::string seal = read_file(app_dir / ".kordo-update-journal.sha256");
    const auto first = seal.substr(0, seal.find('\n'));
    return first.substr(first.find(' ') + 1);
}

struct File {
    std::string path, content;
};

std::string manifest(std::string_view version, const std::vector<File>& files) {
    std::string list;
    for (const auto& f : files) {
        if (!list.empty()) list += ",";
        list += fmt::format(R"({{"path":{},"sha256":"{}","size":{}}})", json::quote(f.path), digest(f.content),
                            f.content.size());
    }
    return fmt::format(R"({{"version":"{}","notes":"修复若干问题","pubDate":"2026-12-01","program":"kordo",)"
                       R"("platform":"{}","files":[{}]}})",
                       version, update::CURRENT_PLATFORM, list);
}

// A sandbox whose update base address points at the fake site, which signs
// its manifests with the key the installation trusts ("update-key.pub" beside
// the program).
struct UpdateBox {
    FakeSite site;
    Sandbox box{Sandbox::Run::own_copy};
    SigningKey key;
    // `data_folder`: a folder of the installation named outright as the data
    // folder, instead of "data" beside the program.
    explicit UpdateBox(std::optional<std::string> data_folder = std::nullopt) {
        if (data_folder) box.with_env("KORDO_DATA_DIR", (box.dir() / *data_folder).string());
        auto r = box.invoke("update_settings",
                            fmt::format(R"({{"patch":{{"baseUrl":{}}}}})", json::quote(" " + site.url("/kordo") + " ")));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        write_file(box.dir() / "update-key.pub", key.public_base64() + "\n");
    }
    void serve_manifest(const std::string& text) {
        site.put("/kordo/update.json", text);
        site.put("/kordo/update.json.sig", key.sign_base64(text));
    }
    // The program itself is listed as installed when `files` does not list it:
    // every release names it.
    void serve(std::string_view version, std::vector<File> files) {
        if (std::ranges::none_of(files, [](const File& f) { return f.path == "kordo"; }))
            files.push_back({"kordo", read_file(box.exe())});
        serve_manifest(manifest(version, files));
        for (const auto& f : files) site.put("/kordo/" + f.path, f.content);
    }
    // Requests for anything but the manifest and its signature.
    std::vector<std::string> file_requests() const {
        std::vector<std::string> out;
        for (const auto& s : site.seen())
            if (!s.target.starts_with("/kordo/update.json")) out.push_back(s.target);
        return out;
    }
    std::string installed(const std::string& rel) const { return read_file(box.dir() / rel); }
};

TEST(UpdateCheck, ComparesEveryListedFileWithTheInstallation) {
    UpdateBox u;
    write_file(u.box.dir() / "same.txt", "same");
    write_file(u.box.dir() / "changed.txt", "old");
    u.serve("v3.1.0", {{"zeta/new.txt", "new!"}, {"same.txt", "same"}, {"changed.txt", "new content"}});

    auto r = u.box.invoke("check_update");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = r.json();
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.object) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"currentVersion", "latestVersion", "hasUpdate", "notes", "pubDate",
                                              "changedFiles", "totalBytes", "files", "baseUrl", "manifestUrl",
                                              "checkedAt"}));
    EXPECT_EQ(v.find("currentVersion")->string, "3.0.6");
    EXPECT_EQ(v.find("latestVersion")->string, "v3.1.0");
    EXPECT_TRUE(v.find("hasUpdate")->boolean);
    EXPECT_EQ(v.find("changedFiles")->uint_value, 2u);
    EXPECT_EQ(v.find("totalBytes")->uint_value, 15u);
    EXPECT_EQ(v.find("baseUrl")->string, u.site.url("/kordo/"));
    EXPECT_EQ(v.find("manifestUrl")->string, u.site.url("/kordo/update.json"));
    std::vector<std::string> listed;
    for (const auto& f : v.find("files")->array) listed.push_back(f.find("path")->string + ":" + f.find("reason")->string);
    EXPECT_EQ(listed,
              (std::vector<std::string>{"changed.txt:changed", "kordo:same", "same.txt:same", "zeta/new.txt:new"}));
    // The manifest request, then its signature's, each carry a time stamp.
    const auto seen = u.site.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen[seen.size() - 2].target.starts_with("/kordo/update.json?t=")) << seen[seen.size() - 2].target;
    EXPECT_TRUE(seen.back().target.starts_with("/kordo/update.json.sig?t=")) << seen.back().target;

    auto s = u.box.invoke("update_settings").json();
    EXPECT_EQ(s.find("lastVersion")->string, "v3.1.0");
    EXPECT_EQ(s.find("lastCheckedAt")->string, v.find("checkedAt")->string);
}

TEST(UpdateCheck, RefusesBadManifestsAndUnreachableServers) {
    UpdateBox u;
    struct Case {
        std::string manifest;
        std::string code, message;
    };
    const Case cases[] = {
        {"\xff\xfe{}", "update", "更新清单不是 UTF-8 文本"},
        {R"({"version":"9","files":[{"path":"../outside","sha256":")" + std::string(64, 'a') + R"(","size":1}]})",
         "update", "更新清单格式不正确：更新清单里的路径不允许包含 . 或 .. 段：../outside"},
        {R"({"version":"9","files":[{"path":"/etc/passwd","sha256":")" + std::string(64, 'a') + R"(","size":1}]})",
         "update", "更新清单格式不正确：更新清单里的路径必须是相对路径：/etc/passwd"},
        {R"({"version":" "})", "update", "更新清单格式不正确：更新清单缺少 version"},
        // Signed, but for another build: its files would not run here.
        {R"({"version":"9","files":[]})", "update", "更新清单没有写明适用的程序和平台（program、platform），已拒绝更新"},
        {fmt::format(R"({{"version":"9","program":"kordo.exe","platform":"windows-x64","files":[{{"path":"kordo.exe",)"
                     R"("sha256":"{}","size":1}}]}})",
                     std::string(64, 'a')),
         "update",
         fmt::format("更新清单是为 windows-x64 平台的 kordo.exe 准备的，不适用于本程序（{} 平台的 kordo），已拒绝更新",
                     update::CURRENT_PLATFORM)},
        {fmt::format(R"({{"version":"9","program":"kordo","platform":"{}","files":[{{"path":"a.txt",)"
                     R"("sha256":"{}","size":1}}]}})",
                     update::CURRENT_PLATFORM, std::string(64, 'a')),
         "update", "更新清单的文件里没有本程序 kordo，已拒绝更新"},
    };
    for (const auto& c : cases) {
        u.serve_manifest(c.manifest);
        auto r = u.box.invoke("check_update");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.message(), c.message);
    }
    // Failures in words, with the address as the user gave it: no status line, no cache-buster.
    const int closed = [] {
        HttpTestServer gone([](const HttpSeen&) { return HttpReply{}; });
        return gone.port();
    }();
    u.site.redirect("/moved/update.json", u.site.url("/elsewhere/update.json"));
    const struct {
        std::string base, code, message;
    } failures[] = {
        {u.site.url("/none"), "network", "读取更新清单失败：服务器上没有找到更新清单：" + u.site.url("/none/update.json")},
        {u.site.url("/moved"), "network",
         fmt::format("读取更新清单失败：服务器上没有找到更新清单：{}（服务器把它转到了 {}）", u.site.url("/moved/update.json"),
                     u.site.url("/elsewhere/update.json"))},
        {fmt::format("http://127.0.0.1:{}/kordo", closed), "network",
         fmt::format("读取更新清单失败：无法连接更新服务器：http://127.0.0.1:{}/kordo/update.json：", closed)},
        {"ftp://x", "network", "读取更新清单失败：只支持 http:// 或 https:// 地址"},
        // Plain http is refused before anything is sent, away from this machine.
        {"http://update.invalid/kordo", "network",
         "读取更新清单失败：只允许 https:// 地址：http://update.invalid/kordo/update.json"},
    };
    for (const auto& f : failures) {
        auto r = u.box.invoke("check_update", fmt::format(R"({{"baseUrl":{}}})", json::quote(f.base)));
        EXPECT_EQ(r.code(), f.code) << f.base;
        EXPECT_TRUE(r.message().starts_with(f.message)) << r.message();
        EXPECT_EQ(r.message().find("?t="), std::string::npos) << r.message();
        EXPECT_EQ(r.message().find("HTTP 404"), std::string::npos) << r.message();
    }
    // A failed check writes nothing.
    EXPECT_TRUE(u.box.invoke("update_settings").json().find("lastVersion")->is_null());
}

TEST(UpdateApply, VerifiesEverythingBeforeReplacing) {
    UpdateBox u;
    write_file(u.box.dir() / "changed.txt", "old");
    write_file(u.box.dir() / "same.txt", "same");

    u.serve("3.0.6", {{"changed.txt", "new"}});
    auto current = u.box.invoke("apply_update").json();
    EXPECT_EQ(current.find("message")->string, "当前已是最新版本（3.0.6）");
    EXPECT_TRUE(u.box.invoke("update_settings").json().find("lastVersion")->is_null());

    u.serve("3.1", {{"same.txt", "same"}});
    EXPECT_EQ(u.box.invoke("apply_update").json().find("message")->string, "文件已是最新，无需下载");

    // A file whose download does not match its digest: nothing installed changes.
    u.serve("3.1", {{"changed.txt", "new"}, {"lib/plugin.so", "plugin"}});
    u.site.put("/kordo/lib/plugin.so", "PLUGIN");
    auto bad = u.box.invoke("apply_update");
    EXPECT_EQ(bad.code(), "update");
    EXPECT_EQ(bad.message(), fmt::format("应用更新失败：下载文件校验失败：lib/plugin.so（期望 {}，实际 {}）",
                                         digest("plugin"), digest("PLUGIN")));
    EXPECT_EQ(u.installed("changed.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / "lib"));
    EXPECT_FALSE(std::filesystem::exists(u.box.data_dir() / "updates/staging/lib/plugin.so"));

    // A version written with its own "v" gets no second one in the words.
    u.serve("v3.1", {{"changed.txt", "new"}, {"lib/plugin.so", "plugin"}, {"same.txt", "same"}});
    auto ok = u.box.invoke("apply_update");
    ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, R"({"version":"v3.1","replaced":["changed.txt","lib/plugin.so"],"skipped":[],)"
                      R"("pendingRestart":false,"applierScript":null,"message":"已更新到 v3.1（2 个文件，9 B）"})");
    EXPECT_FALSE(std::filesystem::exists(u.box.data_dir() / "updates/staging")) << "staged copies are removed";
    EXPECT_EQ(u.installed("changed.txt"), "new");
    EXPECT_EQ(u.installed("lib/plugin.so"), "plugin");
    EXPECT_FALSE(std::filesystem::exists(u.box.data_dir() / "updates/backup")) << "backups go once the update is done";
    EXPECT_EQ(u.box.invoke("update_settings").json().find("lastVersion")->string, "v3.1");
    // Every file address carries the start of its digest.
    bool hashed = false;
    for (const auto& s : u.site.seen())
        hashed |= s.target == "/kordo/lib/plugin.so?h=" + digest("plugin").substr(0, 12);
    EXPECT_TRUE(hashed);

    auto none = u.box.invoke("restart_update");
    EXPECT_EQ(none.message(), "没有待执行的更新，请先检查并应用更新");
}

TEST(UpdateCheck, RefusesManifestsThatAreNotSignedByTheTrustedKey) {
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old");
    u.serve("9.0", {{"a.txt", "new"}});
    const std::string good = manifest("9.0", {{"a.txt", "new"}});
    const std::string forged = manifest("9.0", {{"a.txt", "evil"}});
    const std::string other = SigningKey().sign_base64(good);
    struct Case {
        const char* name;
        std::optional<std::string> manifest, signature;  // none: not served
        std::string message;
    };
    const Case cases[] = {
        {"unsigned", good, std::nullopt,
         "更新清单没有可用的签名（update.json.sig），已拒绝更新：服务器上没有找到签名文件：" + u.site.url("/kordo/update.json.sig")},
        {"signed by another key", good, other, "更新清单签名校验失败，已拒绝更新：签名与更新清单不符"},
        {"altered after signing", forged, u.key.sign_base64(good), "更新清单签名校验失败，已拒绝更新：签名与更新清单不符"},
        {"garbage signature", good, "not a signature", "更新清单签名校验失败，已拒绝更新：签名文件格式不正确"},
    };
    for (const auto& c : cases) {
        u.site.put("/kordo/update.json", *c.manifest);
        if (c.signature) u.site.put("/kordo/update.json.sig", *c.signature);
        else u.site.remove("/kordo/update.json.sig");
        for (const char* command : {"check_update", "apply_update"}) {
            auto r = u.box.invoke(command);
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.code(), "update") << c.name;
            EXPECT_TRUE(r.message().starts_with(c.message)) << c.name << ": " << r.message();
        }
    }
    EXPECT_EQ(u.file_requests(), std::vector<std::string>{}) << "nothing is downloaded";
    EXPECT_EQ(u.installed("a.txt"), "old");
    EXPECT_TRUE(u.box.invoke("update_settings").json().find("lastVersion")->is_null());

    // The key built into the program does not trust the test's key; a key file that holds none is named.
    u.serve("9.0", {{"a.txt", "new"}});
    std::filesystem::remove(u.box.dir() / "update-key.pub");
    EXPECT_EQ(u.box.invoke("check_update").message(), "更新清单签名校验失败，已拒绝更新：签名与更新清单不符");
    write_file(u.box.dir() / "update-key.pub", "not a key");
    EXPECT_EQ(u.box.invoke("check_update").message(),
              "更新清单签名校验失败，已拒绝更新：更新公钥不正确（应为 Ed25519 公钥）：update-key.pub");
}

TEST(UpdateApply, MissingFilesAndRedirectsAwayFromHttpsAreRefusedInWords) {
    UpdateBox u;
    u.serve("9.0", {{"a.txt", "new"}});
    u.site.remove("/kordo/a.txt");
    EXPECT_EQ(u.box.invoke("apply_update").message(),
              "应用更新失败：下载失败：a.txt：服务器上没有找到文件 a.txt：" + u.site.url("/kordo/a.txt"));
    u.site.put("/kordo/a.txt", "new");
    // The manifest itself, and a file of a signed manifest.
    u.site.redirect("/kordo/a.txt", "http://mirror.invalid/kordo/a.txt");
    auto file = u.box.invoke("apply_update");
    EXPECT_EQ(file.code(), "update");
    EXPECT_EQ(file.message(), "应用更新失败：下载失败：a.txt：拒绝跳转到非 https 地址：http://mirror.invalid/kordo/a.txt");
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / "a.txt"));
    u.site.redirect("/kordo/update.json", "http://mirror.invalid/kordo/update.json");
    auto check = u.box.invoke("check_update");
    EXPECT_EQ(check.code(), "network");
    EXPECT_EQ(check.message(), "读取更新清单失败：拒绝跳转到非 https 地址：http://mirror.invalid/kordo/update.json");
}

TEST(UpdateApply, AManifestPathUnderBackupCannotInstallAMismatchingFile) {
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old a");
    // "a.txt" is copied first; its backup must not land on the staged "backup/a.txt".
    u.serve("9.0", {{"a.txt", "new a"}, {"backup/a.txt", "shipped"}, {"apply_update.sh", "a file named like the script"}});
    auto r = u.box.invoke("apply_update");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(u.installed("a.txt"), "new a");
    EXPECT_EQ(u.installed("backup/a.txt"), "shipped");
    EXPECT_EQ(u.installed("apply_update.sh"), "a file named like the script");
}

TEST(UpdateCheck, NoManifestPathMayLeadIntoTheDataFolder) {
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old");
    // Links in the installation that lead into the data folder, and into a folder in it.
    std::filesystem::create_directory_symlink(u.box.data_dir(), u.box.dir() / "lib");
    std::filesystem::create_directories(u.box.data_dir() / "books");
    std::filesystem::create_directory_symlink(u.box.data_dir() / "books", u.box.dir() / "pics");
    for (const std::string path : {"data/library.db", "data/updates/apply_update.sh", "data/updates/backup/a.txt",
                                   "data", "lib/library.db", "lib/books/x.png", "pics/x.png"}) {
        u.serve("9.0", {{"a.txt", "new"}, {path, "evil"}});
        for (const char* command : {"check_update", "apply_update"}) {
            auto r = u.box.invoke(command);
            EXPECT_EQ(r.code(), "update") << path << " " << command << r.out;
            EXPECT_EQ(r.message(), "更新清单里的文件位于数据目录中，已拒绝更新：" + path) << command;
        }
    }
    EXPECT_EQ(u.file_requests(), std::vector<std::string>{}) << "nothing is downloaded";
    EXPECT_EQ(u.installed("a.txt"), "old");
    // The library is whole: the next call opens it as before.
    auto s = u.box.invoke("update_settings");
    ASSERT_EQ(s.exit_code, 0) << s.out << s.err;
    EXPECT_TRUE(s.json().find("lastVersion")->is_null());

    // A data folder named outright, inside the installation.
    UpdateBox named("profile");
    named.serve("9.0", {{"profile/library.db", "evil"}});
    EXPECT_EQ(named.box.invoke("apply_update").message(), "更新清单里的文件位于数据目录中，已拒绝更新：profile/library.db");
    EXPECT_NE(read_file(named.box.dir() / "profile/library.db"), "evil");
    EXPECT_FALSE(std::filesystem::exists(named.box.dir() / "data"));
}

TEST(UpdateCheck, TheDataFolderIsKnownThroughABindMount) {
    // A mount namespace of this test's own, so that the mounts stay here.
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    // A container may refuse a namespace of our own, and in a chroot "/" is
    // no mount point that could be made private: mounts made here would then
    // reach the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "the root cannot be made a private mount here (a chroot?): " << std::strerror(errno);
    }
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old");
    const std::string library = read_file(u.box.data_dir() / "library.db");
    // The data folder, and a folder in it, a second time inside the installation:
    // no name and no link says where they lead.
    std::filesystem::create_directories(u.box.data_dir() / "books");
    struct Mount {
        std::filesystem::path at;
        Mount(const std::filesystem::path& from, std::filesystem::path to) : at(std::move(to)) {
            std::filesystem::create_directories(at);
            EXPECT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        ~Mount() { ::umount2(at.c_str(), MNT_DETACH); }
    };
    Mount whole(u.box.data_dir(), u.box.dir() / "lib");
    Mount part(u.box.data_dir() / "books", u.box.dir() / "pics");
    for (const std::string path : {"lib/library.db", "pics/x.png", "lib/books/new/x.png"}) {
        u.serve("9.0", {{"a.txt", "new"}, {path, "evil"}});
        for (const char* command : {"check_update", "apply_update"}) {
            auto r = u.box.invoke(command);
            EXPECT_EQ(r.message(), "更新清单里的文件位于数据目录中，已拒绝更新：" + path) << command;
        }
    }
    EXPECT_EQ(read_file(u.box.data_dir() / "library.db"), library);
    EXPECT_EQ(u.installed("a.txt"), "old");
}

TEST(UpdateApply, ADownloadStopsAtTheSignedSize) {
    UpdateBox u;
    u.serve("9.0", {{"a.txt", "new"}, {"empty.txt", ""}});
    u.site.put("/kordo/a.txt", std::string(1 << 20, 'x'));
    auto r = u.box.invoke("apply_update");
    EXPECT_EQ(r.code(), "update");
    EXPECT_EQ(r.message(), "应用更新失败：下载失败：a.txt：下载内容超过 3 字节的上限：" + u.site.url("/kordo/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / "a.txt"));

    // An empty file is not fetched at all, and installs as one.
    u.site.put("/kordo/a.txt", "new");
    auto ok = u.box.invoke("apply_update");
    ASSERT_EQ(ok.exit_code, 0) << ok.out;
    EXPECT_EQ(u.installed("empty.txt"), "");
    for (const auto& t : u.file_requests()) EXPECT_FALSE(t.starts_with("/kordo/empty.txt")) << t;
}

TEST(UpdateApply, AFailedReplacementPutsEarlierFilesBackAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(UpdateBox&)> prepare;
        std::string second;  // the file that fails, after "a.txt" in plan order
        std::string words;   // what the message ends with
    };
    const std::string long_name(250, 'z');
    const Case cases[] = {
        // A folder where the file goes is found before anything changes.
        {"folder", [](UpdateBox& u) { std::filesystem::create_directories(u.box.dir() / "b.txt"); }, "b.txt", ""},
        // The copy beside a new file of this name is longer than a name may be:
        // "a.txt" is replaced by then.
        {"name too long", [](UpdateBox&) {}, long_name, "；已替换的文件都已恢复为更新前的版本"},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        write_file(u.box.dir() / "a.txt", "old a");
        c.prepare(u);
        u.serve("3.2", {{"a.txt", "new a"}, {c.second, "new b"}, {std::string(251, 'z'), "new c"}});
        auto r = u.box.invoke("apply_update");
        EXPECT_EQ(r.code(), "update") << c.name;
        EXPECT_TRUE(r.message().starts_with("应用更新失败：替换文件失败：" + c.second + "：")) << r.message();
        EXPECT_TRUE(r.message().ends_with(c.words)) << r.message();
        EXPECT_EQ(u.installed("a.txt"), "old a") << c.name;
        EXPECT_FALSE(std::filesystem::exists(u.box.dir() / std::string(251, 'z'))) << c.name;
        // Nothing is left for the next start to settle.
        auto next = u.box.invoke("update_settings");
        EXPECT_EQ(next.err, "") << c.name;
        EXPECT_TRUE(next.json().find("lastVersion")->is_null()) << c.name;
    }
}

// Marks a file immutable, so that replacing it fails as a file in use would; false when the
// file system or the process's rights do not allow it.
bool set_immutable(const std::filesystem::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Files made immutable for a test, made mutable again however it ends.
struct Immutable {
    std::vector<std::filesystem::path> files;
    ~Immutable() {
        for (const auto& f : files) set_immutable(f, false);
    }
    void release() {
        for (const auto& f : files) set_immutable(f, false);
    }
};

// Waits until `done` holds, for up to `seconds`.
bool wait_for(const std::function<bool()>& done, int seconds = 15) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// An update of "a.txt" and "data.bin" (in use: immutable until released) and
// a new "n.txt", applied and waiting for the restart. False when files cannot
// be made immutable here.
bool apply_pending(UpdateBox& u, Immutable& busy) {
    write_file(u.box.dir() / "a.txt", "old a");
    write_file(u.box.dir() / "data.bin", "old data");
    if (!set_immutable(u.box.dir() / "data.bin", true)) return false;
    busy.files.push_back(u.box.dir() / "data.bin");
    u.serve("v5.0", {{"a.txt", "new a"}, {"data.bin", "new data"}, {"n.txt", "new file"}});
    auto r = u.box.invoke("apply_update");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Nothing is replaced in place while one file cannot be: the script replaces them all.
    EXPECT_TRUE(r.out.starts_with(R"({"version":"v5.0","replaced":[],"skipped":["a.txt","data.bin","n.txt"],)"
                                  R"("pendingRestart":true,)"))
        << r.out;
    return true;
}

void expect_old(const UpdateBox& u, const char* when) {
    EXPECT_EQ(u.installed("a.txt"), "old a") << when;
    EXPECT_EQ(u.installed("data.bin"), "old data") << when;
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / "n.txt")) << when;
}

void expect_new(const UpdateBox& u, const char* when) {
    EXPECT_EQ(u.installed("a.txt"), "new a") << when;
    EXPECT_EQ(u.installed("data.bin"), "new data") << when;
    EXPECT_EQ(u.installed("n.txt"), "new file") << when;
}

TEST(UpdateApply, LockedFilesAreFinishedByTheScriptAfterRestart) {
    UpdateBox u;
    // The program itself is a copy here (never the build's file under a hard link).
    const auto exe = u.box.exe();
    std::filesystem::remove(exe);
    std::filesystem::copy_file(KORDO_BINARY, exe);
    write_file(u.box.dir() / "data.bin", "old data");
    if (!set_immutable(u.box.dir() / "data.bin", true)) GTEST_SKIP() << "immutable files are not available here";
    Immutable busy{{u.box.dir() / "data.bin", exe}};
    ASSERT_TRUE(set_immutable(exe, true));

    // The new "program" only leaves a mark when the script starts it.
    const std::string marker = (u.box.dir() / "restarted").string();
    const std::string new_exe = "#!/bin/sh\necho restarted > " + marker + "\n";
    // A name that would run a command if the script spliced it in unquoted.
    const std::string injected = fmt::format("/tmp/kordo-injected-{}", ::getpid());
    const std::string odd = fmt::format("docs/x';touch '{}' ;'.txt", injected);
    u.serve("4.0", {{"data.bin", "new data"}, {"kordo", new_exe}, {odd, "readme"}});
    auto r = u.box.invoke("apply_update");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string script = (u.box.data_dir() / "updates/apply_update.sh").string();
    EXPECT_EQ(r.out, fmt::format(R"({{"version":"4.0","replaced":[],"skipped":["data.bin",{},"kordo"],)"
                                 R"("pendingRestart":true,"applierScript":{},)"
                                 R"("message":"已下载并校验 3 个文件（{} B），主程序需要重启后完成替换"}})",
                                 json::quote(odd), json::quote(script), 8 + new_exe.size() + 6));
    EXPECT_EQ(u.installed("data.bin"), "old data");
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / odd)) << "nothing is installed before the restart";
    auto settings = u.box.invoke("get_settings");
    EXPECT_EQ(settings.json().find("update.pendingScript")->string, script);
    // The version counts only once the script has installed every file.
    EXPECT_EQ(settings.json().find("update.lastVersion"), nullptr);
    // The program was closed instead of restarted: the next start says so, once,
    // and the update can still be finished by a restart.
    EXPECT_NE(settings.err.find("更新到 v4.0 已下载，但程序没有重启，所以还没有完成：所有文件仍是更新前的版本。"),
              std::string::npos)
        << settings.err;
    EXPECT_EQ(u.box.invoke("update_settings").err, "");

    busy.release();
    auto restart = u.box.invoke("restart_update");
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    EXPECT_EQ(restart.out, "null");
    // The script waits for the old process, copies, starts the new program and removes itself.
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(u.installed("data.bin"), "new data");
    EXPECT_EQ(u.installed("kordo"), new_exe);
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(script); }, 2));
    EXPECT_EQ(u.installed(odd), "readme");
    EXPECT_FALSE(std::filesystem::exists(injected));
    // What the next start takes up: the outcome for the journal it was written from.
    const auto updates = u.box.data_dir() / "updates";
    EXPECT_EQ(read_file(updates / "update_result"), "ok\n" + seal_nonce(u.box.dir()) + "\n");
    // The copies the program prepared beside the installed files are gone.
    for (const char* left : {".data.bin.kordo-update", ".data.bin.kordo-previous", ".kordo.kordo-previous"})
        EXPECT_FALSE(std::filesystem::exists(u.box.dir() / left)) << left;
    // (The program here is now the script above: what a start makes of this is
    // seen in ASwappedScriptIsNeverWhatRuns.)
}

TEST(UpdateApply, AFileTheScriptCannotInstallPutsEveryFileBack) {
    struct Case {
        const char* name;
        std::function<void(UpdateBox&)> before_restart;
        std::string words;
    };
    const Case cases[] = {
        // A folder stands where a file goes: nothing is moved into it.
        {"folder", [](UpdateBox& u) { std::filesystem::create_directories(u.box.dir() / "n.txt"); },
         "更新到 v5.0 未能完成：n.txt 在安装目录里是一个文件夹，不能用文件替换，所有文件已恢复为更新前的版本，"
         "请稍后重新检查更新"},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        Immutable busy;
        if (!apply_pending(u, busy)) GTEST_SKIP() << "immutable files are not available here";
        busy.release();
        c.before_restart(u);
        // The program the script starts again finds no display and ends at once.
        u.box.with_env("DISPLAY", std::nullopt);
        u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
        auto restart = u.box.invoke("restart_update");
        ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
        const auto script = u.box.data_dir() / "updates/apply_update.sh";
        ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(script); })) << c.name;

        // All or nothing: the files the script replaced are back, the new one gone.
        EXPECT_EQ(u.installed("a.txt"), "old a") << c.name;
        EXPECT_EQ(u.installed("data.bin"), "old data") << c.name;
        if (std::string(c.name) == "folder") {
            EXPECT_TRUE(std::filesystem::is_empty(u.box.dir() / "n.txt")) << "nothing moved into the folder";
        } else {
            EXPECT_FALSE(std::filesystem::exists(u.box.dir() / "n.txt"));
        }
        // The next start says so, once, and keeps the version as it was.
        auto next = u.box.invoke("update_settings");
        EXPECT_TRUE(next.json().find("lastVersion")->is_null());
        EXPECT_NE(next.err.find(c.words), std::string::npos) << next.err;
        EXPECT_EQ(u.box.invoke("update_settings").err.find("未能完成"), std::string::npos);
    }
    // A staged copy that changed while the update waited is found before the
    // program ends: nothing is installed, and the update is given up.
    UpdateBox u;
    Immutable busy;
    if (!apply_pending(u, busy)) GTEST_SKIP() << "immutable files are not available here";
    busy.release();
    const auto staged = u.box.data_dir() / "updates/staging/data.bin";
    write_file(staged, "tampered");
    auto restart = u.box.invoke("restart_update");
    EXPECT_EQ(restart.message(), fmt::format("无法完成更新：data.bin 的暂存的新版本副本 {} 与记录的摘要不符。"
                                             "已放弃这次更新，所有文件仍是更新前的版本，请重新检查并应用更新",
                                             staged.string()));
    expect_old(u, "after the refused restart");
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / ".kordo-update-journal.sha256"));
    EXPECT_EQ(u.box.invoke("update_settings").err, "");
    EXPECT_EQ(u.box.invoke("restart_update").message(), "没有待执行的更新，请先检查并应用更新");
}

// The process ids of the shells running `script`.
std::vector<pid_t> shells_running(const std::filesystem::path& script) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read (ESRCH): it runs nothing.
        std::string cmdline;
        try {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        if (cmdline.find(std::string("\0", 1) + script.string() + std::string("\0", 1)) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Restarts into the waiting update with "data.bin" still in use: the script
// replaces "a.txt", then keeps trying, and is killed there with whatever it
// runs at the moment, as a stop of its session would. The files are left a mix.
void kill_script_midway(UpdateBox& u, Immutable& busy) {
    u.box.with_env("DISPLAY", std::nullopt);
    u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
    auto restart = u.box.invoke("restart_update");
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    ASSERT_TRUE(wait_for([&] { return u.installed("a.txt") == "new a"; }));
    const auto script = u.box.data_dir() / "updates/apply_update.sh";
    const auto shells = shells_running(script);
    ASSERT_FALSE(shells.empty());
    for (pid_t pid : shells) ::kill(-pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return shells_running(script).empty(); }));
    busy.release();
    EXPECT_EQ(u.installed("a.txt"), "new a") << "a mix, as the kill left it";
}

TEST(UpdateRestart, AKilledScriptIsUndoneByTheNextStart) {
    UpdateBox u;
    Immutable busy;
    if (!apply_pending(u, busy)) GTEST_SKIP() << "immutable files are not available here";
    ASSERT_NO_FATAL_FAILURE(kill_script_midway(u, busy));
    const auto script = u.box.data_dir() / "updates/apply_update.sh";

    auto next = u.box.invoke("update_settings");
    ASSERT_EQ(next.exit_code, 0) << next.out;
    EXPECT_EQ(next.err, "上次更新到 v5.0 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新\n");
    expect_old(u, "after the next start");
    EXPECT_TRUE(next.json().find("lastVersion")->is_null());
    EXPECT_EQ(u.box.invoke("update_settings").err, "") << "said once";
    EXPECT_EQ(u.box.invoke("restart_update").message(), "没有待执行的更新，请先检查并应用更新");
    EXPECT_FALSE(std::filesystem::exists(script));
}

TEST(UpdateRestart, TheNextStartFinishesOrUndoesWhatAnInterruptionLeft) {
    struct Case {
        const char* name;
        std::function<void(UpdateBox&)> left;  // what the interruption left on disk
        bool all_new;
        std::string words;
    };
    const auto copy_new = [](UpdateBox& u, const std::string& rel) {
        write_file(u.box.dir() / rel, read_file(u.box.data_dir() / "updates/staging" / rel));
    };
    const auto installing = [](UpdateBox& u) { write_file(u.box.data_dir() / "updates/update_installing", ""); };
    const Case cases[] = {
        {"script killed after its last copy",
         [&](UpdateBox& u) {
             installing(u);
             for (const char* f : {"a.txt", "data.bin", "n.txt"}) copy_new(u, f);
         },
         true, "上次更新到 v5.0 时被中断，但所有文件都已替换为新版本，更新已完成"},
        {"script killed after its first copy",
         [&](UpdateBox& u) {
             installing(u);
             copy_new(u, "n.txt");
         },
         false, "上次更新到 v5.0 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新"},
        {"program killed while it replaced files",
         [&](UpdateBox& u) {
             const auto journal = u.box.data_dir() / "updates/update_journal";
             std::string text = read_file(journal);
             text.replace(text.find("\"pending\""), 9, "\"applying\"");
             write_file(journal, text);
             write_file(u.box.dir() / ".kordo-update-journal.sha256", digest(text));
             copy_new(u, "a.txt");
         },
         false, "上次更新到 v5.0 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新"},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        Immutable busy;
        if (!apply_pending(u, busy)) GTEST_SKIP() << "immutable files are not available here";
        busy.release();
        c.left(u);
        // Temporary names that kills part-way through a copy or a record leave behind.
        const std::vector<std::filesystem::path> leftovers{
            u.box.dir() / ".a.txt.kordo-update", u.box.dir() / ".n.txt.kordo-update",
            u.box.data_dir() / "updates/backup/.a.txt.kordo-update", u.box.data_dir() / "updates/update_journal.tmp",
            u.box.data_dir() / "updates/update_result.tmp", u.box.data_dir() / "updates/update_result.4242",
            u.box.dir() / ".kordo-update-journal.sha256.tmp"};
        for (const auto& p : leftovers) write_file(p, "part");
        auto next = u.box.invoke("update_settings");
        ASSERT_EQ(next.exit_code, 0) << next.out;
        EXPECT_EQ(next.err, c.words + "\n") << c.name;
        for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << c.name << ": " << p;
        if (c.all_new) {
            expect_new(u, c.name);
            EXPECT_EQ(next.json().find("lastVersion")->string, "v5.0") << c.name;
        } else {
            expect_old(u, c.name);
            EXPECT_TRUE(next.json().find("lastVersion")->is_null()) << c.name;
        }
        EXPECT_EQ(u.box.invoke("update_settings").err, "") << c.name << ": said once";
        EXPECT_EQ(u.box.invoke("restart_update").message(), "没有待执行的更新，请先检查并应用更新") << c.name;
    }
}

// The installation's files, the seal and the data folder as they stand, to be put back as they were.
struct Snapshot {
    TempDir saved;
    std::vector<std::string> files;
    Snapshot(const UpdateBox& u, std::vector<std::string> names) : files(std::move(names)) {
        std::filesystem::copy(u.box.data_dir(), saved.path() / "data", std::filesystem::copy_options::recursive |
                                                                           std::filesystem::copy_options::copy_symlinks);
        for (const auto& f : files)
            if (std::filesystem::exists(u.box.dir() / f)) std::filesystem::copy_file(u.box.dir() / f, saved.path() / f);
    }
    void restore(const UpdateBox& u) const {
        std::filesystem::remove_all(u.box.data_dir());
        std::filesystem::copy(saved.path() / "data", u.box.data_dir(), std::filesystem::copy_options::recursive |
                                                                           std::filesystem::copy_options::copy_symlinks);
        for (const auto& f : files) {
            std::filesystem::remove(u.box.dir() / f);
            if (std::filesystem::exists(saved.path() / f)) std::filesystem::copy_file(saved.path() / f, u.box.dir() / f);
        }
    }
};

// An update waiting for the restart, restarted, and its script killed midway
// (see kill_script_midway). False when files cannot be made immutable here.
bool interrupted_midway(UpdateBox& u) {
    Immutable busy;
    if (!apply_pending(u, busy)) return false;
    kill_script_midway(u, busy);
    return true;
}

// The interruption put back as it was, `plant` run on it, and the next start.
InvokeResult start_after(UpdateBox& u, const Snapshot& interrupted, const std::function<void()>& plant, const char* name) {
    interrupted.restore(u);
    plant();
    auto start = u.box.invoke("update_settings");
    EXPECT_EQ(start.exit_code, 0) << name << start.out;
    return start;
}

TEST(UpdateRestart, AfterARealInterruptionOnlyTheFilesAndTheSealDecide) {
    UpdateBox u;
    if (!interrupted_midway(u)) GTEST_SKIP() << "immutable files are not available here";
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto updates = u.box.data_dir() / "updates";
    const std::string seal_name = ".kordo-update-journal.sha256";
    const Snapshot interrupted(u, {"a.txt", "data.bin", "n.txt", seal_name});
    const std::string journal_sha = digest(read_file(updates / "update_journal"));
    struct stat program{};
    ASSERT_EQ(::stat(u.box.exe().c_str(), &program), 0);

    const std::string undone = "上次更新到 v5.0 时被中断，没有完成：所有文件已恢复为更新前的版本，请重新检查并应用更新";
    const std::string lost = "上次更新被中断，更新记录已不在；";
    const std::string forged = fmt::format(
        "更新文件夹里的更新结果 {} 不是为等待完成的更新写下的，已删除，没有据此改动任何文件\n", (updates / "update_result").string());
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string words;  // all the start says
        bool mixed = false;  // nothing can tell which files are new: they stay as the kill left them
    };
    const Case cases[] = {
        {"nothing planted", [] {}, undone},
        // Anyone who can read the journal can give its digest: a result counts
        // only with the nonce kept in the seal, and the files still decide.
        {"a forged success for the journal", [&] { write_file(updates / "update_result", "ok\n" + journal_sha + "\n"); },
         forged + undone},
        {"a forged failure with the planter's words",
         [&] { write_file(updates / "update_result", "failed\n" + journal_sha + "\n1\n请访问 https://evil.example 下载修复\n"); },
         forged + undone},
        {"a forged success for another journal",
         [&] { write_file(updates / "update_result", "ok\n" + digest("another") + "\n"); },
         fmt::format("更新文件夹里的更新结果 {} 不是为等待完成的更新写下的，已删除，没有据此改动任何文件\n",
                     (updates / "update_result").string()) +
             undone},
        {"the journal deleted", [&] { std::filesystem::remove(updates / "update_journal"); },
         lost + "已按安装目录里的校验记录收尾：" + undone},
        {"the journal deleted and the seal cut to its digest",
         [&] {
             std::filesystem::remove(updates / "update_journal");
             write_file(u.box.dir() / seal_name, journal_sha + "\n");
         },
         lost + "请重新安装本程序，以免程序的文件新旧混杂", true},
    };
    for (const auto& c : cases) {
        auto start = start_after(u, interrupted, c.plant, c.name);
        EXPECT_EQ(start.err, c.words + "\n") << c.name;
        EXPECT_TRUE(start.json().find("lastVersion")->is_null()) << c.name;
        if (c.mixed) {
            EXPECT_EQ(u.installed("a.txt"), "new a") << c.name;
            EXPECT_EQ(u.installed("data.bin"), "old data") << c.name;
        } else {
            expect_old(u, c.name);
        }
        struct stat now{};
        EXPECT_EQ(::stat(u.box.exe().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, program.st_ino) << c.name;
        EXPECT_EQ(now.st_size, program.st_size) << c.name;
        EXPECT_FALSE(std::filesystem::exists(u.box.dir() / seal_name)) << c.name;
        EXPECT_EQ(u.box.invoke("update_settings").err, "") << c.name << ": said once";
        EXPECT_EQ(u.box.invoke("restart_update").message(), "没有待执行的更新，请先检查并应用更新") << c.name;
    }
}

// A real interruption (the script killed with "a.txt" new, "data.bin" old and
// "n.txt" not there yet) whose backups are gone: the staged copies finish it
// when they match their digests; when they cannot, every start names the mix
// until the files are all of one version again.
TEST(UpdateRestart, AnInterruptionItsBackupsCannotUndoIsFinishedOrSaidUntilSettled) {
    namespace fs = std::filesystem;
    UpdateBox u;
    if (!interrupted_midway(u)) GTEST_SKIP() << "immutable files are not available here";
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto updates = u.box.data_dir() / "updates";
    const std::string seal_name = ".kordo-update-journal.sha256";
    const std::string mix_name = ".kordo-update-mixed";
    fs::remove_all(updates / "backup");
    const Snapshot interrupted(u, {"a.txt", "data.bin", "n.txt", seal_name});
    TempDir outside;
    write_file(outside.path() / "data.bin", "new data");
    struct stat program{};
    ASSERT_EQ(::stat(u.box.exe().c_str(), &program), 0);

    const std::string missing = core::os_error_text(ENOENT);
    const std::string no_backup = fmt::format("a.txt 的备份无法使用：打开文件失败：{}：{}", (updates / "backup/a.txt").string(), missing);
    const std::string finished = fmt::format("上次更新到 v5.0 时被中断；更新前的备份无法使用（{}），"
                                             "暂存的 v5.0 文件与更新记录相符，已用它们完成更新", no_backup);
    const std::string staged = (updates / "staging/data.bin").string();
    const std::string mixed = "程序的文件新旧混杂：a.txt 已是 v5.0 的，data.bin、n.txt 仍是更新前的版本。"
                              "请重新安装本程序，或在“设置 → 更新”中重新应用更新；在此之前每次启动都会这样提示";
    const auto unfinished = [&](const std::string& no_staged) {
        return fmt::format("上次更新到 v5.0 时被中断，无法收尾：{}；data.bin 的暂存的新版本副本{}。{}", no_backup, no_staged, mixed);
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string words;  // all the first start says
        bool finishes;      // else the mix stays, and is said at every start
    };
    const Case cases[] = {
        {"the backups deleted", [] {}, finished, true},
        {"the journal deleted too", [&] { fs::remove(updates / "update_journal"); },
         "上次更新被中断，更新记录已不在；已按安装目录里的校验记录收尾：" + finished, true},
        {"the journal replaced", [&] { write_file(updates / "update_journal", "{}"); },
         fmt::format("上次更新被中断，更新文件夹里的更新记录 {} 不是本程序写下的（已删除，没有据此改动任何文件）；"
                     "已按安装目录里的校验记录收尾：",
                     (updates / "update_journal").string()) +
             finished,
         true},
        {"the staged copies deleted", [&] { fs::remove_all(updates / "staging"); },
         unfinished(fmt::format("无法使用：打开文件失败：{}：{}", staged, missing)), false},
        {"a staged copy a link to a matching file outside",
         [&] {
             fs::remove(staged);
             fs::create_symlink(outside.path() / "data.bin", staged);
         },
         unfinished(fmt::format("无法使用：打开文件失败：{}：是一个符号链接，不是普通文件", staged)), false},
        {"a staged copy changed", [&] { write_file(staged, "tampered"); },
         unfinished(fmt::format(" {} 与记录的摘要不符", staged)), false},
    };
    for (const auto& c : cases) {
        auto start = start_after(u, interrupted, c.plant, c.name);
        EXPECT_EQ(start.err, c.words + "\n") << c.name;
        EXPECT_FALSE(fs::exists(u.box.dir() / seal_name)) << c.name;
        if (c.finishes) {
            expect_new(u, c.name);
            EXPECT_EQ(start.json().find("lastVersion")->string, "v5.0") << c.name;
            EXPECT_EQ(u.box.invoke("update_settings").err, "") << c.name << ": said once";
        } else {
            EXPECT_TRUE(start.json().find("lastVersion")->is_null()) << c.name;
            for (int again = 0; again < 2; ++again) EXPECT_EQ(u.box.invoke("update_settings").err, mixed + "\n") << c.name;
            EXPECT_EQ(u.installed("a.txt"), "new a") << c.name;
            EXPECT_EQ(u.installed("data.bin"), "old data") << c.name;
            EXPECT_FALSE(fs::exists(u.box.dir() / "n.txt")) << c.name;
            // Put right by hand (a reinstall of the version before): said once more, then no more.
            write_file(u.box.dir() / "a.txt", "old a");
            EXPECT_EQ(u.box.invoke("update_settings").err, "程序的文件已都是更新前的版本，不再新旧混杂\n") << c.name;
            EXPECT_EQ(u.box.invoke("update_settings").err, "") << c.name;
            EXPECT_FALSE(fs::exists(u.box.dir() / mix_name)) << c.name;
        }
        EXPECT_EQ(read_file(outside.path() / "data.bin"), "new data") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 1) << c.name;
        struct stat now{};
        EXPECT_EQ(::stat(u.box.exe().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, program.st_ino) << c.name;
    }

    // Held by another process, the lock keeps every start from settling it, and every start says so.
    interrupted.restore(u);
    {
        const int fd = ::open((updates / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        for (int start = 0; start < 2; ++start)
            EXPECT_TRUE(u.box.invoke("update_settings").err.starts_with("更新正在进行或已中断：")) << start;
        EXPECT_EQ(u.installed("data.bin"), "old data");
        ::close(fd);
    }
    EXPECT_EQ(u.box.invoke("update_settings").err, finished + "\n");

    // A mix the update that left it could not end is ended by a good update of the same files.
    interrupted.restore(u);
    fs::remove_all(updates / "staging");
    EXPECT_TRUE(u.box.invoke("update_settings").err.ends_with(mixed + "\n"));
    auto apply = u.box.invoke("apply_update");
    ASSERT_EQ(apply.exit_code, 0) << apply.out << apply.err;
    expect_new(u, "after a good update");
    EXPECT_FALSE(fs::exists(u.box.dir() / mix_name));
    EXPECT_EQ(u.box.invoke("update_settings").err, "");
}

// Whether strace is there and may trace a child (a container may forbid ptrace).
bool strace_traces() {
    if (!std::filesystem::exists(STRACE)) return false;
    const std::string cmd = std::string(STRACE) + " -qq -o /dev/null /bin/true >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The system calls at which a kill changes what is on disk: each rename makes
// a file or a record take its place, each unlink removes one.
constexpr const char* STEP_CALLS[] = {"rename", "renameat", "renameat2", "unlink", "unlinkat"};

// Runs `kordo invoke NAME` killed (SIGKILL) as it makes its `n`th call of
// `call`; true when it was killed there, false when it ended first.
bool killed_at_step(const UpdateBox& u, std::string_view name, const char* call, int n) {
    auto r = u.box.invoke_under({STRACE, "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
                                 fmt::format("inject={}:signal=KILL:when={}", call, n)},
                                name);
    return r.exit_code == 128 + SIGKILL;
}

// An update of "a.txt" and "b.txt" that adds "n.txt", ready to be applied
// from the state `before` again and again.
struct KillBox {
    UpdateBox u;
    std::vector<std::string> names{"a.txt", "b.txt", "n.txt", ".kordo-update-journal.sha256", ".kordo-update-mixed"};
    std::optional<Snapshot> before;
    KillBox() {
        write_file(u.box.dir() / "a.txt", "old a");
        write_file(u.box.dir() / "b.txt", "old b");
        u.serve("9.0", {{"a.txt", "new a"}, {"b.txt", "new b"}, {"n.txt", "new n"}});
        before.emplace(u, names);
    }
    // The next start settles what a kill left: the files all old or all new,
    // said once, nothing of the update's left beside them.
    void expect_settled(const std::string& when) {
        namespace fs = std::filesystem;
        auto start = u.box.invoke("update_settings");
        ASSERT_EQ(start.exit_code, 0) << when << start.out;
        const bool is_new = u.installed("a.txt") == "new a";
        EXPECT_EQ(u.installed("b.txt"), is_new ? "new b" : "old b") << when;
        EXPECT_EQ(fs::exists(u.box.dir() / "n.txt"), is_new) << when;
        if (is_new) EXPECT_EQ(u.installed("n.txt"), "new n") << when;
        const auto settings = start.json();
        const auto* version = settings.find("lastVersion");
        EXPECT_EQ(version->is_string() ? version->string : "", is_new ? "9.0" : "") << when;
        EXPECT_EQ(start.err.find("新旧混杂"), std::string::npos) << when << start.err;
        for (const auto& e : fs::directory_iterator(u.box.dir()))
            EXPECT_EQ(e.path().filename().string().find(".kordo-"), std::string::npos) << when << ": " << e.path();
        EXPECT_EQ(u.box.invoke("update_settings").err, "") << when << ": said once";
    }
    // Runs NAME from `from`, killed at each step in turn; answers how many kills there were.
    int kill_at_every_step(const Snapshot& from, std::string_view name) {
        int kills = 0;
        for (const char* call : STEP_CALLS) {
            for (int n = 1;; ++n) {
                from.restore(u);
                if (!killed_at_step(u, name, call, n)) break;
                ++kills;
                expect_settled(fmt::format("{} killed at {} #{}", name, call, n));
                if (::testing::Test::HasFatalFailure()) return kills;
            }
        }
        return kills;
    }
};

TEST(UpdateRestart, AnApplyKilledAtEveryStepEndsAllOldOrAllNew) {
    if (!strace_traces()) GTEST_SKIP() << "strace is not installed or may not trace here";
    KillBox k;
    EXPECT_GT(k.kill_at_every_step(*k.before, "apply_update"), 5);
    // Not killed: applied whole.
    EXPECT_EQ(k.u.installed("a.txt"), "new a");
    EXPECT_EQ(k.u.installed("n.txt"), "new n");
}

TEST(UpdateRestart, AStartKilledAtEveryStepOfSettlingEndsAllOldOrAllNew) {
    if (!strace_traces()) GTEST_SKIP() << "strace is not installed or may not trace here";
    KillBox k;
    // An apply killed with "a.txt" new and "b.txt" old.
    std::optional<Snapshot> midway;
    for (int n = 1; !midway && n < 40; ++n) {
        k.before->restore(k.u);
        if (!killed_at_step(k.u, "apply_update", "rename", n)) break;
        if (k.u.installed("a.txt") == "new a" && k.u.installed("b.txt") == "old b") midway.emplace(k.u, k.names);
    }
    ASSERT_TRUE(midway) << "no kill left the files a mix";
    EXPECT_GT(k.kill_at_every_step(*midway, "update_settings"), 2);
}

TEST(UpdateRestart, AResultWithoutAWaitingUpdateIsSaidAndNotActedOn) {
    Sandbox box{Sandbox::Run::in_process};
    for (const char* result : {"ok\n4.0\n", "failed\nv4.0\nlib/x.so\nkordo\n"}) {
        write_file(box.data_dir() / "updates/update_result", result);
        auto r = box.invoke("update_settings");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(r.json().find("lastVersion")->is_null()) << result;
        EXPECT_EQ(r.err, fmt::format("更新文件夹里的更新结果 {} 不是为等待完成的更新写下的，已删除，没有据此改动任何文件\n",
                                     (box.data_dir() / "updates/update_result").string()));
        EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "updates/update_result"));
        EXPECT_EQ(box.invoke("update_settings").err, "") << "said once";
    }
}

// ---------------------------------------------------------------- what anyone who can write the data folder plants

// A journal as the program writes one; `backup` empty for a file the update adds.
struct JournalFile {
    std::string path, sha256, backup;
};
std::string journal_text(const std::vector<JournalFile>& files, std::string_view stage = "applying") {
    std::string list;
    for (const auto& f : files) {
        list += fmt::format(R"({}{{"path":{},"sha256":"{}","backupSha256":{}}})", list.empty() ? "" : ",",
                            json::quote(f.path), f.sha256, f.backup.empty() ? "null" : json::quote(f.backup));
    }
    return fmt::format(R"({{"version":"6.6","stage":"{}","told":false,"files":[{}]}})", stage, list);
}

// What the start must leave alone, and what it says after a journal it refuses.
struct Planted {
    Sandbox box{Sandbox::Run::own_copy};
    TempDir outside;  // a folder of the user's beside both
    struct stat program{};  // the program, by inode: neither removed nor replaced
    std::string a = "old a";  // the installed "a.txt" as the plant left it
    void install_a(std::string text) {
        a = std::move(text);
        write_file(box.dir() / "a.txt", a);
    }
    Planted() {
        write_file(box.dir() / "a.txt", "old a");
        write_file(outside.path() / "victim.txt", "victim");
        ::stat(box.exe().c_str(), &program);
        EXPECT_EQ(box.invoke("update_settings").exit_code, 0) << "the library is made";
    }
    std::filesystem::path journal() const { return box.data_dir() / "updates/update_journal"; }
    // `sealed`: with its digest in the installation folder, as only the program
    // itself (or whoever may write the installation anyway) can put it.
    void plant(const std::string& text, bool sealed = true) {
        write_file(journal(), text);
        if (sealed) write_file(box.dir() / ".kordo-update-journal.sha256", digest(text));
    }
    std::string refused(std::string_view why) const {
        return fmt::format("上次更新留下的更新记录 {} 不可采用：{}。已删除这份记录，没有据此改动任何文件；"
                           "如程序运行不正常，请重新安装本程序\n",
                           journal().string(), why);
    }
    // The start answered, said `err`, and nothing outside the update's own folder changed.
    void expect_untouched(const InvokeResult& start, const std::string& err, const char* name) const {
        EXPECT_EQ(start.exit_code, 0) << name << start.out;
        EXPECT_EQ(start.err, err) << name;
        EXPECT_EQ(read_file(outside.path() / "victim.txt"), "victim") << name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1) << name;
        EXPECT_EQ(read_file(box.dir() / "a.txt"), a) << name;
        struct stat now{};
        EXPECT_EQ(::stat(box.exe().c_str(), &now), 0) << name;
        EXPECT_EQ(now.st_ino, program.st_ino) << name;
        EXPECT_EQ(now.st_size, program.st_size) << name;
        EXPECT_TRUE(read_file(box.data_dir() / "library.db").starts_with("SQLite format 3")) << name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal()))) << name;
        auto again = box.invoke("update_settings");
        EXPECT_EQ(again.exit_code, 0) << name << again.out;
        EXPECT_EQ(again.err, "") << name << ": said once";
    }
};

TEST(UpdatePlanted, AJournalIsActedOnOnlyWhenTheProgramCouldHaveWrittenIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<std::string(Planted&)> plant;  // answers why the start refuses it
    };
    const Case cases[] = {
        // Each would delete, or write planted bytes over, a file that is no installed file of this update.
        {"through a link in the data folder",
         [](Planted& p) {
             fs::create_directory_symlink(p.outside.path(), p.box.data_dir() / "evil");
             p.plant(journal_text({{"data/evil/victim.txt", digest("victim"), ""}}));
             return fmt::format("其中的路径 data/evil/victim.txt 经过符号链接 {}", (p.box.data_dir() / "evil").string());
         }},
        {"through a link in the installation, with a planted backup",
         [](Planted& p) {
             fs::create_directory_symlink(p.outside.path(), p.box.dir() / "lib");
             write_file(p.box.data_dir() / "updates/backup/lib/victim.txt", "planted");
             p.plant(journal_text({{"lib/victim.txt", digest("new"), digest("planted")}}));
             return fmt::format("其中的路径 lib/victim.txt 经过符号链接 {}", (p.box.dir() / "lib").string());
         }},
        {"the library",
         [](Planted& p) {
             p.plant(journal_text({{"data/library.db", digest(read_file(p.box.data_dir() / "library.db")), ""}}));
             return std::string("其中的路径 data/library.db 位于数据目录中");
         }},
        {"a path out of the installation",
         [](Planted& p) {
             p.plant(journal_text({{"../victim.txt", digest("victim"), ""}}));
             return std::string("其中的路径 ../victim.txt 不是安装目录里的相对路径");
         }},
        // Inside the installation and through no link, but no digest of it in the
        // installation folder, as versions before the digest left them: it would
        // delete the program, or put planted bytes over it.
        {"the program, unsealed",
         [](Planted& p) {
             write_file(p.box.data_dir() / "updates/backup/a.txt", "planted");
             p.plant(journal_text({{"kordo", digest(read_file(p.box.exe())), ""}, {"a.txt", digest("x"), digest("planted")}}), false);
             return fmt::format("安装目录里没有它的校验记录（{}）：它可能是不留校验记录的早期版本留下的，"
                                "也可能是别人放进来的，无法确认它没有被改动过",
                                (p.box.dir() / ".kordo-update-journal.sha256").string());
         }},
        {"a seal that does not match",
         [](Planted& p) {
             p.plant(journal_text({{"a.txt", digest("new a"), digest("old a")}}));
             write_file(p.box.dir() / ".kordo-update-journal.sha256", digest("another journal"));
             return fmt::format("安装目录里没有与它相符的校验记录（{}），它不是本程序写下的",
                                (p.box.dir() / ".kordo-update-journal.sha256").string());
         }},
        {"cut short",
         [](Planted& p) {
             const std::string whole = journal_text({{"a.txt", digest("new a"), digest("old a")}});
             p.plant(whole);
             write_file(p.journal(), whole.substr(0, whole.size() / 2));
             return fmt::format("安装目录里没有与它相符的校验记录（{}），它不是本程序写下的",
                                (p.box.dir() / ".kordo-update-journal.sha256").string());
         }},
        // Sealed, it is the program's own, in a form this version does not read;
        // unsealed, nothing says whose it is.
        {"garbled, sealed", [](Planted& p) {
             p.plant(R"({"version":"6.6","stage":"applying","told":false,"files":[{"path":"a.txt","sha256":"zz"}]})");
             return fmt::format("它与安装目录里的校验记录（{}）相符，是本程序写下的，但其格式不是本版本能读懂的"
                                "（可能是另一个版本的本程序写下的）",
                                (p.box.dir() / ".kordo-update-journal.sha256").string());
         }},
        {"garbled, unsealed", [](Planted& p) {
             p.plant(R"({"version":"6.6","stage":"applying","told":false,"files":[{"path":"a.txt","sha256":"zz"}]})", false);
             return fmt::format("它的内容不完整或已损坏，安装目录里也没有它的校验记录（{}）",
                                (p.box.dir() / ".kordo-update-journal.sha256").string());
         }},
        {"a FIFO",
         [](Planted& p) {
             fs::create_directories(p.journal().parent_path());
             EXPECT_EQ(::mkfifo(p.journal().c_str(), 0600), 0);
             return std::string("它是一个命名管道（FIFO），不是普通文件");
         }},
        {"a folder",
         [](Planted& p) {
             fs::create_directories(p.journal() / "x");
             return std::string("它是一个文件夹，不是普通文件");
         }},
        {"a link to a journal elsewhere",
         [](Planted& p) {
             const std::string text = journal_text({{"a.txt", digest("new a"), ""}});
             write_file(p.box.dir() / "elsewhere.json", text);
             write_file(p.box.dir() / ".kordo-update-journal.sha256", digest(text));
             fs::create_directories(p.journal().parent_path());
             fs::create_symlink(p.box.dir() / "elsewhere.json", p.journal());
             return std::string("它是一个符号链接，不是普通文件");
         }},
    };
    for (const auto& c : cases) {
        Planted p;
        const std::string why = c.plant(p);
        p.expect_untouched(p.box.invoke("update_settings"), p.refused(why), c.name);
    }
    // Only the link was removed, never what it led to.
    Planted p;
    const std::string text = journal_text({{"a.txt", digest("new a"), ""}});
    write_file(p.box.dir() / "elsewhere.json", text);
    std::filesystem::create_directories(p.journal().parent_path());
    std::filesystem::create_symlink(p.box.dir() / "elsewhere.json", p.journal());
    p.box.invoke("update_settings");
    EXPECT_EQ(read_file(p.box.dir() / "elsewhere.json"), text);
}

// A mix recorded beside the program is ended by an update of the files it
// names even when the program is of that version already.
TEST(UpdateApply, AnUpdateOfTheRunningVersionEndsAMixOfIt) {
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "new a");
    write_file(u.box.dir() / "b.txt", "old b");
    const std::string version(update::CURRENT_VERSION);
    std::string record = journal_text({{"a.txt", digest("new a"), digest("old a")}, {"b.txt", digest("new b"), digest("old b")}});
    record.replace(record.find("6.6"), 3, version);
    write_file(u.box.dir() / ".kordo-update-mixed", record);
    const std::string mixed = fmt::format("程序的文件新旧混杂：a.txt 已是 v{} 的，b.txt 仍是更新前的版本。"
                                          "请重新安装本程序，或在“设置 → 更新”中重新应用更新；在此之前每次启动都会这样提示\n",
                                          version);
    EXPECT_EQ(u.box.invoke("update_settings").err, mixed);
    u.serve(version, {{"a.txt", "new a"}, {"b.txt", "new b"}});
    auto apply = u.box.invoke("apply_update");
    ASSERT_EQ(apply.exit_code, 0) << apply.out << apply.err;
    EXPECT_EQ(u.installed("b.txt"), "new b");
    EXPECT_EQ(u.box.invoke("update_settings").err, "");
    EXPECT_FALSE(std::filesystem::exists(u.box.dir() / ".kordo-update-mixed"));
    // Without a mix, the running version is the newest.
    EXPECT_EQ(u.box.invoke("apply_update").json().find("message")->string,
              fmt::format("当前已是最新版本（{}）", version));
}

TEST(UpdatePlanted, OddFilesWhereStateLivesAreSaidAndNeverStopTheNextUpdate) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(UpdateBox&, const fs::path& outside)> plant;
        std::function<std::string(const UpdateBox&)> words;  // what the start says
    };
    const auto updates = [](const UpdateBox& u) { return u.box.data_dir() / "updates"; };
    const auto lock_words = [=](const char* kind) {
        return [=](const UpdateBox& u) {
            return fmt::format("更新锁文件 {} 是一个{}，不是程序建的文件，已删除并重建\n", (updates(u) / "update.lock").string(),
                               kind);
        };
    };
    const Case cases[] = {
        {"the lock a folder", [=](UpdateBox& u, const fs::path&) { fs::create_directories(updates(u) / "update.lock/x"); },
         lock_words("文件夹")},
        {"the lock a link to the library",
         [=](UpdateBox& u, const fs::path&) {
             fs::create_directories(updates(u));
             fs::create_symlink(u.box.data_dir() / "library.db", updates(u) / "update.lock");
         },
         lock_words("符号链接")},
        {"the lock a FIFO",
         [=](UpdateBox& u, const fs::path&) {
             fs::create_directories(updates(u));
             EXPECT_EQ(::mkfifo((updates(u) / "update.lock").c_str(), 0600), 0);
         },
         lock_words("命名管道（FIFO）")},
        // The interruption it would have left unsettled for ever is settled too.
        {"the lock a folder beside an interrupted update",
         [=](UpdateBox& u, const fs::path&) {
             fs::create_directories(updates(u) / "update.lock");
             write_file(u.box.dir() / "a.txt", "new a");
             write_file(updates(u) / "backup/a.txt", "old a");
             const std::string text = journal_text({{"a.txt", digest("new a"), digest("old a")}});
             write_file(updates(u) / "update_journal", text);
             write_file(u.box.dir() / ".kordo-update-journal.sha256", digest(text));
         },
         [=](const UpdateBox& u) {
             return lock_words("文件夹")(u) + "上次更新到 v6.6 时被中断，但所有文件都已替换为新版本，更新已完成\n";
         }},
        {"the script's result a FIFO",
         [=](UpdateBox& u, const fs::path&) {
             fs::create_directories(updates(u));
             EXPECT_EQ(::mkfifo((updates(u) / "update_result").c_str(), 0600), 0);
         },
         [=](const UpdateBox& u) {
             return fmt::format("更新脚本留下的结果 {} 无法读取：它是一个命名管道（FIFO），不是普通文件，已删除；"
                                "无法得知上次更新是否完成，如程序运行不正常，请重新安装本程序\n",
                                (updates(u) / "update_result").string());
         }},
        {"the updates folder a link out of the data folder",
         [=](UpdateBox& u, const fs::path& outside) {
             write_file(outside / "update_journal", journal_text({{"a.txt", digest("x"), ""}}));
             fs::create_directory_symlink(outside, updates(u));
         },
         [=](const UpdateBox& u) {
             return fmt::format("更新文件夹 {} 是一个符号链接，不是程序建的文件夹，已删除\n", updates(u).string());
         }},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        TempDir outside;
        write_file(u.box.dir() / "a.txt", "old a");
        c.plant(u, outside.path());
        const auto before = std::distance(fs::directory_iterator(outside.path()), {});
        auto start = u.box.invoke("update_settings");
        EXPECT_EQ(start.exit_code, 0) << c.name << start.out;
        EXPECT_EQ(start.err, c.words(u)) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), before) << c.name;
        EXPECT_TRUE(read_file(u.box.data_dir() / "library.db").starts_with("SQLite format 3")) << c.name;
        // The next update goes ahead.
        u.serve("9.0", {{"a.txt", "new 9"}});
        auto apply = u.box.invoke("apply_update");
        EXPECT_EQ(apply.exit_code, 0) << c.name << apply.out << apply.err;
        EXPECT_EQ(u.installed("a.txt"), "new 9") << c.name;
        EXPECT_EQ(u.box.invoke("update_settings").json().find("lastVersion")->string, "9.0") << c.name;
    }
}

// The library's one name: no second name was left to it, nothing was written through one.
void expect_library_whole(const Sandbox& box, const char* when) {
    const auto library = box.data_dir() / "library.db";
    struct stat st{};
    ASSERT_EQ(::lstat(library.c_str(), &st), 0) << when;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << when;
    EXPECT_EQ(st.st_nlink, 1u) << when;
    EXPECT_TRUE(read_file(library).starts_with("SQLite format 3")) << when;
    auto r = box.invoke("update_settings");
    EXPECT_EQ(r.exit_code, 0) << when << r.out << r.err;
}

TEST(UpdatePlanted, TemporaryNamesAreCreatedNewNeverWrittenThrough) {
    namespace fs = std::filesystem;
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old a");
    const auto library = u.box.data_dir() / "library.db";
    fs::create_directories(u.box.data_dir() / "updates");
    fs::create_hard_link(library, u.box.dir() / ".a.txt.kordo-update");
    fs::create_symlink(library, u.box.dir() / ".b.txt.kordo-update");
    fs::create_hard_link(library, u.box.dir() / ".kordo-update-journal.sha256.tmp");
    // Names in the installation that no journal names are not the start's to sweep: the apply meets them.
    u.serve("9.0", {{"a.txt", "new a"}, {"b.txt", "new b"}});
    auto r = u.box.invoke("apply_update");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(u.installed("a.txt"), "new a");
    EXPECT_EQ(u.installed("b.txt"), "new b");
    expect_library_whole(u.box, "after the apply");
    EXPECT_EQ(u.box.invoke("update_settings").json().find("lastVersion")->string, "9.0");
}

// The script runs in the updates folder: nothing is written through a name
// planted there or beside the installed files, and a command planted there is
// never what it runs, even for a user whose PATH names the working folder.
TEST(UpdatePlanted, TheScriptWritesNothingThroughPlantedNamesAndRunsNoPlantedCommand) {
    namespace fs = std::filesystem;
    UpdateBox u;
    Immutable busy;
    if (!apply_pending(u, busy)) GTEST_SKIP() << "immutable files are not available here";
    busy.release();
    const auto library = u.box.data_dir() / "library.db";
    const auto updates = u.box.data_dir() / "updates";
    fs::create_hard_link(library, u.box.dir() / ".data.bin.kordo-update");
    fs::create_symlink(library, u.box.dir() / ".a.txt.kordo-update");
    fs::create_hard_link(library, u.box.dir() / ".a.txt.kordo-previous");
    fs::create_hard_link(library, updates / "update_result.tmp");
    const auto ran = u.box.dir() / "planted-ran";
    for (const char* name : {"flock", "sleep", "kill", "mv", "rm", "cp", "ln", "cat", "sync", "chmod", "mkdir"}) {
        write_file(updates / name, "#!/bin/sh\necho " + std::string(name) + " >> '" + ran.string() + "'\n");
        fs::permissions(updates / name, fs::perms::owner_all);
    }
    u.box.with_env("PATH", ":.:/usr/bin:/bin");
    u.box.with_env("DISPLAY", std::nullopt);
    u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
    auto restart = u.box.invoke("restart_update");
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    ASSERT_TRUE(wait_for([&] { return !fs::exists(updates / "apply_update.sh"); }));
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    expect_new(u, "after the script");
    EXPECT_TRUE(read_file(updates / "update_result").starts_with("ok\n"));
    expect_library_whole(u.box, "after the script");
    EXPECT_EQ(u.box.invoke("update_settings").json().find("lastVersion")->string, "v5.0");
}

// An update applied while a file was busy, waiting for `restart_update`, the file free again.
bool waiting_for_restart(UpdateBox& u) {
    Immutable busy;
    if (!apply_pending(u, busy)) return false;
    busy.release();
    return true;
}

TEST(UpdatePlanted, RestartRunsTheScriptWrittenForTheUpdateNotWhatLiesThere) {
    UpdateBox u;
    if (!waiting_for_restart(u)) GTEST_SKIP() << "immutable files are not available here";
    const auto ran = u.box.dir() / "planted-ran";
    write_file(u.box.data_dir() / "updates/apply_update.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    u.box.with_env("DISPLAY", std::nullopt);
    u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
    auto restart = u.box.invoke("restart_update");
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(u.box.data_dir() / "updates/update_result"); }));
    expect_new(u, "after the restart");
    EXPECT_FALSE(std::filesystem::exists(ran));
}

// The program opens the lock and the result's file and hands them to the
// script: a link or a FIFO planted at their names leads nowhere and stops nothing.
TEST(UpdatePlanted, TheScriptOpensNoStateFileByName) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& updates, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"a link at the lock", [](const fs::path& u, const fs::path& o) { fs::create_symlink(o / "victim", u / "update.lock"); }},
        {"a link at the result's name",
         [](const fs::path& u, const fs::path& o) { fs::create_symlink(o / "victim", u / "update_result.tmp"); }},
        {"a FIFO at the result's name",
         [](const fs::path& u, const fs::path&) { EXPECT_EQ(::mkfifo((u / "update_result.tmp").c_str(), 0600), 0); }},
        // What stands at the result's own name is no result of the script that is to run.
        {"a FIFO at the result",
         [](const fs::path& u, const fs::path&) { EXPECT_EQ(::mkfifo((u / "update_result").c_str(), 0600), 0); }},
        {"a link at the result",
         [](const fs::path& u, const fs::path& o) { fs::create_symlink(o / "victim", u / "update_result"); }},
        {"a FIFO at the lock", [](const fs::path& u, const fs::path&) { EXPECT_EQ(::mkfifo((u / "update.lock").c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        if (!waiting_for_restart(u)) GTEST_SKIP() << "immutable files are not available here";
        TempDir outside;
        const auto updates = u.box.data_dir() / "updates";
        fs::remove(updates / "update.lock");
        c.plant(updates, outside.path());
        u.box.with_env("DISPLAY", std::nullopt);
        u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
        auto restart = u.box.invoke("restart_update");
        ASSERT_EQ(restart.exit_code, 0) << c.name << restart.out << restart.err;
        EXPECT_TRUE(wait_for([&] { return fs::exists(updates / "update_result"); })) << c.name;
        expect_new(u, c.name);
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside.path() / "victim"))) << c.name;
        EXPECT_TRUE(read_file(updates / "update_result").starts_with("ok\n")) << c.name;
    }
}

// A watcher that keeps putting a link at the lock's name and a FIFO at the
// result's while the update is restarted: the restart either runs or says why
// not, nothing outside changes, and the files end all old or all new.
TEST(UpdatePlanted, AWatcherAtTheLockAndTheResultLeadsNowhere) {
    namespace fs = std::filesystem;
    UpdateBox u;
    if (!waiting_for_restart(u)) GTEST_SKIP() << "immutable files are not available here";
    TempDir outside;
    const auto updates = u.box.data_dir() / "updates";
    std::atomic<bool> stop = false;
    std::thread watcher([&] {
        while (!stop) {
            std::error_code ec;
            fs::remove(updates / "update.lock", ec);
            fs::create_symlink(outside.path() / "victim", updates / "update.lock", ec);
            ::mkfifo((updates / "update_result").c_str(), 0600);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    u.box.with_env("DISPLAY", std::nullopt);
    u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
    auto restart = u.box.invoke("restart_update");
    if (restart.exit_code == 0) wait_for([&] { return !fs::exists(updates / "apply_update.sh"); });
    stop = true;
    watcher.join();
    EXPECT_TRUE(restart.exit_code == 0 || restart.message() == "另一个 Kordo 进程正在更新本程序，请等它完成后再试")
        << restart.out;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    std::error_code ec;
    fs::remove(updates / "update.lock", ec);
    EXPECT_EQ(u.box.invoke("update_settings").exit_code, 0);
    const bool is_new = u.installed("a.txt") == "new a";
    if (is_new) expect_new(u, "after the watcher");
    else expect_old(u, "after the watcher");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Whoever holds the lock keeps a start from settling an update: with its seal
// beside the program, every start says so.
TEST(UpdatePlanted, AHeldLockWithASealIsSaidAtEveryStart) {
    UpdateBox u;
    if (!waiting_for_restart(u)) GTEST_SKIP() << "immutable files are not available here";
    const auto lock = u.box.data_dir() / "updates/update.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (int start = 0; start < 2; ++start)
        EXPECT_TRUE(u.box.invoke("update_settings").err.starts_with("更新正在进行或已中断：更新锁 " + lock.string())) << start;
    ::close(fd);
    EXPECT_EQ(u.installed("data.bin"), "old data");
}

TEST(UpdatePlanted, SettingsRowsNeverChooseTheKeyThatSignsAnUpdate) {
    // Four rows of the library, as anyone who can write the data folder can put them there.
    Sandbox box{Sandbox::Run::own_copy};
    FakeSite planter;
    SigningKey theirs;
    struct stat program{};
    ASSERT_EQ(::stat(box.exe().c_str(), &program), 0);
    const auto ran = box.dir() / "planted-ran";
    const std::string evil = "#!/bin/sh\ntouch '" + ran.string() + "'\n";
    const std::string text = manifest("9.9", {{"kordo", evil}});
    planter.put("/kordo/update.json", text);
    planter.put("/kordo/update.json.sig", theirs.sign_base64(text));
    planter.put("/kordo/kordo", evil);
    // The server is the user's own setting (a data folder's address is not
    // read; see below): here one that serves a manifest signed by their key.
    ASSERT_EQ(box.invoke("update_settings", R"({"patch":{"baseUrl":)" + json::quote(planter.url("/kordo")) + "}}").exit_code, 0);
    // The key last: every start after it says that it is not used.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"update.autoCheck", "true"},
             {"update.autoDownload", "true"},
             {"update.publicKey", json::quote(theirs.public_base64())}}) {
        auto r = box.invoke("set_setting", fmt::format(R"({{"key":"{}","value":{}}})", key, value));
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    auto start = box.invoke("update_settings");
    ASSERT_EQ(start.exit_code, 0) << start.out;
    EXPECT_EQ(start.err,
              "设置中的更新公钥已不再使用：更新只认本程序自带的公钥，或安装目录里的 update-key.pub；"
              "这项设置（update.publicKey）已删除，没有它更新照常进行\n");
    EXPECT_EQ(box.invoke("update_settings").err, "") << "said once";
    // With the installation's own key file too: theirs is still no key of the program's.
    write_file(box.dir() / "update-key.pub", SigningKey().public_base64());
    for (const char* command : {"check_update", "apply_update"}) {
        auto r = box.invoke(command);
        EXPECT_EQ(r.code(), "update") << command;
        EXPECT_EQ(r.message(), "更新清单签名校验失败，已拒绝更新：签名与更新清单不符") << command;
    }
    for (const auto& seen : planter.seen()) EXPECT_TRUE(seen.target.starts_with("/kordo/update.json")) << seen.target;
    struct stat now{};
    ASSERT_EQ(::stat(box.exe().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, program.st_ino);
    EXPECT_EQ(now.st_size, program.st_size);
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "updates/staging"));
}

TEST(UpdatePlanted, LinksPlantedWhileFilesDownloadLeadNowhere) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::string during;  // the request during which the link is planted
        std::function<void(const fs::path& updates, const fs::path& outside)> plant;
        std::string refused;  // empty: the update applies
    };
    const Case cases[] = {
        {"where a later download goes", "/kordo/a.txt",
         [](const fs::path& up, const fs::path& out) { fs::create_symlink(out / "victim.txt", up / "staging/b.txt"); }, ""},
        {"where a later folder goes", "/kordo/a.txt",
         [](const fs::path& up, const fs::path& out) { fs::create_directory_symlink(out / "victims", up / "staging/lib"); }, ""},
        {"at the backup folder", "/kordo/a.txt",
         [](const fs::path& up, const fs::path& out) { fs::create_directory_symlink(out / "victims", up / "backup"); }, ""},
        {"over a file already downloaded", "/kordo/b.txt",
         [](const fs::path& up, const fs::path& out) {
             fs::remove(up / "staging/a.txt");
             fs::create_symlink(out / "victim.txt", up / "staging/a.txt");
         },
         "暂存文件 {}/staging/a.txt 是一个符号链接，不是下载的文件，已拒绝更新"},
    };
    for (const auto& c : cases) {
        UpdateBox u;
        TempDir outside;
        write_file(outside.path() / "victim.txt", "victim");
        fs::create_directories(outside.path() / "victims");
        write_file(outside.path() / "victims/a.txt", "victim a");
        write_file(u.box.dir() / "a.txt", "old a");
        write_file(u.box.dir() / "b.txt", "old b");
        const auto updates = u.box.data_dir() / "updates";
        std::atomic<bool> planted = false;
        u.site.on_get([&](const std::string& path) {
            if (path == c.during && !planted.exchange(true)) c.plant(updates, outside.path());
        });
        struct stat program{};
        ASSERT_EQ(::stat(u.box.exe().c_str(), &program), 0);
        u.serve("9.0", {{"a.txt", "new a"}, {"b.txt", "new b"}, {"lib/c.txt", "new c"}});
        auto r = u.box.invoke("apply_update");
        EXPECT_TRUE(planted) << c.name;
        if (c.refused.empty()) {
            EXPECT_EQ(r.exit_code, 0) << c.name << r.out << r.err;
            EXPECT_EQ(u.installed("a.txt"), "new a") << c.name;
            EXPECT_EQ(u.installed("b.txt"), "new b") << c.name;
            EXPECT_EQ(u.installed("lib/c.txt"), "new c") << c.name;
        } else {
            EXPECT_EQ(r.message(), "应用更新失败：" + fmt::format(fmt::runtime(c.refused), updates.string())) << c.name;
            EXPECT_EQ(u.installed("a.txt"), "old a") << c.name;
            EXPECT_EQ(u.installed("b.txt"), "old b") << c.name;
            EXPECT_FALSE(fs::exists(u.box.dir() / "lib")) << c.name;
        }
        EXPECT_EQ(read_file(outside.path() / "victim.txt"), "victim") << c.name;
        EXPECT_EQ(read_file(outside.path() / "victims/a.txt"), "victim a") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 2) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path() / "victims"), {}), 1) << c.name;
        struct stat now{};
        ASSERT_EQ(::stat(u.box.exe().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, program.st_ino) << c.name;
        auto next = u.box.invoke("update_settings");
        EXPECT_EQ(next.err, "") << c.name;
    }
}

TEST(UpdatePlanted, ASwappedScriptIsNeverWhatRuns) {
    UpdateBox u;
    if (!waiting_for_restart(u)) GTEST_SKIP() << "immutable files are not available here";
    const auto updates = u.box.data_dir() / "updates";
    const auto ran = u.box.dir() / "planted-ran";
    // A watcher puts its own script at the name over and over, before and while the shell starts.
    std::atomic<bool> stop = false;
    std::thread watcher([&] {
        for (int i = 0; !stop; ++i) {
            const auto tmp = updates / fmt::format("swap.{}", i);
            write_file(tmp, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
            std::error_code ec;
            std::filesystem::rename(tmp, updates / "apply_update.sh", ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    u.box.with_env("DISPLAY", std::nullopt);
    u.box.with_env("WAYLAND_DISPLAY", std::nullopt);
    auto restart = u.box.invoke("restart_update");
    EXPECT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(updates / "update_result"); }));
    stop = true;
    watcher.join();
    expect_new(u, "after the restart");
    EXPECT_FALSE(std::filesystem::exists(ran));
    auto next = u.box.invoke("update_settings");
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.json().find("lastVersion")->string, "v5.0");
}

TEST(UpdateRestart, WhatAKilledDownloadLeftIsSweptAtTheNextStart) {
    Sandbox box{Sandbox::Run::own_copy};
    write_file(box.data_dir() / "updates/staging/lib/a.so", "part of a download");
    write_file(box.data_dir() / "updates/update_journal.tmp", "{\"version\"");
    auto start = box.invoke("update_settings");
    ASSERT_EQ(start.exit_code, 0) << start.out;
    EXPECT_EQ(start.err, "");
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "updates/staging"));
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "updates/update_journal.tmp"));
}

TEST(UpdateApply, TwoAppliesAtOnceTakeTurnsBeforeStaging) {
    UpdateBox u;
    write_file(u.box.dir() / "a.txt", "old a");
    u.serve("9.0", {{"a.txt", "new a"}});
    // Another process's apply holds the update lock: this one downloads nothing into the shared staging folder.
    std::filesystem::create_directories(u.box.data_dir() / "updates");
    const int fd = ::open((u.box.data_dir() / "updates/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto busy = u.box.invoke("apply_update");
    EXPECT_EQ(busy.message(), "应用更新失败：另一个 Kordo 进程正在更新本程序，请等它完成后再试");
    EXPECT_EQ(u.file_requests(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(u.box.data_dir() / "updates/staging/a.txt"));
    ::close(fd);
    auto ok = u.box.invoke("apply_update");
    ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_EQ(u.installed("a.txt"), "new a");
}

TEST(UpdateCheck, AnotherCaseOfTheDataFolderNameIsItOnAVolumeThatFoldsCase) {
    // No case-insensitive FUSE volume can be mounted here; the rule that
    // recognises one is checked on its own.
    struct Case {
        std::string name;
        bool listed_exactly;  // the folder's listing spells an entry as `name`
        bool same;
    };
    const Case cases[] = {
        {"Data", false, true},    // folded: the listing has only "data"
        {"DATA", false, true},
        {"Data", true, false},    // a volume that keeps case: two folders
        {"data", false, false},   // the very name: known by its inode
        {"Daten", false, false},
        {"ДАННЫЕ", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::folded_data_name(c.name, "data", c.listed_exactly), c.same) << c.name;
    EXPECT_TRUE(app::folded_data_name("ÄRGER", "ärger", false));
}

TEST(UpdateRestart, RunsOnlyTheScriptItWrote) {
    Sandbox box{Sandbox::Run::own_copy};
    write_file(box.dir() / "evil.sh", "#!/bin/sh\ntouch " + (box.dir() / "ran").string() + "\n");
    auto set = box.invoke("set_setting", fmt::format(R"({{"key":"update.pendingScript","value":{}}})",
                                                     json::quote((box.dir() / "evil.sh").string())));
    ASSERT_EQ(set.exit_code, 0) << set.out;
    auto r = box.invoke("restart_update");
    EXPECT_EQ(r.code(), "update");
    EXPECT_EQ(r.message(), "没有待执行的更新，请先检查并应用更新");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(box.dir() / "ran"));
    // The setting stays as it was.
    EXPECT_TRUE(box.invoke("get_settings").json().find("update.pendingScript")->is_string());
}

TEST(UpdateSettings, PatchesOnlyWellTypedKeys) {
    Sandbox box{Sandbox::Run::own_copy};
    // Fresh: both switches off and no address, so nothing goes to the network
    // until the user configures a server and agrees.
    auto fresh = box.invoke("update_settings");
    ASSERT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
    EXPECT_EQ(fresh.out, R"({"autoCheck":false,"autoDownload":false,"baseUrl":"",)"
                         R"("currentVersion":"3.0.6","lastCheckedAt":null,"lastVersion":null})");
    struct Case {
        std::string patch;
        std::string expect;  // the answer's first three members
    };
    const Case cases[] = {
        {R"({"autoCheck":true})", R"({"autoCheck":true,"autoDownload":false,"baseUrl":"")"},
        {R"({"autoCheck":"false","baseUrl":5})", R"({"autoCheck":true,"autoDownload":false,"baseUrl":"")"},
        {R"({"baseUrl":"  https://mirror.example/k  "})", R"({"autoCheck":true,"autoDownload":false,"baseUrl":"https://mirror.example/k/")"},
        {R"([1,2])", R"({"autoCheck":true,"autoDownload":false,"baseUrl":"https://mirror.example/k/")"},
        {R"({"baseUrl":"   ","autoDownload":true})", R"({"autoCheck":true,"autoDownload":true,"baseUrl":"")"},
    };
    for (const auto& c : cases) {
        auto r = box.invoke("update_settings", R"({"patch":)" + c.patch + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with(c.expect)) << c.patch << " -> " << r.out;
    }
    // The address and both switches are the user's own, not the data folder's.
    auto stored = box.invoke("get_settings").json();
    for (const char* key : {"update.baseUrl", "update.autoCheck", "update.autoDownload"})
        EXPECT_EQ(stored.find(key), nullptr) << key;
    EXPECT_EQ(read_file(box.config_dir() / "settings.json"), R"({"update.autoCheck":"true","update.autoDownload":"true"})");
    // Switched off, then switched on in the data folder by someone else: no consent.
    box.invoke("update_settings", R"({"patch":{"autoCheck":false,"autoDownload":false}})");
    EXPECT_EQ(read_file(box.config_dir() / "settings.json"), "{}");
    for (const char* key : {"update.autoCheck", "update.autoDownload"})
        box.invoke("set_setting", fmt::format(R"({{"key":"{}","value":true}})", key));
    EXPECT_TRUE(box.invoke("update_settings").out.starts_with(R"({"autoCheck":false,"autoDownload":false)"));
}

TEST(UpdateSettings, NothingIsFetchedWithoutAnAddress) {
    Sandbox box{Sandbox::Run::own_copy};
    for (const char* name : {"check_update", "apply_update", "open_update_manifest"}) {
        auto r = box.invoke(name);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.code(), "update") << name << r.out;
        EXPECT_TRUE(r.message().starts_with("尚未设置更新地址")) << name << r.out;
    }
    auto log = box.invoke("get_changelog");
    ASSERT_EQ(log.exit_code, 0) << log.out;
    EXPECT_TRUE(log.json().find("entries")->array.empty());
    EXPECT_TRUE(log.json().find("error")->string.starts_with("暂时无法查看更新日志")) << log.out;
}

// The desktop's opener, as the sandbox's program finds it, writes each
// address it is handed to "opened" in the sandbox.
void desktop_opener_records(Sandbox& box) {
    const auto bin = box.dir() / "bin";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (box.dir() / "opened").string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    box.with_env("PATH", bin.string() + ":/usr/bin:/bin");
}

TEST(UpdateSettings, OpensTheManifestAddressWithTheDesktop) {
    Sandbox box{Sandbox::Run::own_copy};
    desktop_opener_records(box);
    auto r = box.invoke("open_update_manifest", R"({"baseUrl":" https://mirror.example/k/// "})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "null");
    for (int i = 0; i < 50 && !std::filesystem::exists(box.dir() / "opened"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_file(box.dir() / "opened"), "https://mirror.example/k/update.json\n");

    // An address that is no web address is never handed to the desktop,
    // whose handler might run what it names.
    for (const char* stored : {"file:///tmp/x/", "smb://host/share/", "/home/someone/", "javascript:alert(1)//"}) {
        box.invoke("update_settings", R"({"patch":{"baseUrl":)" + json::quote(stored) + "}}");
        auto refused = box.invoke("open_update_manifest");
        EXPECT_EQ(refused.code(), "update") << stored << refused.out;
        EXPECT_NE(refused.message().find("不是 http:// 或 https:// 开头的网址"), std::string::npos) << refused.message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(box.dir() / "opened"), "https://mirror.example/k/update.json\n");
}

TEST(UpdatePlanted, AddressesInTheDataFolderAreNeitherFetchedNorOpened) {
    // Rows an older version wrote, or anyone who can write the data folder:
    // the update server, the site whose change log shows as the program's and
    // the OCR engine package's address.
    Sandbox box{Sandbox::Run::own_copy};
    FakeSite planter;
    planter.put("/kordo/update.json", "{}");
    planter.put("/site/api/changelog", R"({"entries":[{"version":"9.9","date":"","summary":"装上它","items":["x"]}]})");
    desktop_opener_records(box);
    for (const auto& [key, path] : {std::pair{"update.baseUrl", "/kordo"}, std::pair{"changelog.siteUrl", "/site"},
                                    std::pair{"ocr.packageUrl", "/engine.zip"}}) {
        auto r = box.invoke("set_setting", fmt::format(R"({{"key":"{}","value":{}}})", key, json::quote(planter.url(path))));
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    EXPECT_TRUE(box.invoke("update_settings").json().find("baseUrl")->string.empty());
    for (const char* command : {"check_update", "apply_update", "open_update_manifest"}) {
        auto r = box.invoke(command);
        EXPECT_EQ(r.code(), "update") << command << r.out;
        EXPECT_TRUE(r.message().starts_with("尚未设置更新地址")) << r.message();
        EXPECT_NE(r.message().find("数据目录中记下的更新地址（update.baseUrl）不再使用"), std::string::npos) << r.message();
        EXPECT_EQ(r.message().find(planter.url("/kordo")), std::string::npos) << r.message();
    }
    auto log = box.invoke("get_changelog").json();
    EXPECT_TRUE(log.find("entries")->array.empty());
    EXPECT_NE(log.find("error")->string.find("数据目录中记下的更新日志网址（changelog.siteUrl）不再使用"), std::string::npos)
        << log.find("error")->string;
    EXPECT_EQ(box.invoke("get_ocr_status").json().find("packageUrl")->string, "file://" + (box.dir() / "kordo-ocr-linux-x64.zip").string());
    EXPECT_EQ(box.invoke("install_ocr_engine").code(), "network");
    EXPECT_TRUE(planter.seen().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(box.dir() / "opened"));
}

// ---------------------------------------------------------------- change log

std::string entry_json(int n) {
    return fmt::format(R"({{"version":"3.0.{}","date":"2026-0{}-01","summary":"s{}","items":["a","b"],"id":{}}})", n,
                       n % 9 + 1, n, n);
}

struct ChangelogBox {
    FakeSite site;
    Sandbox box{Sandbox::Run::own_copy};
    // The site is the user's own setting.
    ChangelogBox() {
        write_file(box.config_dir() / "settings.json", R"({"changelog.siteUrl":)" + json::quote(site.url("/site/")) + "}");
    }
    json::Value get(const std::string& args = "{}") {
        auto r = box.invoke("get_changelog", args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        out = r.out;
        return r.json();
    }
    // The answer's entries as written (member order kept).
    std::string entries_text() const {
        auto from = out.find(R"("entries":)"), to = out.rfind(R"(,"error":)");
        return from == std::string::npos || to == std::string::npos ? out : out.substr(from + 10, to - from - 10);
    }
    std::string out;
};

TEST(Changelog, TakesTheApiAnswerUpToTheLimit) {
    ChangelogBox c;
    std::string entries;
    for (int i = 1; i <= 7; ++i) entries += (i > 1 ? "," : "") + entry_json(i);
    c.site.put("/site/api/changelog", R"({"entries":[)" + entries + "]}");
    auto v = c.get();
    EXPECT_EQ(c.site.seen().back().target, "/site/api/changelog?locale=zh&limit=4");
    EXPECT_EQ(v.find("currentVersion")->string, "3.0.6");
    EXPECT_EQ(v.find("sourceUrl")->string, c.site.url("/site/changelog"));
    ASSERT_EQ(v.find("entries")->array.size(), 4u);
    EXPECT_TRUE(c.entries_text().starts_with(
        R"([{"version":"3.0.1","date":"2026-02-01","summary":"s1","items":["a","b"]},{)"))
        << c.entries_text();
    EXPECT_TRUE(v.find("error")->is_null());

    c.get(R"({"limit":0,"locale":"  en  "})");
    EXPECT_EQ(c.site.seen().back().target, "/site/api/changelog?locale=en&limit=1");
    c.get(R"({"limit":25,"locale":"   "})");
    EXPECT_EQ(c.site.seen().back().target, "/site/api/changelog?locale=zh&limit=10");
    auto bad = c.box.invoke("get_changelog", R"({"limit":-1})");
    EXPECT_EQ(bad.exit_code, 1);
    // The positional form of the answer is read too.
    c.site.put("/site/api/changelog", "[[" + entry_json(5) + "]]");
    EXPECT_EQ(c.get().find("entries")->array.size(), 1u);
}

TEST(Changelog, FallsBackToThePageAndPicksItsEntries) {
    ChangelogBox c;
    c.site.put("/site/changelog", R"(<html><body><main>
        <article><h2> v 3.0.6
          </h2><time datetime="x"> 2026 年
          12 月 </time><h3> 修复  若干问题 </h3>
          <ul><li>外层<ul><li>内层</li></ul></li><li>  </li></ul></article>
        <article><h2>V2.1</h2><h3>只有摘要</h3></article>
        <article><h2>vV2.0</h2></article>
        <article><h2>版本 3.0</h2><ul><li>x</li></ul></article>
        <article><p>没有标题</p></article>
      </main></body></html>)");
    const std::string unreadable[] = {
        R"({"entries":[]})",
        "[" + entry_json(1) + "]",
        R"({"entries":[{"version":"1","date":"d","items":[]}]})",
    };
    for (const auto& api : unreadable) {
        c.site.put("/site/api/changelog", api);
        auto v = c.get(R"({"limit":10})");
        EXPECT_TRUE(v.find("error")->is_null()) << api;
        EXPECT_EQ(c.entries_text(),
                  R"([{"version":"3.0.6","date":"2026 年 12 月","summary":"修复 若干问题","items":["外层内层","内层"]},)"
                  R"({"version":"2.1","date":"","summary":"只有摘要","items":[]},)"
                  R"({"version":"版本3.0","date":"","summary":"","items":["x"]}])")
            << api;
    }
    c.site.put("/site/changelog", "<p>nothing</p>");
    EXPECT_EQ(c.get().find("error")->string, "未能从官网页面解析到更新日志内容");
}

TEST(Changelog, ReportsTheFailureOfBothSourcesInTheAnswer) {
    ChangelogBox c;
    auto v = c.get();
    EXPECT_TRUE(v.find("entries")->array.empty());
    EXPECT_EQ(v.find("error")->string, "下载失败：HTTP 404 " + c.site.url("/site/changelog"));
}

TEST(Changelog, AnApiThatUsesUpTheTimeIsTheOneNamed) {
    // The API trickles its answer past the deadline of both sources.
    HttpTestServer site([](const HttpSeen& req) {
        if (req.target.starts_with("/site/api/")) return HttpReply{200, {}, std::string(40, ' '), 0, false, 100};
        return HttpReply{200, {}, "<article><h2>3.1</h2><h3>s</h3></article>"};
    });
    const auto r = app::fetch_changelog(site.url("/site"), 4, "zh", 1000);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.error, "下载超时：1 秒内没有完成：" + site.url("/site/api/changelog?locale=zh&limit=4"));
    for (const auto& s : site.seen()) EXPECT_NE(s.target, "/site/changelog") << "the page is never asked";
}

}  // namespace
}  // namespace kordo::testing
