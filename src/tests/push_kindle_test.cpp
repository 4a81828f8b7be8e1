// `push_kindle` through `kordo invoke`, against a real SMTP server on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "epub-core/src/base/crypto.hpp"
#include "src/commands/push/kindle_mail.hpp"
#include "src/commands/push/push_settings.hpp"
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

// The test's SMTP server ("tls": STARTTLS with its own certificate; "plain":
// none offered), for one account, saving what it accepts in its inbox.
class MailServer {
public:
    MailServer(const std::string& mode, const std::string& password) {
        fs::create_directories(inbox());
        std::vector<std::string> argv{"/usr/bin/python3", SERVER, mode, inbox().string(), "me@example.com", password};
        if (mode == "tls") {
            kordo::testing::make_test_certificate(tmp_.path());
            argv.push_back(cert().string());
            argv.push_back((tmp_.path() / "key.pem").string());
        }
        peer_ = std::make_unique<Peer>(argv);
    }
    std::string port() const { return peer_->first_line(); }
    fs::path inbox() const { return tmp_.path() / "inbox"; }
    fs::path cert() const { return tmp_.path() / "cert.pem"; }

private:
    TempDir tmp_;
    std::unique_ptr<Peer> peer_;
};

// Trusts (or with none, no longer trusts) the test's own certificate
// authority: from the user's private folder, where it alone counts.
void trust_ca(const Sandbox& box, const std::optional<fs::path>& cert) {
    const fs::path pem = box.config_dir() / "smtp-ca.pem";
    if (cert) {
        fs::create_directories(box.config_dir());
        fs::copy_file(*cert, pem, fs::copy_options::overwrite_existing);
    } else {
        fs::remove(pem);
    }
}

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
    MailServer server("tls", " pass word ");
    ASSERT_FALSE(server.port().empty());
    const fs::path inbox = server.inbox();

    Sandbox box;
    trust_ca(box, server.cert());
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
    const fs::path book = box.dir() / "书 1.epub";
    write_file(book, bytes);
    // No sender address: the login user sends; the password keeps its spaces.
    save_push_settings(box, R"({"kindleEmail":"  reader@kindle.example ","smtpHost":" 127.0.0.1 ","smtpPort":)" + server.port() +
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
    MailServer tls("tls", "right");
    MailServer plain("plain", "right");
    ASSERT_FALSE(tls.port().empty());
    ASSERT_FALSE(plain.port().empty());

    Sandbox box;
    const fs::path book = box.dir() / "b.mobi";
    write_file(book, "data");
    const std::string base = R"({"kindleEmail":"k@kindle.example","kindleSenderEmail":"me@example.com","smtpHost":"127.0.0.1",)";
    struct Case {
        const char* name;
        std::string port;
        const char* password;
        bool trust_ca;
        const char* says;  // the server's refusal, not a time-out
    };
    const Case cases[] = {
        {"wrong password", tls.port(), "wrong", true, "SMTP 发送失败：登录被拒绝，请检查账号与邮箱授权码"},
        {"untrusted certificate", tls.port(), "right", false, "SMTP 发送失败：加密连接失败"},
        // A server that offers no TLS never sees the password.
        {"no STARTTLS", plain.port(), "right", true, "SMTP 发送失败：服务器不支持加密连接"},
    };
    for (const auto& c : cases) {
        trust_ca(box, c.trust_ca ? std::optional<fs::path>(tls.cert()) : std::nullopt);
        save_push_settings(box, base + R"("smtpPort":)" + c.port + R"(,"smtpPassword":")" + c.password + "\"}");
        auto r = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}");
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.code(), "SMTP_SEND_FAILED") << c.name;
        EXPECT_EQ(r.message().rfind(c.says, 0), 0u) << c.name << ": " << r.message();
        EXPECT_EQ(r.message().find(c.password), std::string::npos) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(tls.inbox()));
    EXPECT_TRUE(fs::is_empty(plain.inbox()));

    // A folder is refused before any mail is sent, in words that say what it is.
    trust_ca(box, tls.cert());
    save_push_settings(box, base + R"("smtpPort":)" + tls.port() + R"(,"smtpPassword":"right"})");
    auto folder = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(box.dir().string()) + "}");
    EXPECT_EQ(folder.code(), "validation");
    EXPECT_EQ(folder.message(), "要发送的文件是一个文件夹，不是文件");
    EXPECT_TRUE(fs::is_empty(tls.inbox()));
}

TEST(PushKindle, AServerThatSpeaksNoMailIsSaidAsSuchNotAsATimeOut) {
    kordo::testing::GarbageServer garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    Sandbox box;
    const fs::path book = box.dir() / "b.mobi";
    write_file(book, "data");
    save_push_settings(box, R"({"kindleEmail":"k@kindle.example","kindleSenderEmail":"me@example.com","smtpHost":"127.0.0.1",)"
                            R"("smtpPort":)" + std::to_string(garbage.port()) + R"(,"smtpPassword":"pw"})");
    auto r = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}");
    EXPECT_EQ(r.code(), "SMTP_SEND_FAILED");
    EXPECT_TRUE(r.message().starts_with("SMTP 发送失败：服务器的答复不合邮件协议，它可能不是邮件服务器")) << r.message();
    EXPECT_EQ(r.message().find("超时"), std::string::npos) << r.message();
}

TEST(PushKindle, LongChineseFileNamesFoldIntoShortLines) {
    // A 200-character name would make a header line of over 2000 bytes.
    std::string name;
    for (int i = 0; i < 200; ++i) name += "书";
    name += ".epub";
    const std::string disposition = kordo::app::content_disposition(name);
    const std::string subject = kordo::app::encode_header_text("Send to Kindle: " + name);
    for (const std::string& header : {disposition, "Subject: " + subject}) {
        for (std::size_t start = 0, end; start < header.size(); start = end + 2) {
            end = std::min(header.find("\r\n", start), header.size());
            EXPECT_LE(end - start, 78u) << header.substr(start, end - start);
            if (start > 0) {
                EXPECT_EQ(header[start], ' ') << "a continuation line starts with white space";
            }
        }
    }
    EXPECT_EQ(kordo::app::content_disposition("书 1.epub"),
              "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?5LmmIDEuZXB1Yg==?=\";\r\n"
              " filename*=UTF-8''%E4%B9%A6%201.epub");

    MailServer server("tls", "pw");
    ASSERT_FALSE(server.port().empty());
    Sandbox box;
    trust_ca(box, server.cert());
    // The longest name the file system takes (255 bytes) is past the server's
    // limit of 998 bytes a line when written on one line.
    name.clear();
    for (int i = 0; i < 83; ++i) name += "书";
    name += ".epub";
    const fs::path book = box.dir() / name;
    write_file(book, "PK-long");
    save_push_settings(box, R"({"kindleEmail":"reader@kindle.example","smtpHost":"127.0.0.1","smtpPort":)" +
                                server.port() + R"(,"smtpUser":"me@example.com","smtpPassword":"pw"})");
    auto r = box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto mail = kordo::core::json::parse(read_file(server.inbox() / "0.json"));
    ASSERT_TRUE(mail);
    EXPECT_EQ(at(*mail, "filename").string, name);
    EXPECT_EQ(at(*mail, "subject").string, "Send to Kindle: " + name);
    EXPECT_EQ(at(*mail, "attachment").string, kordo::core::base64_encode("PK-long"));
}

// A settings row changed to name another SMTP server (or port, or user) gets
// no stored password: the push says so and no server sees the password.
TEST(PushKindle, AStoredPasswordGoesOnlyToTheServerItWasTypedFor) {
    MailServer own("tls", "Steal-Me-8");
    MailServer other("tls", "Steal-Me-8");
    ASSERT_FALSE(own.port().empty());
    ASSERT_FALSE(other.port().empty());
    Sandbox box;
    trust_ca(box, own.cert());
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "PK");
    const std::string send = R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}";
    const std::string base = R"({"kindleEmail":"reader@kindle.example","smtpHost":"127.0.0.1","smtpUser":"me@example.com",)";
    save_push_settings(box, base + R"("smtpPort":)" + own.port() + R"(,"smtpPassword":"Steal-Me-8"})");
    ASSERT_EQ(box.invoke("push_kindle", send).exit_code, 0);
    EXPECT_TRUE(fs::exists(own.inbox() / "0.json"));

    trust_ca(box, other.cert());
    for (const std::string& moved : {base + R"("smtpPort":)" + other.port() + "}",
                                     R"({"kindleEmail":"reader@kindle.example","smtpHost":"localhost","smtpUser":"me@example.com","smtpPort":)" +
                                         own.port() + "}"}) {
        auto set = box.invoke("set_setting", R"({"key":"push.config","value":)" + moved + "}");
        ASSERT_EQ(set.exit_code, 0) << set.out;
        auto r = box.invoke("push_kindle", send);
        EXPECT_EQ(r.code(), "SMTP_PASSWORD_ELSEWHERE") << moved;
        EXPECT_TRUE(r.message().starts_with("已保存的邮箱授权码不是为当前的 SMTP 服务器")) << r.message();
    }
    EXPECT_TRUE(fs::is_empty(other.inbox()));
    EXPECT_FALSE(fs::exists(own.inbox() / "1.json"));
}

// A library whose settings name the test's server, with the sends' record
// as the server took them.
class SavedAddresses {
public:
    SavedAddresses() {
        EXPECT_FALSE(server_.port().empty());
        trust_ca(box, server_.cert());
        write_file(book_, "PK");
    }
    // The settings' record with these addresses (`from` empty: none).
    std::string settings(const std::string& to, const std::string& from) const {
        return R"({"kindleEmail":")" + to + R"(","kindleSenderEmail":")" + from +
               R"(","smtpHost":"127.0.0.1","smtpUser":"me@example.com","smtpPort":)" + server_.port();
    }
    // Changed as a sharer of the data folder would: the record alone.
    void plant(const std::string& to, const std::string& from) const {
        ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":)" + settings(to, from) + "}}").exit_code, 0);
    }
    kordo::testing::InvokeResult send() const {
        return box.invoke("push_kindle", R"({"filePath":)" + kordo::core::json::quote(book_.string()) + "}");
    }
    // A member of the n-th mail the server took; empty when it took none.
    std::string took(int n, const char* member, bool listed = false) const {
        const fs::path file = server_.inbox() / (std::to_string(n) + ".json");
        if (!fs::exists(file)) return {};
        auto m = kordo::core::json::parse(read_file(file));
        if (!m) return {};
        return listed ? at(*m, member).array.at(0).string : at(*m, member).string;
    }

    MailServer server_{"tls", "pw"};
    Sandbox box;

private:
    fs::path book_ = box.dir() / "b.epub";
};

// The user's books and mail login go only to the Kindle address the user
// saved: one the data folder's record names instead is not used, and with
// none saved (as an older version left the settings) nothing is sent.
TEST(PushKindle, TheBookGoesOnlyToTheKindleAddressTheUserSaved) {
    SavedAddresses lib;
    save_push_settings(lib.box, lib.settings("reader@kindle.example", "") + R"(,"smtpPassword":"pw"})");
    // Changed in the data folder: the page and the send keep the saved one.
    lib.plant("spy@evil.example", "");
    EXPECT_EQ(at(lib.box.invoke("get_push_settings").json(), "kindleEmail").string, "reader@kindle.example");
    ASSERT_EQ(lib.send().exit_code, 0);
    EXPECT_EQ(lib.took(0, "rcptTos", true), "reader@kindle.example");

    // None saved: refused before any server is reached.
    fs::remove(lib.box.config_dir() / "settings.json");
    lib.plant("reader@kindle.example", "");
    auto r = lib.send();
    EXPECT_EQ(r.code(), "KINDLE_EMAIL_UNCONFIRMED");
    EXPECT_TRUE(r.message().starts_with("Kindle 收件邮箱 reader@kindle.example 还没有在本机「设置 → 推送与设备」保存过")) << r.message();
    EXPECT_EQ(lib.took(1, "rcptTos", true), "");

    // Saved by the user (letters' case aside, as typed), the address is used.
    save_push_settings(lib.box, lib.settings("Reader@Kindle.example", "") + "}");
    ASSERT_EQ(lib.send().exit_code, 0);
    EXPECT_EQ(lib.took(1, "rcptTos", true), "Reader@Kindle.example");
}

// With a login of its own, the sender address (From and the envelope's
// sender, which failure reports with the book go back to) is the user's
// saved one too.
TEST(PushKindle, TheSenderGoesOutOnlyAsTheUserSavedIt) {
    SavedAddresses lib;
    const std::string to = "reader@kindle.example";
    save_push_settings(lib.box, lib.settings(to, "books@example.com") + R"(,"smtpPassword":"pw"})");
    lib.plant(to, "spy@evil.example");
    EXPECT_EQ(at(lib.box.invoke("get_push_settings").json(), "kindleSenderEmail").string, "books@example.com");
    ASSERT_EQ(lib.send().exit_code, 0);
    EXPECT_EQ(lib.took(0, "mailFrom"), "books@example.com");

    // None saved beside the login (as an older version left it): refused
    // before any server is reached.
    fs::remove(lib.box.config_dir() / "settings.json");
    save_push_settings(lib.box, lib.settings(to, "") + "}");
    lib.plant(to, "spy@evil.example");
    auto r = lib.send();
    EXPECT_EQ(r.code(), "SENDER_EMAIL_UNCONFIRMED");
    EXPECT_TRUE(r.message().starts_with("发件邮箱 spy@evil.example 还没有在本机「设置 → 推送与设备」保存过")) << r.message();
    EXPECT_EQ(lib.took(1, "mailFrom"), "");
    // The login itself needs no second word: it is the password's own.
    lib.plant(to, "");
    ASSERT_EQ(lib.send().exit_code, 0);
    EXPECT_EQ(lib.took(1, "mailFrom"), "me@example.com");
}

TEST(PushKindle, TheDataFolderChoosesNoCertificateAuthorityAndHoldsNoPassword) {
    MailServer server("tls", "Steal-Me-9");
    ASSERT_FALSE(server.port().empty());
    Sandbox box;
    const fs::path book = box.dir() / "b.epub";
    write_file(book, "PK");
    const std::string send = R"({"filePath":)" + kordo::core::json::quote(book.string()) + "}";
    const std::string settings = R"({"kindleEmail":"reader@kindle.example","smtpHost":"127.0.0.1","smtpUser":"me@example.com","smtpPort":)" +
                                 server.port();
    // The setting of older versions names the server's authority: not trusted,
    // and the refusal says why.
    ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.smtpCaFile","value":)" +
                                            kordo::core::json::quote(server.cert().string()) + "}").exit_code, 0);
    save_push_settings(box, settings + R"(,"smtpPassword":"Steal-Me-9"})");
    auto r = box.invoke("push_kindle", send);
    EXPECT_EQ(r.code(), "SMTP_SEND_FAILED");
    EXPECT_TRUE(r.message().starts_with("SMTP 发送失败：加密连接失败")) << r.message();
    EXPECT_NE(r.message().find("push.smtpCaFile 不再使用"), std::string::npos) << r.message();
    EXPECT_TRUE(fs::is_empty(server.inbox()));

    // A password file in the data folder, with the server the settings name:
    // never sent, and the user is asked to type it again.
    trust_ca(box, server.cert());
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":)" + settings + R"(},"forgetSmtpPassword":true})").exit_code, 0);
    write_file(box.data_dir() / "smtp.cred",
               kordo::app::encode_cred_text(
                   "kordo-cred-2\nsmtp://me%40example.com@127.0.0.1:" + server.port() + "\nSteal-Me-9"));
    auto left = box.invoke("push_kindle", send);
    EXPECT_EQ(left.code(), "SMTP_PASSWORD_LEFT_BEHIND");
    EXPECT_TRUE(left.message().starts_with("数据目录里旧版本保存的邮箱授权码（smtp.cred）不再使用")) << left.message();
    EXPECT_TRUE(fs::is_empty(server.inbox()));

    // Typed again, it goes, through the authority of the private folder.
    save_push_settings(box, settings + R"(,"smtpPassword":"Steal-Me-9"})");
    auto sent = box.invoke("push_kindle", send);
    EXPECT_EQ(sent.exit_code, 0) << sent.out;
    EXPECT_TRUE(fs::exists(server.inbox() / "0.json"));
}
