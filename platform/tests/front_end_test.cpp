/*
 * Tests serving the embedded front end on a three-file bundle that is compressed right here, so
 * the expected paths, bodies and hashes are known in advance. The fixture builds the brotli
 * streams, the file table and the script hash; the tests go from plain path lookup through the
 * fallback to the start page to the policy sent with a page. The policy helpers are also tested
 * alone, on short strings without a bundle. The bundle refers to data held in fixture members,
 * which live as long as the test.
 */
#include "platform/src/front_end.hpp"

#include "epub-core/src/base/crypto.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <regex>
#include <vector>

using namespace kordo::platform;

namespace {

// The size n goes in as the room in the buffer and comes back as the bytes written, so the last
// resize cuts off the unused tail.
std::vector<std::uint8_t> brotli(std::string_view s) {
    size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 16;
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

// Gives the same text as the build-time generator does for a script: the raw SHA-256 digest in
// base64, inside the single quotes that a policy source needs.
std::string policy_hash(std::string_view s) {
    auto d = kordo::core::sha256(s);
    return "'sha256-" + kordo::core::base64_encode(std::span<const std::uint8_t>(d)) + "'";
}

constexpr std::string_view kIndex =
    "<html><head><style nonce=\"__KORDO_STYLE_NONCE__\">body{}</style>"
    "<script type=\"module\" src=\"/assets/app.js\"></script></head><body></body></html>";
constexpr std::string_view kApp = "console.log('app')";
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' https://kordo.example; style-src 'self' 'unsafe-inline'; script-src 'self'";

// A small bundle made here: the page, one script, one folder page.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file entries below refer to these buffers, which must stay unchanged while the
        // bundle is in use.
        streams_ = {brotli(kApp), brotli("<p>docs</p>"), brotli(kIndex)};
        // The paths stand in byte order, as the lookup expects and the generator writes them.
        files_ = {FrontEndFile{"/assets/app.js", streams_[0]}, FrontEndFile{"/docs/index.html", streams_[1]},
                  FrontEndFile{"/index.html", streams_[2]}};
        hashes_ = {hash_text_};
        hash_text_ = policy_hash(kApp);
        // The view is taken once the text has its final value, because an assignment can move a
        // string's characters.
        hashes_[0] = hash_text_;
        bundle_ = FrontEndBundle{files_, hashes_, {}};
    }
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<FrontEndFile> files_;
    std::string hash_text_;
    std::vector<std::string_view> hashes_;
    FrontEndBundle bundle_;
};

}  // namespace

TEST_F(FrontEndTest, ReadsExactPathsOnly) {
    EXPECT_EQ(read_front_end_file(bundle_, "/assets/app.js"), std::string(kApp));
    // The plain lookup adds neither an extension nor a leading slash; that leniency belongs to
    // serve_front_end.
    EXPECT_FALSE(read_front_end_file(bundle_, "/assets/app").has_value());
    EXPECT_FALSE(read_front_end_file(bundle_, "assets/app.js").has_value());
}

TEST_F(FrontEndTest, FallsBackInOrder) {
    struct Case {
        std::string request;
        std::string served;
    };
    // The rows cover the path itself, the path with ".html" added ("/index"), the path as a folder
    // ("/docs") and, for routes that exist only inside the front end such as "/library", the start
    // page. A missing leading slash is supplied.
    const Case cases[] = {
        {"", "/index.html"},          {"/", "/index.html"},          {"/assets/app.js", "/assets/app.js"},
        {"/index", "/index.html"},    {"/docs", "/docs/index.html"}, {"/library", "/index.html"},
        {"/editor/x", "/index.html"}, {"assets/app.js", "/assets/app.js"},
    };
    for (const auto& c : cases) {
        auto r = serve_front_end(bundle_, c.request, kPolicy);
        ASSERT_TRUE(r.has_value()) << c.request;
        EXPECT_EQ(r->path, c.served) << c.request;
    }
}

TEST_F(FrontEndTest, AssetNotFoundWithoutIndex) {
    std::vector<FrontEndFile> files{files_[0]};
    FrontEndBundle no_index{files, hashes_, {}};
    // With no start page the last fallback has nothing to serve, and the error names the path
    // asked for; an empty request is reported under the start page's path.
    auto r = serve_front_end(no_index, "/library", kPolicy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "asset not found: /library");
    EXPECT_EQ(serve_front_end(no_index, "", kPolicy).error(), "asset not found: /index.html");
}

TEST_F(FrontEndTest, ContentTypes) {
    EXPECT_EQ(serve_front_end(bundle_, "/", kPolicy)->mime_type, "text/html");
    EXPECT_EQ(serve_front_end(bundle_, "/assets/app.js", kPolicy)->mime_type, "text/javascript");
    // The extension is matched without regard to case.
    EXPECT_EQ(mime_type_for("/a/b.CSS"), "text/css");
    EXPECT_EQ(mime_type_for("/donate.png"), "image/png");
    EXPECT_EQ(mime_type_for("/x.jpg"), "image/jpeg");
    EXPECT_EQ(mime_type_for("/sounds/pop.mp3"), "audio/mpeg");
}

TEST_F(FrontEndTest, PagePolicyCarriesHashesAndTheStyleNonce) {
    auto r = serve_front_end(bundle_, "/", kPolicy);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body.find("__KORDO_STYLE_NONCE__"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->body, m, std::regex("<style nonce=\"([0-9a-f]{32})\">")));
    const std::string nonce = m[1];
    // The nonce is added at the end of style-src and the script hash at the end of script-src; the
    // other directives come through unchanged.
    EXPECT_EQ(r->content_security_policy,
              "default-src 'self'; connect-src 'self' https://kordo.example; style-src 'self' 'unsafe-inline' 'nonce-" +
                  nonce + "'; script-src 'self' " + policy_hash(kApp));
    // Scripts and other files carry no policy; every page gets a fresh nonce.
    EXPECT_TRUE(serve_front_end(bundle_, "/assets/app.js", kPolicy)->content_security_policy.empty());
    EXPECT_NE(serve_front_end(bundle_, "/", kPolicy)->body, r->body);
}

TEST(PolicyTest, AddsSourcesToOneDirective) {
    std::vector<std::string> none;
    std::vector<std::string> two{"'a'", "'b'"};
    // A directive that exists is extended at its end and a missing one is appended. An empty list
    // changes nothing: a bare "style-src" would forbid styles altogether.
    EXPECT_EQ(add_policy_sources("default-src 'self'; script-src 'self'", "script-src", two),
              "default-src 'self'; script-src 'self' 'a' 'b'");
    EXPECT_EQ(add_policy_sources("default-src 'self'", "style-src", two), "default-src 'self'; style-src 'a' 'b'");
    EXPECT_EQ(add_policy_sources("default-src 'self'", "style-src", none), "default-src 'self'");
    // "script-src-elem" is another directive, not script-src.
    EXPECT_EQ(add_policy_sources("script-src-elem 'self'", "script-src", two),
              "script-src-elem 'self'; script-src 'a' 'b'");
}

TEST(PolicyTest, NoncesAreRandomHex) {
    auto a = random_nonce();
    auto b = random_nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]+")));
}
