// The front end embedded in the executable, served as the window serves it.

#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "epub-core/src/base/crypto.hpp"
#include "platform/src/front_end.hpp"
#include "src/app/context.hpp"

using kordo::app::embedded_front_end;
namespace platform = kordo::platform;

namespace {

// Builds one quoted CSP source expression, 'sha256-<base64>', from the exact bytes given, so a
// single changed byte, even a line ending, yields a different hash.
std::string policy_hash(std::string_view bytes) {
    auto d = kordo::core::sha256(bytes);
    return "'sha256-" + kordo::core::base64_encode(std::span<const std::uint8_t>(d)) + "'";
}

}  // namespace

TEST(EmbeddedFrontEnd, EveryScriptHasExactlyOneHash) {
    const auto& bundle = embedded_front_end();
    // A multiset ignores order but counts repeats: two scripts with identical bytes need their
    // hash carried twice.
    std::multiset<std::string> expected;
    for (const auto& f : bundle.files) {
        if (!f.path.ends_with(".js")) continue;
        auto bytes = platform::read_front_end_file(bundle, f.path);
        ASSERT_TRUE(bytes.has_value()) << f.path;
        expected.insert(policy_hash(*bytes));
    }
    // Without this check, a bundle with no scripts and no hashes would compare equal and pass.
    ASSERT_FALSE(expected.empty());
    std::multiset<std::string> carried(bundle.script_hashes.begin(), bundle.script_hashes.end());
    EXPECT_EQ(carried, expected);
    // A SHA-256 digest is 32 bytes, which base64 pads to 11 groups of 4, or 44 characters; with
    // the 9 of the quoted prefix each entry is 53 long.
    for (const auto& h : bundle.script_hashes) EXPECT_EQ(h.size(), std::string("'sha256-'").size() + 44);
}

TEST(EmbeddedFrontEnd, PageIsServedWithHashesAndTheStyleNonce) {
    const auto& bundle = embedded_front_end();
    auto page = platform::serve_front_end(bundle, "/", kordo::app::content_security_policy());
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(page->body.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(page->body.find("<title>Kordo书籍制作</title>"), std::string::npos);
    EXPECT_NE(page->body.find("正在启动…"), std::string::npos);
    EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex("<style nonce=\"([^\"]+)\">")));
    // The match holds iterators into the page body, so the nonce is copied out as a string of its
    // own.
    const std::string nonce = m[1];
    // Still finding the placeholder here would mean that serving put no nonce in its place.
    EXPECT_NE(nonce, platform::kStyleNoncePlaceholder);

    // Unlike the multiset comparison above, this also fixes the order: the header must list the
    // hashes as the bundle does.
    std::string scripts = "script-src 'self'";
    for (const auto& h : bundle.script_hashes) scripts += " " + std::string(h);
    // The nonce read from the style tag must reappear in the header, since browsers that honour
    // nonces ignore 'unsafe-inline' beside one.
    EXPECT_EQ(page->content_security_policy,
              "default-src 'self'; connect-src 'self' https://kordo.example; img-src 'self' data: blob:; "
              "style-src 'self' 'unsafe-inline' 'nonce-" +
                  nonce + "'; " + scripts);

    // The route lives in the fragment: any other path falls back to the page.
    EXPECT_EQ(platform::serve_front_end(bundle, "/library", kordo::app::content_security_policy())->path,
              "/index.html");
}

TEST(EmbeddedFrontEnd, ContextCarriesProductFacts) {
    auto ctx = kordo::app::generate_context(embedded_front_end());
    EXPECT_EQ(ctx.config.product_name, "Kordo");
    EXPECT_EQ(ctx.config.version, "3.0.6");
    EXPECT_EQ(ctx.config.identifier, "com.kordo.epubcreator");
    // These three numbers restate the version string above, so a version change must touch both.
    EXPECT_EQ(ctx.product.major, 3);
    EXPECT_EQ(ctx.product.minor, 0);
    EXPECT_EQ(ctx.product.patch, 6);
    EXPECT_EQ(ctx.product.authors, "LorvanthSoft 洛梵软件");
    ASSERT_TRUE(ctx.config.icon.has_value());
    EXPECT_EQ(ctx.config.icon->width, 128);
    // Four values per pixel: 128 * 128 * 4 = 65536, which with the width checked above implies a
    // height of 128.
    EXPECT_EQ(ctx.config.icon->pixels.size(), 128u * 128u * 4u);
}
