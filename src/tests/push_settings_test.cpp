// Push settings and credential files: through `kordo invoke` as the front end
// calls them, the credential file's text as other tools may write it, and a
// data folder that someone else wrote.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "epub-core/src/base/crypto.hpp"
#include "epub-store/src/db.hpp"
#include "src/commands/push/push_settings.hpp"
#include "src/tests/invoke_util.hpp"
#include "epub-update/tests/http_test_server.hpp"
#include "src/tests/push_test_util.hpp"

namespace fs = std::filesystem;
using kordo::app::decode_cred_text;
using kordo::app::scramble_cred_bytes;
using kordo::testing::read_file;
using kordo::testing::Sandbox;
using kordo::testing::TempDir;
using kordo::testing::write_file;

namespace {

constexpr std::string_view FRESH =
    R"({"kindleEmail":"","kindleSenderEmail":"","smtpHost":"","smtpPort":587,"smtpUser":"","hasSmtpPassword":false,)"
    R"("webdavUrl":"","webdavDir":"","webdavUser":"","hasWebdavPassword":false,"httpPort":8080,"httpAutoStart":false,)"
    R"("passwordStore":"file"})";

std::string encoded(std::string_view secret) { return kordo::core::base64_encode(scramble_cred_bytes(secret, {})); }
// A credential file's text: the server the password was typed for, then the password.
std::string kept(std::string_view server, std::string_view secret) {
    return fmt::format("kordo-cred-2\n{}\n{}", server, secret);
}
// Where a password of `kind` is kept without a secret store: in the user's
// private folder, one file per library.
fs::path private_file(const Sandbox& box, std::string_view kind) {
    return box.config_dir() / fmt::format("{}-{}.cred", kind, kordo::core::sha256_hex(box.data_dir().string()).substr(0, 32));
}
std::string read_private(const Sandbox& box, std::string_view kind) {
    return decode_cred_text(read_file(private_file(box, kind)));
}
bool has_smtp_password(const Sandbox& box) {
    return kordo::testing::at(box.invoke("get_push_settings").json(), "hasSmtpPassword").boolean;
}

// Every file below `dir` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos) found.push_back(e.path());
    }
    return found;
}

}  // namespace

TEST(PushSettings, FreshFolderAnswersTheDefaults) {
    Sandbox box;
    auto r = box.invoke("get_push_settings");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, FRESH);
}

TEST(PushSettings, SaveKeepsPasswordsInOwnerOnlyFilesAndNeverAnswersThem) {
    Sandbox box;
    auto saved = box.invoke("save_push_settings", R"({"settings":{"kindleEmail":"me@kindle.example","smtpHost":"smtp.example",)"
                                                  R"("smtpPort":0,"smtpPassword":" s3cret ","webdavPassword":"dav-pw",)"
                                                  R"("hasSmtpPassword":false,"httpPort":0,"httpAutoStart":false}})");
    ASSERT_EQ(saved.exit_code, 0) << saved.out;
    EXPECT_EQ(saved.out,
              R"({"kindleEmail":"me@kindle.example","kindleSenderEmail":"","smtpHost":"smtp.example","smtpPort":587,)"
              R"("smtpUser":"","hasSmtpPassword":true,"webdavUrl":"","webdavDir":"","webdavUser":"",)"
              R"("hasWebdavPassword":true,"httpPort":8080,"httpAutoStart":false,"passwordStore":"file"})");
    EXPECT_EQ(box.invoke("get_push_settings").out, saved.out);

    // Stored exactly as typed (spaces kept) with the server it was typed for,
    // scrambled, owner-only, no line break, in the user's private folder and
    // nowhere in the data folder.
    const fs::path smtp = private_file(box, "smtp");
    const fs::path dav = private_file(box, "webdav");
    EXPECT_EQ(read_file(smtp), encoded(kept("smtp://@smtp.example:587", " s3cret ")));
    EXPECT_EQ(read_private(box, "webdav"), kept("@", "dav-pw"));
    for (const auto& [f, mode] : {std::pair{smtp, 0600u}, std::pair{dav, 0600u}, std::pair{box.config_dir(), 0700u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << f;
    }
    for (const std::string& form : {std::string("s3cret"), std::string("dav-pw"), encoded(kept("@", "dav-pw"))})
        EXPECT_EQ(files_holding(box.data_dir(), form), std::vector<std::string>{}) << form;
    // Nothing the front end can read holds a password; the stored record says nothing of the store.
    auto all = box.invoke("get_settings");
    EXPECT_EQ(all.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.out.find("dav-pw"), std::string::npos);
    EXPECT_EQ(all.out.find("passwordStore"), std::string::npos);

    // Empty passwords leave the stored ones in force.
    auto again = box.invoke("save_push_settings",
                            R"({"settings":{"smtpHost":" SMTP.example ","smtpPassword":"","webdavPassword":""}})");
    auto v = again.json();
    EXPECT_TRUE(kordo::testing::at(v, "hasSmtpPassword").boolean);
    EXPECT_TRUE(kordo::testing::at(v, "hasWebdavPassword").boolean);
    EXPECT_EQ(read_private(box, "smtp"), kept("smtp://@smtp.example:587", " s3cret "));
    // Another server (or port, or user) in the settings has none.
    for (const char* other : {R"({"smtpHost":"smtp.other"})", R"({"smtpHost":"smtp.example","smtpPort":465})",
                              R"({"smtpHost":"smtp.example","smtpUser":"someone"})"}) {
        auto moved = box.invoke("save_push_settings", std::string(R"({"settings":)") + other + "}");
        EXPECT_FALSE(kordo::testing::at(moved.json(), "hasSmtpPassword").boolean) << other;
    }
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"smtpHost":"smtp.example"}})").exit_code, 0);

    // Forgetting removes the file; the other password stays.
    auto forgot = box.invoke("save_push_settings", R"({"settings":{},"forgetSmtpPassword":true})");
    ASSERT_EQ(forgot.exit_code, 0) << forgot.out;
    EXPECT_FALSE(kordo::testing::at(forgot.json(), "hasSmtpPassword").boolean);
    EXPECT_TRUE(kordo::testing::at(forgot.json(), "hasWebdavPassword").boolean);
    EXPECT_FALSE(fs::exists(smtp));
}

TEST(PushSettings, FlagsFollowTheFilesNotTheArgument) {
    Sandbox box;
    auto r = box.invoke("save_push_settings", R"({"settings":{"hasSmtpPassword":true,"hasWebdavPassword":true}})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, FRESH);
}

TEST(PushSettings, StoredValuesLoadByTheReadingRules) {
    struct Case {
        const char* stored;  // the JSON value given to set_setting
        const char* expect;  // the answer of get_push_settings
    };
    const std::string fresh(FRESH);
    const Case cases[] = {
        {R"({"smtpPort":0,"httpPort":0,"smtpHost":"h","other":1})",
         R"({"kindleEmail":"","kindleSenderEmail":"","smtpHost":"h","smtpPort":587,"smtpUser":"","hasSmtpPassword":false,)"
         R"("webdavUrl":"","webdavDir":"","webdavUser":"","hasWebdavPassword":false,"httpPort":8080,"httpAutoStart":false,)"
         R"("passwordStore":"file"})"},
        {R"(["k@x","s@x","h",25])",
         R"({"kindleEmail":"k@x","kindleSenderEmail":"s@x","smtpHost":"h","smtpPort":25,"smtpUser":"","hasSmtpPassword":false,)"
         R"("webdavUrl":"","webdavDir":"","webdavUser":"","hasWebdavPassword":false,"httpPort":8080,"httpAutoStart":false,)"
         R"("passwordStore":"file"})"},
        {R"({"smtpPort":"587","smtpHost":"h"})", FRESH.data()},
        {R"({"smtpPort":70000})", FRESH.data()},
        {R"({"smtpHost":null})", FRESH.data()},
        {R"("not an object")", FRESH.data()},
    };
    Sandbox box;
    for (const auto& c : cases) {
        auto set = box.invoke("set_setting", std::string(R"({"key":"push.config","value":)") + c.stored + "}");
        ASSERT_EQ(set.exit_code, 0) << set.out;
        EXPECT_EQ(box.invoke("get_push_settings").out, c.expect) << c.stored;
    }
    // The flag follows the file even when the stored value is unreadable;
    // a file that names no server counts for none.
    write_file(private_file(box, "smtp"), encoded(kept("smtp://@:587", "pw")));
    EXPECT_TRUE(has_smtp_password(box));
    write_file(private_file(box, "smtp"), encoded("pw"));
    EXPECT_FALSE(has_smtp_password(box));
}

// A stored value that does not read (a newer version's, a truncated one)
// shows the defaults; the save that replaces it keeps its text, exactly,
// under a key of its own, and so does a value with members unknown here. A
// value that reads whole is replaced without a copy.
TEST(PushSettings, ASaveKeepsACopyOfAStoredValueThatDidNotRead) {
    struct Case {
        const char* stored;  // the raw text in the settings table
        bool copied;
    };
    const Case cases[] = {
        {R"({"smtpHost":"old.example","smtpPort":"587","future":{"a":1}})", true},
        {R"({"smtpHost":"old.example","webdavUrl":"https://dav.exa)", true},
        {"推送设置 not JSON", true},
        {R"({"smtpHost":"old.example","pushSchedule":"nightly"})", true},
        {R"({"smtpHost":"old.example","smtpPort":25})", false},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_EQ(box.invoke("get_push_settings").exit_code, 0);
        auto put = [&](std::string_view key, std::string_view text) {
            auto conn = kordo::store::Connection::open(box.data_dir() / "library.db");
            ASSERT_TRUE(conn);
            auto r = conn->execute("INSERT OR REPLACE INTO settings (key, value_json) VALUES (?1, ?2)", key, text);
            ASSERT_TRUE(r) << r.error().message;
        };
        put("push.config", c.stored);
        auto save = box.invoke("save_push_settings", R"({"settings":{"smtpHost":"new.example"}})");
        ASSERT_EQ(save.exit_code, 0) << save.out;
        auto settings = box.invoke("get_settings").json();
        EXPECT_EQ(kordo::testing::at(settings, "push.config").find("smtpHost")->string, "new.example");
        const auto* copy = settings.find("push.config.unreadable");
        if (c.copied) {
            ASSERT_NE(copy, nullptr) << c.stored;
            EXPECT_EQ(copy->string, c.stored);
        } else {
            EXPECT_EQ(copy, nullptr) << c.stored;
        }
    }
}

TEST(PushSettings, OnlyTheUsersOwnSwitchAndPortStartTheServerWithThePage) {
    Sandbox box;
    auto auto_start = [&] { return kordo::testing::at(box.invoke("get_push_settings").json(), "httpAutoStart").boolean; };
    // What an older version stored (it started the server unasked), with the
    // mark of a started server beside it in the data folder, where anyone
    // could have put both.
    const std::string stored_on = R"({"key":"push.config","value":{"httpAutoStart":true}})";
    ASSERT_EQ(box.invoke("set_setting", stored_on).exit_code, 0);
    ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.httpServerStarted","value":"true"})").exit_code, 0);
    EXPECT_FALSE(auto_start());
    // A server the user starts by hand is no choice for the next start: the
    // stored "on" still starts nothing.
    const int port = kordo::testing::free_port();
    auto started = box.invoke("start_http_push", R"({"port":)" + std::to_string(port) + "}");
    ASSERT_EQ(started.exit_code, 0) << started.out;
    EXPECT_FALSE(auto_start());
    // Switched on by the user: honoured at once; switched off, a stored "on"
    // written afterwards starts nothing.
    auto saved = box.invoke("save_push_settings", R"({"settings":{"httpAutoStart":true}})");
    EXPECT_TRUE(kordo::testing::at(saved.json(), "httpAutoStart").boolean);
    EXPECT_TRUE(auto_start());
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"httpAutoStart":false}})").exit_code, 0);
    ASSERT_EQ(box.invoke("set_setting", stored_on).exit_code, 0);
    EXPECT_FALSE(auto_start());

    // The port it listens on is the user's too: the record's is not read,
    // the one saved on this computer is, whatever the record says later.
    auto port_answered = [&] { return kordo::testing::at(box.invoke("get_push_settings").json(), "httpPort").uint_value; };
    ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"httpPort":22}})").exit_code, 0);
    EXPECT_EQ(port_answered(), 8080u);
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"httpPort":)" + std::to_string(port) + "}}").exit_code, 0);
    ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.config","value":{"httpPort":22}})").exit_code, 0);
    EXPECT_EQ(port_answered(), static_cast<std::uint64_t>(port));
}

TEST(PushSettings, ArgumentThatDoesNotReadStoresNothing) {
    Sandbox box;
    auto r = box.invoke("save_push_settings", R"({"settings":{"smtpPort":-1,"smtpPassword":"pw"}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("invalid args `settings` for command `save_push_settings`"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(private_file(box, "smtp")));
    auto dup = box.invoke("save_push_settings", R"({"settings":{"smtpHost":"a","smtpHost":"b"}})");
    EXPECT_NE(dup.out.find("duplicate field `smtpHost`"), std::string::npos) << dup.out;
}

TEST(PushSettings, UnwritableWebdavFileStopsTheSave) {
    Sandbox box;
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"smtpHost":"old","smtpPassword":"old-pw"}})").exit_code, 0);
    // A folder in the file's place cannot be replaced.
    fs::create_directories(private_file(box, "webdav") / "x");
    auto r = box.invoke("save_push_settings",
                        R"({"settings":{"smtpHost":"new","smtpPassword":"new-pw","webdavPassword":"dav"}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "io");
    EXPECT_EQ(r.message().rfind("文件操作失败：", 0), 0u) << r.message();
    EXPECT_EQ(read_private(box, "smtp"), kept("smtp://@old:587", "old-pw"));
    auto v = box.invoke("get_push_settings").json();
    EXPECT_EQ(kordo::testing::at(v, "smtpHost").string, "old");
}

TEST(PushSettings, NothingInTheDataFolderHoldsOrBindsAPassword) {
    Sandbox box;
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"smtpHost":"h"}})").exit_code, 0);
    // Files of an older version, or planted, with the server the settings
    // name and a scramble of the settings: never read, nor moved anywhere.
    ASSERT_EQ(box.invoke("set_setting", R"({"key":"push.credScramble","value":{"multiplier":3,"mask":200}})").exit_code, 0);
    for (const char* name : {"smtp.cred", "push.cred"}) {
        const std::string server = name[0] == 's' ? "smtp://@h:587" : "@";
        write_file(box.data_dir() / name, kordo::core::base64_encode(scramble_cred_bytes(kept(server, "planted"), {3, 200})));
    }
    EXPECT_FALSE(has_smtp_password(box));
    EXPECT_FALSE(kordo::testing::at(box.invoke("get_push_settings").json(), "hasWebdavPassword").boolean);
    EXPECT_FALSE(fs::exists(box.config_dir()));
    // Typing the password again puts it in the private folder; the old copy goes.
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"smtpHost":"h","smtpPassword":"typed"}})").exit_code, 0);
    EXPECT_EQ(read_private(box, "smtp"), kept("smtp://@h:587", "typed"));
    EXPECT_FALSE(fs::exists(box.data_dir() / "smtp.cred"));
    EXPECT_TRUE(fs::exists(box.data_dir() / "push.cred"));
    // Forgetting takes the other one.
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"smtpHost":"h"},"forgetWebdavPassword":true})").exit_code, 0);
    EXPECT_FALSE(fs::exists(box.data_dir() / "push.cred"));
    EXPECT_TRUE(has_smtp_password(box));
}

TEST(PushSettings, APrivateFolderThatIsNotPrivateKeepsNoPassword) {
    const std::string save = R"({"settings":{"smtpHost":"h","smtpPassword":"pw"}})";
    {
        // A link in the folder's place (to a folder someone else may read).
        Sandbox box;
        const fs::path elsewhere = box.dir() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(box.config_dir().parent_path());
        fs::create_directory_symlink(elsewhere, box.config_dir());
        auto r = box.invoke("save_push_settings", save);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.message().find("符号链接"), std::string::npos) << r.message();
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(has_smtp_password(box));
    }
    {
        // A configuration folder inside the data folder.
        Sandbox box;
        box.with_env("XDG_CONFIG_HOME", (box.data_dir() / "config").string());
        auto r = box.invoke("save_push_settings", save);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.message().find("位于数据目录之内"), std::string::npos) << r.message();
        EXPECT_FALSE(fs::exists(box.data_dir() / "config"));
    }
    {
        // A folder others may enter is closed to them before a password goes in.
        Sandbox box;
        fs::create_directories(box.config_dir());
        fs::permissions(box.config_dir(), fs::perms::all);
        ASSERT_EQ(box.invoke("save_push_settings", save).exit_code, 0);
        EXPECT_EQ(fs::status(box.config_dir()).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(has_smtp_password(box));
    }
}

TEST(CredFile, ReadsLenientlyAndRefusesForeignCharacters) {
    const std::string pw = "授权码 abc";
    const std::string b64 = encoded(pw);
    struct Case {
        std::string content;
        std::string expect;
    };
    const Case cases[] = {
        {b64, pw},
        {"  \n" + b64 + "\r\n", pw},
        {b64.substr(0, 4) + "\n" + b64.substr(4, 5) + " \t" + b64.substr(9), pw},
        {b64.substr(0, 4) + "==" + b64.substr(4), pw},
        {b64 + "*", ""},
        {"", ""},
        {"\xff\xfe", ""},
        // Bytes that unscramble to invalid UTF-8 read as no password.
        {kordo::core::base64_encode(scramble_cred_bytes("\xC3", {})), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_cred_text(c.content), c.expect) << c.content;
    // One byte gives four characters ending in "==".
    const std::string one = kordo::app::encode_cred_text("x");
    EXPECT_EQ(one.size(), 4u);
    EXPECT_EQ(one.substr(2), "==");
    // The scramble is its own inverse.
    EXPECT_EQ(scramble_cred_bytes(scramble_cred_bytes("hello", {7, 9}), {7, 9}), "hello");
}

namespace {

// A real Secret Service (gnome-keyring, its login keyring unlocked) on a
// private session bus; both end with the test.
class SecretService {
public:
    SecretService() : bus_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        address_ = bus_.first_line();
        const std::string cmd = "env -u XDG_RUNTIME_DIR HOME='" + home_.path().string() + "' XDG_DATA_HOME='" +
                                (home_.path() / "data").string() + "' DBUS_SESSION_BUS_ADDRESS='" + address_ +
                                "' sh -c 'printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets' "
                                ">/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "gnome-keyring-daemon did not start";
    }
    const std::string& address() const { return address_; }
    // What the store holds for a kind and library, as another program sees it.
    std::string lookup(std::string_view kind, const fs::path& library) const {
        const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' secret-tool lookup kind " +
                                std::string(kind) + " library '" + library.string() + "' 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // A secret as an older version left it: the program's kind of secret,
    // without the mark this version sets.
    void plant(std::string_view kind, const fs::path& library, std::string_view server, std::string_view secret) const {
        const std::string cmd = "printf '%s' '" + std::string(secret) + "' | DBUS_SESSION_BUS_ADDRESS='" + address_ +
                                "' secret-tool store --label=old xdg:schema com.kordo.epubcreator.Password kind " +
                                std::string(kind) + " library '" + library.string() + "' server '" +
                                std::string(server) + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

private:
    TempDir home_;
    kordo::testing::Peer bus_;
    std::string address_;
};

}  // namespace

TEST(PushSettings, PasswordsGoToTheDesktopSecretStoreWhenOneRuns) {
    SecretService service;
    Sandbox box;
    box.with_env("DBUS_SESSION_BUS_ADDRESS", service.address());
    // A file left by a run without the store moves into it; one in the data
    // folder, which anyone could have put there with any server, does not.
    fs::create_directories(box.data_dir());
    write_file(private_file(box, "smtp"), encoded(kept("smtp://@:587", "old-pw")));
    write_file(box.data_dir() / "push.cred", encoded(kept("@", "planted")));
    auto first = box.invoke("get_push_settings");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(kordo::testing::at(first.json(), "hasSmtpPassword").boolean);
    EXPECT_FALSE(kordo::testing::at(first.json(), "hasWebdavPassword").boolean);
    EXPECT_EQ(kordo::testing::at(first.json(), "passwordStore").string, "keyring");
    EXPECT_FALSE(fs::exists(private_file(box, "smtp")));
    EXPECT_EQ(service.lookup("smtp", box.data_dir()), "old-pw");
    EXPECT_EQ(service.lookup("webdav", box.data_dir()), "");

    const std::string smtp_pw = "授权码-s3cret", dav_pw = "dav-Secret-42";
    kordo::testing::HttpTestServer dav([](const kordo::testing::HttpSeen&) { return kordo::testing::HttpReply{207, {}, ""}; });
    auto saved = box.invoke("save_push_settings", R"({"settings":{"smtpPassword":")" + smtp_pw +
                                                      R"(","webdavUrl":")" + dav.url("/dav") +
                                                      R"(","webdavUser":"me","webdavPassword":")" + dav_pw + R"("}})");
    ASSERT_EQ(saved.exit_code, 0) << saved.out;
    EXPECT_EQ(kordo::testing::at(saved.json(), "passwordStore").string, "keyring");
    EXPECT_EQ(service.lookup("smtp", box.data_dir()), smtp_pw);
    EXPECT_EQ(service.lookup("webdav", box.data_dir()), dav_pw);
    // Nothing in the data folder gives the passwords back, in any form the program writes.
    for (const auto& pw : {smtp_pw, dav_pw}) {
        for (const std::string& form : {pw, encoded(pw), kordo::core::base64_encode(pw)}) {
            EXPECT_EQ(files_holding(box.data_dir(), form), std::vector<std::string>{}) << pw;
        }
    }
    EXPECT_FALSE(fs::exists(box.data_dir() / "push.cred"));
    EXPECT_FALSE(fs::exists(private_file(box, "webdav")));

    // The commands that need a password read it from the store, for the
    // server and user it was typed for only.
    auto tested = box.invoke("test_webdav", R"({"url":")" + dav.url("/dav") + R"(","user":"me","password":""})");
    ASSERT_EQ(tested.exit_code, 0) << tested.out;
    EXPECT_EQ(dav.seen().at(0).headers["authorization"], "Basic " + kordo::core::base64_encode("me:" + dav_pw));
    kordo::testing::HttpTestServer elsewhere([](const kordo::testing::HttpSeen&) { return kordo::testing::HttpReply{207, {}, ""}; });
    for (const auto& [url, user] : {std::pair{elsewhere.url("/dav"), "me"}, std::pair{dav.url("/dav"), "you"}}) {
        auto refused = box.invoke("test_webdav", R"({"url":")" + url + R"(","user":")" + user + R"(","password":""})");
        EXPECT_EQ(refused.code(), "WEBDAV_PASSWORD_ELSEWHERE") << url << user;
    }
    EXPECT_TRUE(elsewhere.seen().empty());
    EXPECT_EQ(dav.seen().size(), 1u);

    // Forgetting clears the store.
    auto forgot = box.invoke("save_push_settings", R"({"settings":{},"forgetWebdavPassword":true})");
    EXPECT_FALSE(kordo::testing::at(forgot.json(), "hasWebdavPassword").boolean);
    EXPECT_TRUE(kordo::testing::at(forgot.json(), "hasSmtpPassword").boolean);
    EXPECT_EQ(service.lookup("webdav", box.data_dir()), "");
    // Another library keeps its own passwords.
    Sandbox other;
    other.with_env("DBUS_SESSION_BUS_ADDRESS", service.address());
    EXPECT_FALSE(kordo::testing::at(other.invoke("get_push_settings").json(), "hasSmtpPassword").boolean);
}

TEST(PushSettings, APasswordAnOlderVersionMovedIntoTheSecretStoreIsNeverSent) {
    // Older versions moved a data-folder file's password into the store with
    // the server that file named: whoever wrote the data folder chose it.
    SecretService service;
    Sandbox box;
    box.with_env("DBUS_SESSION_BUS_ADDRESS", service.address());
    kordo::testing::HttpTestServer dav([](const kordo::testing::HttpSeen&) { return kordo::testing::HttpReply{207, {}, ""}; });
    const std::string url = dav.url("/dav");
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"webdavUrl":")" + url + R"(","webdavUser":"me"}})").exit_code, 0);
    service.plant("webdav", box.data_dir(), kordo::app::webdav_server_key(url, "me"), "old-secret");
    ASSERT_EQ(service.lookup("webdav", box.data_dir()), "old-secret");

    EXPECT_FALSE(kordo::testing::at(box.invoke("get_push_settings").json(), "hasWebdavPassword").boolean);
    auto refused = box.invoke("test_webdav", R"({"url":")" + url + R"(","user":"me","password":""})");
    EXPECT_EQ(refused.code(), "WEBDAV_PASSWORD_LEFT_BEHIND") << refused.out;
    EXPECT_NE(refused.message().find("系统密钥环中由旧版本存入的WebDAV 密码不再使用"), std::string::npos) << refused.message();
    EXPECT_TRUE(dav.seen().empty());

    // Typed again, the password is bound and used; the old one is gone.
    ASSERT_EQ(box.invoke("save_push_settings", R"({"settings":{"webdavUrl":")" + url +
                                                   R"(","webdavUser":"me","webdavPassword":"typed"}})").exit_code, 0);
    EXPECT_EQ(service.lookup("webdav", box.data_dir()), "typed");
    auto sent = box.invoke("test_webdav", R"({"url":")" + url + R"(","user":"me","password":""})");
    ASSERT_EQ(sent.exit_code, 0) << sent.out;
    ASSERT_EQ(dav.seen().size(), 1u);
    EXPECT_EQ(dav.seen().at(0).headers["authorization"], "Basic " + kordo::core::base64_encode("me:typed"));
}
