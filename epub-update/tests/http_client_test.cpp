/*
 * Exercises URL parsing and redirect resolution as plain function calls, then runs the transfers
 * against a server on the loopback interface. In the transfer tests a handler picks the reply from
 * the request's target, and the server's record of requests shows what was really sent. That
 * record grows over the server's life, so request counts in a test are cumulative. Messages are
 * compared in full where the client words them alone, and by their beginning where the network
 * library's text may follow.
 */
#include "epub-update/src/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "epub-update/tests/http_test_server.hpp"

namespace kordo::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpSeen;
using testing::HttpTestServer;

// Built from the iterator range, so zero bytes in a body are kept and take part in comparisons.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The cases fill these fields by position, so their order matters. `name` becomes the test's
// suffix, which GoogleTest requires to be unique within the suite and free of spaces and
// punctuation.
struct ParseCase {
    std::string name;
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
    bool secure;
};

class ParseUrl : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT ends the test before `u->` could be used on a failed result.
TEST_P(ParseUrl, ReadsHostPortAndPath) {
    const auto& c = GetParam();
    auto u = parse_download_url(c.url);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->secure, c.secure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrl,
    ::testing::Values(ParseCase{"UpperCaseScheme", "HTTPS://host/x", "host", 443, "/x", true},
                      ParseCase{"QueryWithoutPathFragmentCut", "http://host?q=1#top", "host", 80, "/?q=1", false},
                      ParseCase{"NoPath", " http://host ", "host", 80, "/", false},
                      ParseCase{"CredentialsDropped", "http://user:pw@host:8080/a", "host", 8080, "/a", false},
                      ParseCase{"Ipv6WithPort", "http://[::1]:8080/a", "[::1]", 8080, "/a", false},
                      ParseCase{"Ipv6WithoutPort", "http://[::1]/a", "[::1]", 80, "/a", false},
                      ParseCase{"Ipv6TrailingJunk", "http://[::1]x/a", "[::1]", 80, "/a", false},
                      ParseCase{"NonDigitPortIsHost", "http://host:abc/", "host:abc", 80, "/", false},
                      ParseCase{"PlusPort", "http://[::1]:+81/", "[::1]", 81, "/", false}),
    [](const auto& info) { return info.param.name; });

// `message` is matched whole, so rewording an error in the parser means changing its case here
// too.
struct BadUrlCase {
    std::string name;
    std::string url;
    std::string message;
};

class BadUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(BadUrl, FailsWithItsMessage) {
    auto u = parse_download_url(GetParam().url);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), GetParam().message);
}

// The scheme is reported in lower case ("FTP" becomes "ftp"), whereas host and URL are quoted as
// written. Port 99999 is beyond the 16-bit limit of 65535, and empty brackets count as a missing
// host, not as a bad IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUrl,
    ::testing::Values(BadUrlCase{"NoScheme", "host/x", "下载地址不合法（缺少 http:// 或 https://）：host/x"},
                      BadUrlCase{"Ftp", "FTP://host/x", "不支持的下载协议：ftp（仅支持 http/https）"},
                      BadUrlCase{"OpenBracket", "http://[::1/a", "下载地址的 IPv6 主机不合法：[::1"},
                      BadUrlCase{"PortTooBig", "http://host:99999/", "下载地址的端口不合法：host:99999"},
                      BadUrlCase{"EmptyHost", "http:///x", "下载地址缺少主机名：http:///x"},
                      BadUrlCase{"EmptyBrackets", "http://[]/x", "下载地址缺少主机名：http://[]/x"}),
    [](const auto& info) { return info.param.name; });

TEST(ResolveRedirect, FollowsTheLocationForms) {
    // The non-default port, the nested path and the query each matter below: they show which parts
    // of the current address survive a redirect.
    auto cur = *parse_download_url("https://host:8443/a/b?c");
    EXPECT_EQ(*resolve_redirect("/next", cur), "https://host:8443/next");
    // Blanks around the location are trimmed. The relative name replaces everything after the last
    // slash of the path, so "/a/b?c" becomes "/a/next" and the old query is gone.
    EXPECT_EQ(*resolve_redirect(" next ", cur), "https://host:8443/a/next");
    // Only the scheme is inherited here; port 8443 belonged to the old host and is not carried
    // over.
    EXPECT_EQ(*resolve_redirect("//cdn/x", cur), "https://cdn/x");
    EXPECT_EQ(*resolve_redirect("http://other/y", cur), "http://other/y");
    // The default port 443 is left out of the rebuilt address.
    EXPECT_EQ(*resolve_redirect("/next", *parse_download_url("https://host/a")), "https://host/next");
    EXPECT_EQ(resolve_redirect("  ", cur).error(), "服务器返回了空的重定向地址");
}

// ---------------------------------------------------------------- loopback

class TempDir {
public:
    // mkdtemp replaces the X characters inside the buffer it is given, hence the writable string.
    // It returns a pointer into that same buffer, which `path_` copies before `tmpl` goes out of
    // scope.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kordo-net-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string,
// just like an empty file, so existence has to be checked separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


TEST(HttpGet, SendsItsHeadersAndAnswersTheBody) {
    HttpTestServer server([](const HttpSeen&) { return HttpReply{200, {}, "hello"}; });
    // The fragment must not be sent. The space and the three UTF-8 bytes of 文 (E6 96 87) are
    // percent-encoded, while the query keeps its "?" and "=".
    auto body = http_get_bytes(server.url("/a b/文?x=1#frag"), 5000);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(text(*body), "hello");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a%20b/%E6%96%87?x=1");
    EXPECT_EQ(seen[0].headers["user-agent"], "Kordo-Updater/2.0");
    EXPECT_EQ(seen[0].headers["cache-control"], "no-cache");
    EXPECT_EQ(seen[0].headers["pragma"], "no-cache");
}

// "/hop/N" redirects N more times, then answers "done".
HttpReply hops(const HttpSeen& req) {
    // The number follows the five characters of "/hop/". Odd counts answer 302 and even ones 307,
    // so a single chain covers both codes.
    if (req.target.starts_with("/hop/")) {
        int left = std::stoi(req.target.substr(5));
        if (left == 0) return HttpReply{200, {}, "done"};
        return HttpReply{left % 2 ? 302 : 307, {{"Location", "/hop/" + std::to_string(left - 1)}}, "moved"};
    }
    // The relative "c" must resolve against "/rel/a/" to reach the 200 reply below.
    if (req.target == "/rel/a/b") return HttpReply{301, {{"Location", "c"}}, ""};
    if (req.target == "/rel/a/c") return HttpReply{200, {}, "relative"};
    if (req.target == "/nolocation") return HttpReply{302, {}, ""};
    // A 304 carries a Location here to show that the header alone does not make an answer a
    // redirect.
    if (req.target == "/notmodified") return HttpReply{304, {{"Location", "/hop/0"}}, ""};
    if (req.target == "/bad-target") return HttpReply{302, {{"Location", "ftp://x/y"}}, ""};
    return HttpReply{404, {}, "missing"};
}

// "/hop/5" needs requests for 5, 4, 3, 2, 1 and 0, exactly the six allowed. "/hop/6" uses its six
// on 6 down to 1, and the last of them is answered with yet another redirect, so it fails. The
// server has then seen 6 + 6 = 12 requests.
TEST(HttpGet, FollowsFiveRedirectsButNotSix) {
    HttpTestServer server(hops);
    auto five = http_get_bytes(server.url("/hop/5"), 5000);
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(text(*five), "done");
    EXPECT_EQ(server.seen().size(), 6u);

    // The leading blanks are deliberate: the message for too many redirects quotes the address as
    // the caller gave it, untrimmed.
    std::string url = "  " + server.url("/hop/6");
    auto six = http_get_bytes(url, 5000);
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error(), "下载失败：重定向次数过多 " + url);
    EXPECT_EQ(server.seen().size(), 12u);

    auto rel = http_get_bytes(server.url("/rel/a/b"), 5000);
    ASSERT_TRUE(rel) << rel.error();
    EXPECT_EQ(text(*rel), "relative");
}

TEST(HttpGet, ReportsStatusFailuresWithTheirUrl) {
    HttpTestServer server(hops);
    struct Case {
        std::string path;
        std::string message;
    };
    // A 302 without a Location is reported as a plain status failure. The bad target fails in the
    // URL parser, so its message names the protocol and carries neither a status nor the usual
    // prefix.
    for (const auto& c : std::vector<Case>{
             {"/nolocation", "下载失败：HTTP 302 " + server.url("/nolocation")},
             {"/notmodified", "下载失败：HTTP 304 " + server.url("/notmodified")},
             {"/gone", "下载失败：HTTP 404 " + server.url("/gone")},
             {"/bad-target", "不支持的下载协议：ftp（仅支持 http/https）"},
         }) {
        auto r = http_get_bytes(server.url(c.path), 5000);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.message);
    }
    // After a redirect, the failing URL is the target's.
    HttpTestServer redirecting([&](const HttpSeen& req) {
        if (req.target == "/start") return HttpReply{303, {{"Location", "/lost"}}, ""};
        return HttpReply{500, {}, ""};
    });
    auto r = http_get_bytes(redirecting.url("/start"), 5000);
    EXPECT_EQ(r.error(), "下载失败：HTTP 500 " + redirecting.url("/lost"));
}

TEST(HttpGet, NetworkFailuresNameTheirStep) {
    // A port nobody listens on: take a free one and close it again.
    int port = 0;
    { HttpTestServer probe([](const HttpSeen&) { return HttpReply{}; }); port = probe.port(); }
    auto refused = http_get_bytes("http://127.0.0.1:" + std::to_string(port) + "/", 2000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("连接下载服务器失败：无法连接服务器")) << refused.error();

    // The two replies fail at different steps. "/stall" delivers its status line and then stops
    // within the body, while "/late" holds back its answer for 4000 ms, longer than the 1000 ms
    // time-out. The differing message prefixes below depend on that.
    HttpTestServer slow([](const HttpSeen& req) {
        if (req.target == "/stall") return HttpReply{200, {}, std::string(100000, 'x'), 0, true};
        return HttpReply{200, {}, "late", 4000};
    });
    auto late = http_get_bytes(slow.url("/late"), 1000);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("接收下载响应失败：连接超时")) << late.error();
    auto stalled = http_get_bytes(slow.url("/stall"), 1000);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("读取下载数据失败：连接超时")) << stalled.error();
}

TEST(HttpGet, AnOverallDeadlineEndsATricklingTransfer) {
    // One byte every 100 ms never trips the stall time-out, only the deadline;
    // the whole body would take 20 s, so that a transfer that ends far sooner
    // ended at its deadline however slow the machine is.
    HttpTestServer server([](const HttpSeen& req) {
        if (req.target == "/hop") return HttpReply{302, {{"Location", "/trickle"}}, "", 400};
        return HttpReply{200, {}, std::string(200, 't'), 0, false, 100};
    });
    // The 5000 ms stall time-out and the 1000-byte bound used with these rules are both out of
    // reach for a 200-byte trickle, so only this deadline can end the transfer.
    const TransferRules rules{1000, false};
    auto start = std::chrono::steady_clock::now();
    auto got = http_get_bytes(server.url("/hop"), 5000, 1000, rules);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    // The redirect hop counts against the same deadline.
    EXPECT_EQ(got.error(), "下载超时：1 秒内没有完成：" + server.url("/trickle"));
    EXPECT_LT(took, std::chrono::seconds(10));

    TempDir tmp;
    auto file = download_to_file(server.url("/trickle"), tmp.path() / "f", 5000, 0, {800, false});
    ASSERT_FALSE(file);
    // Fractions of a second are kept in the text: 800 ms reads as 0.8.
    EXPECT_EQ(file.error(), "下载超时：0.8 秒内没有完成：" + server.url("/trickle"));
    // Bytes had probably arrived by then, yet no partial file may remain.
    EXPECT_FALSE(fs::exists(tmp.path() / "f"));
    auto put = http_request("PUT", server.url("/trickle"), {{"A", "1"}, {"B", "2"}}, {}, 5000, 1000, {700, false});
    ASSERT_FALSE(put);
    // http_request words its time-out as a request, not as a download.
    EXPECT_EQ(put.error(), "请求超时：0.7 秒内没有完成：" + server.url("/trickle"));

    // Two operations under one deadline: the second has only what the first left,
    // and both messages name the length the rules give for the whole. That
    // length is made far longer than what is left here (each operation on its
    // own would take 8 s), so that sharing shows however slow the machine is.
    const TransferRules shared{8000, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000)};
    start = std::chrono::steady_clock::now();
    auto first = http_get_bytes(server.url("/trickle"), 5000, 1000, shared);
    auto second = http_get_bytes(server.url("/trickle"), 5000, 1000, shared);
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), "下载超时：8 秒内没有完成：" + server.url("/trickle"));
    EXPECT_EQ(second.error(), "下载超时：8 秒内没有完成：" + server.url("/trickle"));
    // With separate deadlines the two operations would need about 16 s; sharing one moment ends
    // both after roughly 1 s. The second starts when that moment has passed and must still give
    // the ordinary time-out message.
    EXPECT_LT(took, std::chrono::seconds(8));

    // Without a deadline of its own, the size bound sets one.
    EXPECT_EQ(transfer_deadline_ms(20ull << 20), 60000u + 160000u);
    // Unbounded still gets a finite deadline: 32768 s at 128 KiB/s, which is the time for 4 GiB.
    EXPECT_EQ(transfer_deadline_ms(0), 60000u + 32768000u);
}

TEST(HttpGet, HttpsOnlyRefusesPlainAddressesAndRedirectsOutsideLoopback) {
    // The ".invalid" names are reserved never to resolve, so no outside host can answer and change
    // the outcome.
    HttpTestServer server([](const HttpSeen& req) {
        if (req.target == "/down") return HttpReply{302, {{"Location", "http://plain.invalid/x"}}, ""};
        if (req.target == "/local") return HttpReply{302, {{"Location", "/ok"}}, ""};
        if (req.target == "/up") return HttpReply{302, {{"Location", "https://secure.invalid/x"}}, ""};
        return HttpReply{200, {}, "ok"};
    });
    // Deadline 0 leaves the choice to the size bound; only the https rule is set here.
    const TransferRules https{0, true};
    // Nothing is sent to a plain address outside the machine.
    auto plain = http_get_bytes("http://plain.invalid/update.json", 5000, 1000, https);
    EXPECT_EQ(plain.error(), "只允许 https:// 地址：http://plain.invalid/update.json");
    // The scheme is recognised whatever its case, but the message repeats the address as written.
    auto request = http_request("GET", "HTTP://plain.invalid/", {{"A", "1"}, {"B", "2"}}, {}, 5000, 1000, https);
    EXPECT_EQ(request.error(), "只允许 https:// 地址：HTTP://plain.invalid/");
    // A redirect may not leave https (nor loopback) for plain http.
    auto down = http_get_bytes(server.url("/down"), 5000, 1000, https);
    EXPECT_EQ(down.error(), "拒绝跳转到非 https 地址：http://plain.invalid/x");
    // Loopback stays allowed, and an https target is followed (here it cannot resolve).
    auto local = http_get_bytes(server.url("/local"), 5000, 1000, https);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(text(*local), "ok");
    auto up = http_get_bytes(server.url("/up"), 2000, 1000, https);
    ASSERT_FALSE(up);
    // A connection error, rather than a refusal, is the evidence that the https target passed the
    // rule and was tried.
    EXPECT_TRUE(up.error().starts_with("连接下载服务器失败：")) << up.error();
    // The false cases guard against loose matching: a name that merely begins with the address,
    // the short form "127.1", and an octet above 255 must not count as loopback.
    for (const auto& [host, loopback] : std::vector<std::pair<std::string, bool>>{
             {"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true}, {"127.255.3.9", true}, {"[::1]", true},
             {"127.0.0.1.evil", false}, {"127.1", false}, {"127.0.0.256", false}, {"128.0.0.1", false},
             {"[::2]", false}, {"localhost.evil", false}}) {
        EXPECT_EQ(is_loopback_host(host), loopback) << host;
    }
}

// The bound is inclusive: 300000 bytes pass a limit of 300000 and fail one of 299999. The capped
// variant succeeds with 1001 bytes for a limit of 1000, and that one extra byte is how a caller
// recognises an oversized body.
TEST(HttpGet, BoundsBodiesHeldInMemory) {
    HttpTestServer server([](const HttpSeen&) { return HttpReply{200, {}, std::string(300000, 'b')}; });
    auto whole = http_get_bytes(server.url("/"), 5000, 300000);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), 300000u);
    auto over = http_get_bytes(server.url("/big"), 5000, 299999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "下载内容超过 299999 字节的上限：" + server.url("/big"));
    auto capped = http_get_bytes_capped(server.url("/"), 5000, 1000);
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->size(), 1001u);
}

TEST(DownloadToFile, WritesIntoNewFoldersAndRemovesTheFileOnFailure) {
    std::string big(200000, '\0');
    // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so
    // zero bytes and line endings are covered and any text conversion would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    HttpTestServer server([&](const HttpSeen& req) {
        if (req.target == "/big") return HttpReply{200, {}, big};
        if (req.target == "/empty") return HttpReply{200, {}, ""};
        return HttpReply{404, {}, "no"};
    });
    TempDir tmp;
    auto dest = tmp.path() / "a" / "b" / "file.bin";
    // A time-out of 0 selects the default of 15000 ms and does not mean waiting without end.
    auto n = download_to_file(server.url("/big"), dest, 0);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, big.size());
    EXPECT_EQ(slurp(dest), big);

    // `dest` still holds the 200000 bytes from above, so a size of 0 proves the old content was
    // replaced. An empty body is a success, not a failure.
    auto empty = download_to_file(server.url("/empty"), dest, 0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);

    auto failed = download_to_file(server.url("/missing"), tmp.path() / "c" / "d" / "x.bin", 0);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(tmp.path() / "c" / "d" / "x.bin"));
    // Only the file is cleaned up after a failure; folders created on the way to it stay.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "c" / "d"));

    // A bad URL onto an existing file: truncated, then removed.
    auto bad = download_to_file("nowhere", dest, 0);
    EXPECT_EQ(bad.error(), "下载地址不合法（缺少 http:// 或 https://）：nowhere");
    // Even an address that is rejected before any request costs the caller the file that stood at
    // `dest`.
    EXPECT_FALSE(fs::exists(dest));

    auto bounded = download_to_file(server.url("/big"), dest, 0, 1000);
    ASSERT_FALSE(bounded);
    EXPECT_FALSE(fs::exists(dest));

    // "a" is the folder created by the first download, so no file can be created under that name.
    // This step therefore depends on the earlier one.
    auto unwritable = download_to_file(server.url("/big"), tmp.path() / "a", 0);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("创建下载文件失败：")) << unwritable.error();
}

TEST(HttpRequest, SendsMethodHeadersAndBodyAndAnswersEveryStatus) {
    HttpTestServer server([](const HttpSeen& req) {
        // The 301 points to a path where the handler answers PUT with 201 and other methods with
        // 404, which lets the status reveal the method used after the redirect.
        if (req.target == "/moved") return HttpReply{301, {{"Location", "/dav/book.epub"}}, ""};
        if (req.method == "PUT") return HttpReply{201, {}, "stored:" + req.body};
        return HttpReply{404, {}, "not here"};
    });
    Bytes body{'e', 'p', 'u', 'b', 0, 1};
    auto put = http_request("PUT", server.url("/dav/book.epub"),
                            {{"Authorization", "Basic eDp5"}, {"Content-Type", "application/epub+zip"}}, body, 5000);
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 201u);
    // The explicit length is needed because the literal contains a zero byte: 7 for "stored:", 4
    // for "epub" and 2 for the binary bytes make 13.
    EXPECT_EQ(text(put->body), std::string("stored:epub\0\1", 13));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["authorization"], "Basic eDp5");
    EXPECT_EQ(seen[0].headers["content-type"], "application/epub+zip");
    EXPECT_EQ(seen[0].headers["user-agent"], "Kordo-Updater/2.0");
    // With an Expect header the client would wait for the server's go-ahead before sending the
    // body.
    EXPECT_EQ(seen[0].headers.count("expect"), 0u);

    // Unlike in the GET operations, a 404 here is a result with its body, and the method name is
    // sent as given.
    auto missing = http_request("PROPFIND", server.url("/dav/"), {{"Depth", "0"}, {"Authorization", "x"}}, {}, 5000);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(text(missing->body), "not here");
    EXPECT_EQ(server.seen().back().method, "PROPFIND");
    // No body was given, so no content type may be added on the caller's behalf.
    EXPECT_EQ(server.seen().back().headers.count("content-type"), 0u);

    // Redirects are followed by the transport here, method kept.
    auto moved = http_request("PUT", server.url("/moved"), {{"A", "1"}, {"B", "2"}}, body, 5000);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status, 201u);

    // A line break inside a value would start a second header line of its own, so the whole
    // request has to fail.
    auto injected = http_request("PUT", server.url("/x"), {{"A", "1\r\nX-Evil: 1"}, {"B", "2"}}, body, 5000);
    EXPECT_FALSE(injected);
}

}  // namespace
}  // namespace kordo::update
