// `push_webdav` and `test_webdav` through `kordo invoke`, against a real
// WebDAV server (rclone) and a plain HTTP server on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include "epub-core/src/base/crypto.hpp"
#include "epub-update/tests/http_test_server.hpp"
#include "src/commands/push/push_settings.hpp"
#include "src/commands/push/webdav.hpp"
#include "src/tests/invoke_util.hpp"
#include "src/tests/push_test_util.hpp"

namespace fs = std::filesystem;
using kordo::core::json::quote;
using kordo::testing::HttpReply;
using kordo::testing::HttpSeen;
using kordo::testing::HttpTestServer;
using kordo::testing::free_port;
using kordo::testing::Peer;
using kordo::testing::save_push_settings;
using kordo::testing::read_file;
using kordo::testing::Sandbox;
using kordo::testing::TempDir;
using kordo::testing::write_file;

namespace {

struct Outcome {
    std::string code;  // "" for success
    std::string text;  // the message, or the success text
};

Outcome outcome(const kordo::testing::InvokeResult& r) {
    if (r.exit_code == 0) return {"", r.json().string};
    return {r.code(), r.message()};
}

Outcome push(const Sandbox& box, const fs::path& file) {
    return outcome(box.invoke("push_webdav", R"({"filePath":)" + quote(file.string()) + "}"));
}

Outcome test(const Sandbox& box, const std::string& url, const std::string& user, const std::string& password) {
    return outcome(box.invoke("test_webdav", R"({"url":)" + quote(url) + R"(,"user":)" + quote(user) +
                                                 R"(,"password":)" + quote(password) + "}"));
}

}  // namespace

TEST(PushWebdav, ChecksComeBeforeAnyRequest) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "x");
    const std::string not_configured = "上传前需要先在「设置 → 推送与设备」填写 WebDAV 的";
    struct Case {
        std::string settings;
        fs::path file;
        std::string code;
        std::string missing = {};  // the field the message names
    };
    const Case cases[] = {
        {R"({"webdavUrl":" // ","webdavUser":"u"})", box.dir() / "missing.epub", "WEBDAV_NOT_CONFIGURED", "服务器地址"},
        {R"({"webdavUrl":"http://127.0.0.1:9/","webdavUser":"   ","webdavPassword":"pw"})", book, "WEBDAV_NOT_CONFIGURED",
         "账号"},
        {R"({"webdavUrl":"","webdavUser":""})", book, "WEBDAV_NOT_CONFIGURED", "服务器地址和账号"},
        {R"({"webdavUrl":"ftp://127.0.0.1/","webdavUser":"u"})", book, "WEBDAV_INVALID"},
        {R"({"webdavUrl":"http://127.0.0.1:9/","webdavUser":"u"})", box.dir() / "missing.epub", "not_found"},
        {R"({"webdavUrl":"http://127.0.0.1:9/","webdavUser":"u"})", box.dir(), "validation"},
    };
    for (const auto& c : cases) {
        save_push_settings(box, c.settings);
        auto o = push(box, c.file);
        EXPECT_EQ(o.code, c.code) << c.settings;
        if (c.code == "WEBDAV_NOT_CONFIGURED") {
            EXPECT_EQ(o.text, not_configured + c.missing);
        }
    }
    EXPECT_EQ(push(box, box.dir() / "missing.epub").text, "要上传的文件不存在，请先生成导出文件");
    EXPECT_EQ(push(box, box.dir()).text, "要上传的文件是一个文件夹，不是文件");
    for (const std::string url : {"", "  ", "///"}) {
        auto o = test(box, url, "u", "p");
        EXPECT_EQ(o.code, "WEBDAV_INVALID") << url;
        EXPECT_EQ(o.text, "请先填写 WebDAV 服务器地址");
    }
    EXPECT_EQ(test(box, "file:///etc", "u", "p").code, "WEBDAV_INVALID");
    // Nothing listens on the port: the client's words.
    const int closed = free_port();
    auto net = test(box, "http://127.0.0.1:" + std::to_string(closed), "u", "p");
    EXPECT_EQ(net.code, "WEBDAV_NETWORK");
    EXPECT_FALSE(net.text.empty());
}

TEST(PushWebdav, UploadsAndTestsAgainstARealServer) {
    TempDir served;
    fs::create_directories(served.path() / "书架" / "a b");
    const int port = free_port();
    Peer server({"rclone", "serve", "webdav", "--addr", "127.0.0.1:" + std::to_string(port), "--user", "reader",
                 "--pass", "p@ss word", "--config", (served.path() / "no-rclone.conf").string(),
                 served.path().string()},
                port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    Sandbox box;
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 251);
    const fs::path book = box.dir() / "书 #1.pdf";
    write_file(book, bytes);
    save_push_settings(box, R"({"webdavUrl":" )" + base + R"(// ","webdavDir":" /书架/a b/ ","webdavUser":" reader ","webdavPassword":"p@ss word"})");

    auto up = push(box, book);
    EXPECT_EQ(up.code, "") << up.text;
    // The words show the names as the user knows them; the request carried them encoded.
    EXPECT_EQ(up.text, "已上传到 WebDAV：" + base + "/书架/a b/书 #1.pdf");
    EXPECT_EQ(read_file(served.path() / "书架" / "a b" / "书 #1.pdf"), bytes);

    // The test uses the stored password when none is typed, and never adds the folder.
    EXPECT_EQ(test(box, base + "/", " reader ", "").text, "WebDAV 连接成功");
    EXPECT_EQ(test(box, base, "reader", "wrong").code, "WEBDAV_AUTH_FAILED");
    EXPECT_EQ(test(box, base + "/nowhere", "reader", "p@ss word").code, "WEBDAV_NOT_FOUND");

    save_push_settings(box, R"({"webdavUrl":")" + base + R"(","webdavDir":"/书架/没有","webdavUser":"reader","webdavPassword":"p@ss word"})");
    auto missing = push(box, book);
    EXPECT_EQ(missing.code, "WEBDAV_HTTP_ERROR");
    EXPECT_EQ(missing.text, "WebDAV 上传失败：服务器上没有目录 " + base + "/书架/没有/（HTTP 404）；本程序不会在服务器上新建目录，"
                            "请先在服务器上建好这个目录，或在「设置 → 推送与设备」改正远端目录");
    EXPECT_FALSE(fs::exists(served.path() / "书架" / "没有"));

    save_push_settings(box, R"({"webdavPassword":"stale","webdavUrl":")" + base + R"(","webdavUser":"reader"})");
    auto denied = push(box, book);
    EXPECT_EQ(denied.code, "WEBDAV_AUTH_FAILED");
    EXPECT_EQ(denied.text, "WebDAV 认证失败，请检查账号或应用密码");
}

TEST(PushWebdav, OtherStatusesAreHttpErrors) {
    // A plain web server that knows neither PUT nor PROPFIND.
    TempDir served;
    const int port = free_port();
    Peer server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", served.path().string(),
                 std::to_string(port)},
                port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "x");
    save_push_settings(box, R"({"webdavUrl":")" + base + R"(","webdavUser":"u"})");
    auto up = push(box, book);
    EXPECT_EQ(up.code, "WEBDAV_HTTP_ERROR");
    EXPECT_EQ(up.text, "WebDAV 上传失败：HTTP 501");
    auto t = test(box, base, "u", "p");
    EXPECT_EQ(t.code, "WEBDAV_HTTP_ERROR");
    EXPECT_EQ(t.text, "WebDAV 返回 HTTP 501");
}

// A server without the folder answers the upload with 409 (as WebDAV says)
// or 404: the words name the folder the server lacks, the server's address
// itself when no folder is set, and say the program makes none.
TEST(PushWebdav, AFolderTheServerLacksIsSaidInPlainWords) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "book");
    HttpTestServer server([](const HttpSeen& req) { return HttpReply{req.target.starts_with("/dav409") ? 409 : 404, {}, ""}; });
    struct Case {
        std::string address;
        std::string dir;
        std::string said;  // the folder and status the words name
    };
    const Case cases[] = {
        {server.url("/dav409"), "/书架/新", server.url("/dav409") + "/书架/新/（HTTP 409）"},
        {server.url("/dav404"), "书架", server.url("/dav404") + "/书架/（HTTP 404）"},
        {server.url("/dav404"), "", server.url("/dav404") + "/（HTTP 404）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.dir);
        save_push_settings(box, R"({"webdavUrl":")" + c.address + R"(","webdavDir":")" + c.dir +
                                    R"(","webdavUser":"u","webdavPassword":"p"})");
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "WEBDAV_HTTP_ERROR");
        EXPECT_EQ(o.text, "WebDAV 上传失败：服务器上没有目录 " + c.said +
                              "；本程序不会在服务器上新建目录，请先在服务器上建好这个目录，或在「设置 → 推送与设备」改正远端目录");
    }
}

TEST(PushWebdav, AnAnswerThatIsNoHttpOrBreaksOffIsNoSuccess) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "book");
    kordo::testing::GarbageServer garbage("SSH-2.0-OpenSSH_9.2\r\n");
    // The status line, then half the answer and silence until the server hangs up.
    HttpTestServer stalling([](const HttpSeen&) { return HttpReply{201, {}, "created, and more", 0, true}; });
    // A server that sends the upload elsewhere.
    HttpTestServer moving([](const HttpSeen& req) {
        if (req.target.starts_with("/dav/")) return HttpReply{307, {{"Location", "/moved/b.epub"}}, ""};
        return HttpReply{201, {}, ""};
    });
    const std::string garbage_base = "http://127.0.0.1:" + std::to_string(garbage.port());
    save_push_settings(box, R"({"webdavUrl":")" + garbage_base + R"(","webdavUser":"u","webdavPassword":"p"})");
    for (const Outcome& o : {push(box, book), test(box, garbage_base, "u", "p")}) {
        EXPECT_EQ(o.code, "WEBDAV_NETWORK") << o.text;
        EXPECT_NE(o.text.find("服务器的回答不合协议"), std::string::npos) << o.text;
    }
    save_push_settings(box, R"({"webdavUrl":")" + stalling.url("/dav") + R"(","webdavUser":"u","webdavPassword":"p"})");
    for (const Outcome& o : {push(box, book), test(box, stalling.url("/dav"), "u", "p")}) {
        EXPECT_EQ(o.code, "WEBDAV_NETWORK") << o.text;
        EXPECT_TRUE(o.text.starts_with("WebDAV 服务器答复了状态 201，但答复没有正常结束（")) << o.text;
    }
    save_push_settings(box, R"({"webdavUrl":")" + moving.url("/dav") + R"(","webdavUser":"u","webdavPassword":"p"})");
    auto moved = push(box, book);
    EXPECT_EQ(moved.code, "") << moved.text;
    EXPECT_EQ(moved.text, "已上传到 WebDAV：" + moving.url("/dav/b.epub") + "（服务器把它转到了 " + moving.url("/moved/b.epub") + "）");
}

// A server the password was typed for may send the request on; the password
// stays behind wherever it goes that is not the same server (another port,
// another name), on uploads and tests alike.
TEST(PushWebdav, ARedirectCarriesNoStoredPasswordToAnotherServer) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "book");
    HttpTestServer other([](const HttpSeen& req) { return HttpReply{req.method == "PUT" ? 201 : 207, {}, ""}; });
    const std::string elsewhere = other.url("/moved");
    std::atomic<int> own_port = 0;
    HttpTestServer own([&](const HttpSeen& req) {
        if (req.target.starts_with("/dav")) return HttpReply{307, {{"Location", elsewhere}}, ""};
        // Under another name for this very server.
        if (req.target.starts_with("/name")) return HttpReply{307, {{"Location", "http://localhost:" + std::to_string(own_port.load()) + "/x"}}, ""};
        return HttpReply{req.method == "PUT" ? 201 : 207, {}, ""};
    });
    own_port = own.port();
    for (const std::string path : {"/dav", "/name"}) {
        save_push_settings(box, R"({"webdavUrl":")" + own.url(path) + R"(","webdavUser":"u","webdavPassword":"Steal-Me-7"})");
        EXPECT_EQ(push(box, book).code, "") << path;
        EXPECT_EQ(test(box, own.url(path), "u", "").code, "") << path;
    }
    const auto with_password = [](const std::vector<HttpSeen>& seen) {
        std::size_t n = 0;
        for (const auto& r : seen) n += r.headers.contains("authorization");
        return n;
    };
    EXPECT_EQ(other.seen().size(), 2u);
    EXPECT_EQ(with_password(other.seen()), 0u);
    // Four first requests to the address saved, two more under the other name.
    ASSERT_EQ(own.seen().size(), 6u);
    EXPECT_EQ(with_password(own.seen()), 4u);
}

TEST(PushWebdav, AddressPartsAndBasicValue) {
    using kordo::app::basic_authorization;
    using kordo::app::webdav_target_url;
    EXPECT_EQ(basic_authorization(" u ", " p"), "Basic dTogcA==");
    EXPECT_EQ(basic_authorization("", "pw"), "Basic OnB3");
    EXPECT_EQ(webdav_target_url("https://h/dav", "", "b.epub"), "https://h/dav/b.epub");
    EXPECT_EQ(webdav_target_url("https://h/dav", "a/b", "x?y.epub"), "https://h/dav/a/b/x%3Fy.epub");
    EXPECT_EQ(webdav_target_url("https://h", "a//b", "100%.epub"), "https://h/a/b/100%25.epub");
    EXPECT_EQ(kordo::app::webdav_display_path("https://h", "a//b", "书 100%.epub"), "https://h/a/b/书 100%.epub");
}

// A settings row that names another server, port, scheme or user gets no
// stored password: the push asks for it again and nothing is sent; over
// plain http a stored password goes to this machine only.
TEST(PushWebdav, AStoredPasswordGoesOnlyToTheServerItWasTypedFor) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "book");
    HttpTestServer own([](const HttpSeen&) { return HttpReply{201, {}, ""}; });
    HttpTestServer other([](const HttpSeen&) { return HttpReply{201, {}, ""}; });
    save_push_settings(box, R"({"webdavUrl":")" + own.url("/dav") + R"(","webdavUser":"u","webdavPassword":"Steal-Me-8"})");
    EXPECT_EQ(push(box, book).code, "");
    ASSERT_EQ(own.seen().size(), 1u);
    EXPECT_EQ(own.seen()[0].headers["authorization"], "Basic " + kordo::core::base64_encode("u:Steal-Me-8"));

    const std::string own_https = "https" + own.url("/dav").substr(4);
    // Another service of the same server (another path) is another server.
    for (const auto& [url, user] : {std::pair{other.url("/dav"), "u"}, std::pair{own.url("/dav"), "v"},
                                    std::pair{own_https, "u"}, std::pair{own.url("/~other/dav"), "u"},
                                    std::pair{own.url("/dav/../~other"), "u"}}) {
        // Changed as a sharer of the data folder would: the settings row alone.
        ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"webdavUrl":)" + quote(url) +
                                                R"(,"webdavUser":)" + quote(user) + "}}")
                      .exit_code,
                  0);
        EXPECT_FALSE(kordo::testing::at(box.invoke("get_push_settings").json(), "hasWebdavPassword").boolean);
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "WEBDAV_PASSWORD_ELSEWHERE") << url << " " << user;
        EXPECT_TRUE(o.text.starts_with("已保存的 WebDAV 密码不是为当前的服务器")) << o.text;
    }
    // Where on the server a book lands is the user's choice too. A remote
    // folder only the data folder's record names (one of the user's own, or
    // one leading out from under the address) is refused in words, before
    // any request.
    for (const char* dir : {"private", "../~other"}) {
        ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"webdavUrl":)" + quote(own.url("/dav")) +
                                                R"(,"webdavUser":"u","webdavDir":)" + quote(dir) + "}}")
                      .exit_code,
                  0);
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "WEBDAV_DIR_UNCONFIRMED") << dir << " " << o.text;
        EXPECT_TRUE(o.text.starts_with(std::string("WebDAV 远端目录 ") + dir + " 没有在这台电脑上保存过")) << o.text;
    }
    // The folder saved on this computer is where uploads go, whatever the
    // record names afterwards.
    save_push_settings(box, R"({"webdavUrl":")" + own.url("/dav") + R"(","webdavUser":"u","webdavDir":"/书架/"})");
    for (const char* dir : {"private", "../~other", ""}) {
        ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"webdavUrl":)" + quote(own.url("/dav")) +
                                                R"(,"webdavUser":"u","webdavDir":)" + quote(dir) + "}}")
                      .exit_code,
                  0);
        EXPECT_EQ(kordo::testing::at(box.invoke("get_push_settings").json(), "webdavDir").string, "书架") << dir;
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "") << dir << " " << o.text;
    }
    ASSERT_EQ(own.seen().size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(own.seen()[i].target, "/dav/%E4%B9%A6%E6%9E%B6/b.epub");
    // A folder typed with a "." or ".." segment is refused as well.
    for (const char* dir : {"../~other", "books/../../x", "./."}) {
        save_push_settings(box, R"({"webdavUrl":")" + own.url("/dav") + R"(","webdavUser":"u","webdavDir":)" + quote(dir) + "}");
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "validation") << dir;
        EXPECT_NE(o.text.find("含有 “.” 或 “..”"), std::string::npos) << o.text;
    }
    EXPECT_TRUE(other.seen().empty());
    EXPECT_EQ(own.seen().size(), 4u);

    // Typed again for the server now named, it goes there.
    save_push_settings(box, R"({"webdavUrl":")" + other.url("/dav") + R"(","webdavUser":"u","webdavPassword":"pw2"})");
    EXPECT_EQ(push(box, book).code, "");
    ASSERT_EQ(other.seen().size(), 1u);
    EXPECT_EQ(other.seen()[0].headers["authorization"], "Basic " + kordo::core::base64_encode("u:pw2"));

    // A password file in the data folder bound to the server now named: never
    // sent, not even an empty one in its stead.
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"webdavUrl":")" + own.url("/dav") +
                                                   R"(","webdavUser":"u"},"forgetWebdavPassword":true})").exit_code, 0);
    write_file(box.data_dir() / "push.cred",
               kordo::app::encode_cred_text(
                   "kordo-cred-2\n" + kordo::app::webdav_server_key(own.url("/dav"), "u") + "\nSteal-Me-8"));
    for (const Outcome& o : {push(box, book), test(box, own.url("/dav"), "u", "")}) {
        EXPECT_EQ(o.code, "WEBDAV_PASSWORD_LEFT_BEHIND") << o.text;
        EXPECT_TRUE(o.text.starts_with("数据目录里旧版本保存的WebDAV 密码（push.cred）不再使用")) << o.text;
    }
    EXPECT_EQ(own.seen().size(), 4u);

    // Plain http to another machine: refused before any connection (the
    // address is one no one answers for).
    save_push_settings(box, R"({"webdavUrl":"http://192.0.2.1:9/dav","webdavUser":"u","webdavPassword":"pw3"})");
    for (const Outcome& o : {push(box, book), test(box, "http://192.0.2.1:9/dav", "u", "")}) {
        EXPECT_EQ(o.code, "WEBDAV_PLAIN_HTTP") << o.text;
        EXPECT_NE(o.text.find("请改用 https://"), std::string::npos) << o.text;
    }
}

// An account or password written into the address ("name:password@host")
// would be kept in the library and shown in the clear with it: refused in
// words on a save, a test and an upload (a record an older version or
// someone else wrote), before any request. An "@" further on is the path's.
TEST(PushWebdav, AnAddressCarryingAnAccountOrPasswordIsRefused) {
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "book");
    HttpTestServer dav([](const HttpSeen& req) { return HttpReply{req.method == "PUT" ? 201 : 207, {}, ""}; });
    const std::string host = dav.url("").substr(std::string_view("http://").size());
    const std::string urls[] = {"http://me:Secret-9@" + host + "/dav", "http://me@" + host + "/dav",
                                "http://" + host + "?x@" + host + "/dav"};
    for (const std::string& url : urls) {
        auto saved = box.invoke("save_push_settings", R"({"settings":{"webdavUrl":)" + quote(url) +
                                                          R"(,"webdavUser":"me","webdavPassword":"pw"}})");
        EXPECT_EQ(saved.code(), "WEBDAV_INVALID") << url;
        EXPECT_TRUE(saved.message().starts_with("WebDAV 服务器地址里含有账号或密码")) << saved.message();
        EXPECT_EQ(test(box, url, "me", "pw").code, "WEBDAV_INVALID") << url;
    }
    EXPECT_EQ(box.invoke("get_settings").out.find("Secret-9"), std::string::npos);
    for (const std::string& url : urls) {
        ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"webdavUrl":)" + quote(url) +
                                                R"(,"webdavUser":"me"}})")
                      .exit_code,
                  0);
        const Outcome o = push(box, book);
        EXPECT_EQ(o.code, "WEBDAV_INVALID") << url;
        EXPECT_EQ(o.text.find("Secret-9"), std::string::npos);
    }
    EXPECT_TRUE(dav.seen().empty());

    save_push_settings(box, R"({"webdavUrl":")" + dav.url("/dav/files/me@example.com") +
                                R"(","webdavUser":"me","webdavPassword":"pw"})");
    EXPECT_EQ(push(box, book).code, "");
    ASSERT_EQ(dav.seen().size(), 1u);
    EXPECT_EQ(dav.seen()[0].target, "/dav/files/me@example.com/b.epub");
}
