// `push_kindle` through `kordo invoke`, against a real SMTP server on loopback.

#include <gtest/gtest.h>

#include "epub-core/src/base/crypto.hpp"
#include "src/tests/invoke_util.hpp"
#include "src/tests/push_test_util.hpp"

namespace fs = std::filesystem;
using kordo::testing::at;
using kordo::testing::Peer;
using kordo::testing::save_push_settings;
using kordo::testing::read_file;
using kordo::testing::Sandbox;
using kordo::testing::TempDir;
using kordo::testing::write_file;

namespace {

const std::string SERVER = std::string(KORDO_TEST_FIXTURES) + "/push/smtp_server.py";

}  // namespace

TEST(PushKindle, ChecksComeBeforeAnySend) {
    Sandbox box;
    const fs::path book = box.dir() / "book.epub";
    write_file(book, "PK");
    struct Case {
        const char* settings;
        bool file_exists;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {R"({"kindleEmail":"   "})", false, "KINDLE_NOT_CONFIGURED", "发送前需要先在「设置 → 推送与设备」填写 Kindle 收件邮箱"},
        // No stored password: not configured even with server and sender.
        {R"({"kindleEmail":"k@kindle.com","smtpHost":"127.0.0.1","smtpUser":"me@x"})", true, "SMTP_NOT_CONFIGURED",
         "请先在「设置 → 推送与设备」配置发件邮箱、SMTP 服务器及邮箱授权码"},
        {R"({"kindleEmail":"k@kindle.com","smtpUser":"me@x","smtpPassword":"pw"})", true, "SMTP_NOT_CONFIGURED",
         "请先在「设置 → 推送与设备」配置发件邮箱、SMTP 服务器及邮箱授权码"},
        {R"({"kindleEmail":"k@kindle.com","smtpHost":"127.0.0.1","smtpUser":"me@x"})", false, "not_found",
         "要发送的文件不存在，请先生成 EPUB / MOBI"},
        // Addresses that would add a header or a recipient are refused.
        {R"({"kindleEmail":"k@kindle.com\r\nBcc: spy@x","smtpHost":"127.0.0.1","smtpUser":"me@x"})", true, "validation",
         nullptr},
        {R"({"kindleEmail":"k@kindle.com","kindleSenderEmail":"me@x>,<spy@x","smtpHost":"127.0.0.1"})", true,
         "validation", nullptr},
    };
    for (const auto& c : cases) {
        save_push_settings(box, c.settings);
        auto r = box.invoke("push_kindle", R"({"filePath":)" +
                                               kordo::core::json::quote(c.file_exists ? book.string()
                                                                                      : (box.dir() / "nope.epub").string()) +
                                               "}");
        EXPECT_EQ(r.exit_code, 1) << c.settings;
        EXPECT_EQ(r.code(), c.code) << c.settings;
        if (c.message) {
            EXPECT_EQ(r.message(), c.message) << c.settings;
        }
    }
}

TEST(PushKindle, SendsTheFileOverStartTlsToARealServer) {
    TempDir tmp;
    kordo::testing::make_test_certificate(tmp.path());
    const fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(inbox);
    Peer server({"/usr/bin/python3", SERVER, "tls", inbox.string(), "me@example.com", " pass word ",
                 (tmp.path() / "cert.pem").string(), (tmp.path() / "key.pem").string()});
    ASSERT_FALSE(server.first_line().empty());

    Sandbox box;
    box.with_env("KORDO_TEST_CA_FILE", (tmp.path() / "cert.pem").string());
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
    const fs::path book = box.dir() / "书 1.epub";
    write_file(book, bytes);
    // No sender address: the login user sends; the password keeps its spaces.
    save_push_settings(box, R"({"kindleEmail":"  reader@kindle.example ","smtpHost":" 127.0.0.1 ","smtpPort":)" + server.first_line() +
                  R"(,"smtpUser":" me@example.com","smtpPassword":" pass word "})");
    auto r = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json().string, "已通过 me@example.com 发送《书 1.epub》到 reader@kindle.example");

    ASSERT_TRUE(fs::exists(inbox / "0.json"));
    auto mail = kordo::core::json::parse(read_file(inbox / "0.json"));
    ASSERT_TRUE(mail);
    EXPECT_EQ(at(*mail, "mailFrom").string, "me@example.com");
    ASSERT_EQ(at(*mail, "rcptTos").array.size(), 1u);
    EXPECT_EQ(at(*mail, "rcptTos").array[0].string, "reader@kindle.example");
    EXPECT_EQ(at(*mail, "login").string, "me@example.com");
    EXPECT_EQ(at(*mail, "from").string, "me@example.com");
    EXPECT_EQ(at(*mail, "to").string, "reader@kindle.example");
    EXPECT_EQ(at(*mail, "subject").string, "Send to Kindle: 书 1.epub");
    EXPECT_TRUE(at(*mail, "hasDate").boolean);
    EXPECT_EQ(at(*mail, "body").string, "Sent from Kordo");
    EXPECT_EQ(at(*mail, "filename").string, "书 1.epub");
    EXPECT_EQ(at(*mail, "contentType").string, "application/epub+zip");
    EXPECT_EQ(at(*mail, "attachment").string, kordo::core::base64_encode(bytes));
}

TEST(PushKindle, RefusedSendsNameTheFailure) {
    TempDir tmp;
    kordo::testing::make_test_certificate(tmp.path());
    const fs::path inbox = tmp.path() / "inbox";
    fs::create_directories(inbox);
    Peer tls({"/usr/bin/python3", SERVER, "tls", inbox.string(), "me@example.com", "right",
              (tmp.path() / "cert.pem").string(), (tmp.path() / "key.pem").string()});
    Peer plain({"/usr/bin/python3", SERVER, "plain", inbox.string(), "me@example.com", "right"});
    ASSERT_FALSE(tls.first_line().empty());
    ASSERT_FALSE(plain.first_line().empty());

    Sandbox box;
    const fs::path book = box.dir() / "b.mobi";
    write_file(book, "data");
    const std::string base = R"({"kindleEmail":"k@kindle.example","kindleSenderEmail":"me@example.com","smtpHost":"127.0.0.1",)";
    struct Case {
        const char* name;
        std::string port;
        const char* password;
        bool trust_ca;
    };
    const Case cases[] = {
        {"wrong password", tls.first_line(), "wrong", true},
        {"untrusted certificate", tls.first_line(), "right", false},
        // A server that offers no TLS never sees the password.
        {"no STARTTLS", plain.first_line(), "right", true},
    };
    for (const auto& c : cases) {
        box.with_env("KORDO_TEST_CA_FILE",
                     c.trust_ca ? std::optional<std::string>((tmp.path() / "cert.pem").string()) : std::nullopt);
        save_push_settings(box, base + R"("smtpPort":)" + c.port + R"(,"smtpPassword":")" + c.password + "\"}");
        auto r = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}");
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.code(), "SMTP_SEND_FAILED") << c.name;
        EXPECT_EQ(r.message().rfind("SMTP 发送失败：", 0), 0u) << c.name << ": " << r.message();
        EXPECT_EQ(r.message().find(c.password), std::string::npos) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(inbox));

    // A folder passes the existence check but cannot be sent.
    box.with_env("KORDO_TEST_CA_FILE", (tmp.path() / "cert.pem").string());
    save_push_settings(box, base + R"("smtpPort":)" + tls.first_line() + R"(,"smtpPassword":"right"})");
    auto folder = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(box.dir().string()) + "}");
    EXPECT_EQ(folder.code(), "SMTP_SEND_FAILED");
    EXPECT_NE(folder.message().find("读取附件失败"), std::string::npos) << folder.message();
}
