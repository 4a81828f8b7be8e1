#include "src/app/context.hpp"

#include <charconv>
#include <stdexcept>

#include "epub-core/src/base/product.hpp"
#include "src/app/setup.hpp"

namespace kordo::app {

namespace {

int parse_version_part(std::string_view s) {
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) {
        throw std::logic_error("bad built-in version " + std::string(core::PRODUCT_VERSION));
    }
    return n;
}

// The origin of an address: scheme, "://" and host, without path.
std::string origin_of(std::string_view url) {
    size_t scheme = url.find("://");
    size_t end = scheme == std::string_view::npos ? url.size() : url.find('/', scheme + 3);
    return std::string(url.substr(0, end));
}

}  // namespace

// Pictures come from the program and the book's own files only: a picture a
// chapter names on a web server would tell that server that the book was
// opened (and when, and from where).
std::string content_security_policy() {
    return "default-src 'self'; connect-src 'self' " + origin_of(core::MAKER_URL) +
           "; img-src 'self' data: blob:"
           "; style-src 'self' 'unsafe-inline'; script-src 'self'";
}

std::expected<platform::RgbaImage, std::string> load_window_icon() {
    return platform::decode_png(embedded_window_icon_png());
}

AppContext generate_context(const platform::FrontEndBundle& front_end) {
    AppContext ctx;
    ctx.config.product_name = std::string(SHELL_PRODUCT_NAME);
    ctx.config.version = std::string(core::PRODUCT_VERSION);
    ctx.config.identifier = std::string(APP_IDENTIFIER);
    ctx.config.content_security_policy = content_security_policy();
    ctx.config.front_end = &front_end;
    if (auto icon = load_window_icon()) ctx.config.icon = std::move(*icon);

    std::string_view v = core::PRODUCT_VERSION;
    size_t a = v.find('.');
    size_t b = v.find('.', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) {
        throw std::logic_error("bad built-in version " + std::string(v));
    }
    ctx.product.name = std::string(SHELL_PRODUCT_NAME);
    ctx.product.major = parse_version_part(v.substr(0, a));
    ctx.product.minor = parse_version_part(v.substr(a + 1, b - a - 1));
    ctx.product.patch = parse_version_part(v.substr(b + 1));
    ctx.product.authors = "LorvanthSoft 洛梵软件";
    ctx.product.description = "Kordo(EPUB)书籍制作器 — 本地优先的 EPUB 制作工作台";
    ctx.product.package_name = "kordo";
    return ctx;
}

}  // namespace kordo::app
