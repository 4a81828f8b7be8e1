#include "epub-core/src/import/svg_safe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/xml.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view SVG_NS = "http://www.w3.org/2000/svg";
constexpr std::string_view ROOT_NAMESPACES =
    " xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";

// What draws: shapes, text, paint servers, clipping, masking and filters.
// Everything else (script, foreignObject, animation, HTML, other
// vocabularies) goes with its content.
bool drawing_element(std::string_view name) {
    static constexpr std::array<std::string_view, 53> kept = {
        "a", "circle", "clipPath", "defs", "desc", "ellipse", "feBlend", "feColorMatrix", "feComponentTransfer",
        "feComposite", "feConvolveMatrix", "feDiffuseLighting", "feDisplacementMap", "feDistantLight", "feDropShadow",
        "feFlood", "feFuncA", "feFuncB", "feFuncG", "feFuncR", "feGaussianBlur", "feImage", "feMerge", "feMergeNode",
        "feMorphology", "feOffset", "fePointLight", "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence",
        "filter", "g", "image", "line", "linearGradient", "marker", "mask", "path", "pattern", "polygon", "polyline",
        "radialGradient", "rect", "stop", "style", "svg", "switch", "symbol", "text", "textPath", "title", "tspan",
    };
    return name == "use" || name == "view" || std::find(kept.begin(), kept.end(), name) != kept.end();
}

// A reference that stays inside the picture: a place in it, or a picture
// given inline that reads as one.
bool inside_reference(std::string_view value) {
    const std::string u = url_as_read(value);
    return u.starts_with('#') || (u.starts_with("data:") && is_data_picture(value));
}

// Style text (an attribute or a sheet) that loads nothing: every url() names
// a place in the picture, and nothing is imported or run.
bool loads_nothing(std::string_view css) {
    // A backslash escape could spell any of these.
    if (css.find('\\') != std::string_view::npos) return false;
    const std::string lower = url_as_read(css);
    if (lower.find("@import") != std::string::npos || lower.find("javascript:") != std::string::npos ||
        lower.find("expression(") != std::string::npos) {
        return false;
    }
    for (std::size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
        const std::size_t target = lower.find_first_not_of(" \"'\f", at + 4);
        if (target == std::string::npos || lower[target] != '#') return false;
    }
    return true;
}

// `text` escaped, with the white space in `folded` written as character
// references: an attribute value's tabs and line breaks (which the parser
// folds into spaces) and a carriage return anywhere (which it drops), so
// that reading the result back gives the same text.
void write_escaped(std::string& out, std::string_view text, std::string_view folded) {
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t at = std::min(text.find_first_of(folded, from), text.size());
        push_escaped_xml(text.substr(from, at - from), out);
        if (at < text.size()) out += fmt::format("&#{};", static_cast<int>(text[at]));
        from = at + 1;
    }
}

void write_attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    write_escaped(out, value, "\t\n\r");
    out += '"';
}

void write_text(std::string& out, std::string_view text) { write_escaped(out, text, "\r"); }

// The kept attributes of an element; none when the element is not SVG at all
// (it puts itself into another namespace).
std::optional<std::string> kept_attributes(const std::vector<XmlAttribute>& attributes) {
    std::string out;
    for (const XmlAttribute& a : attributes) {
        const std::string_view name = a.name;
        if (name == "xmlns") {
            if (a.value != SVG_NS) return std::nullopt;
            continue;  // the root declares the namespaces once
        }
        if (name.starts_with("xmlns:")) continue;
        if (name.find(':') != std::string_view::npos && name != "xlink:href" && name != "xml:space" &&
            name != "xml:lang") {
            continue;  // editors' own data, and repeats of an attribute
        }
        if (ascii_lower(name).starts_with("on")) continue;  // event handlers
        if (name == "href" || name == "xlink:href") {
            if (!inside_reference(a.value)) continue;
        } else if (!loads_nothing(a.value)) {
            continue;
        }
        write_attribute(out, name, a.value);
    }
    return out;
}

std::string refused(std::string_view why) { return fmt::format("SVG 图片无法安全读取：{}", why); }

}  // namespace

Result<std::string> safe_svg(std::string_view content) {
    XmlPullReader reader(content);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    bool root_seen = false;
    bool root_closed = false;
    int skipping = 0;  // depth inside an element that is left out
    std::vector<std::string> open;
    std::optional<std::string> sheet;  // the text of an open <style>
    while (true) {
        auto more = reader.next();
        if (!more) return fail(refused(more.error()));
        if (!*more) break;
        const XmlEvent event = reader.event();
        if (skipping > 0) {
            if (event == XmlEvent::Start && !reader.empty()) ++skipping;
            if (event == XmlEvent::End) --skipping;
            continue;
        }
        if (event == XmlEvent::Start) {
            const std::string name(reader.name());
            if (!root_seen) {
                if (name != "svg") return fail(refused("根元素不是 svg"));
                root_seen = true;
            }
            auto attributes = sheet ? std::nullopt : kept_attributes(reader.attributes());
            if (!attributes || !drawing_element(name) || root_closed) {
                if (open.empty() && !root_closed) return fail(refused("根元素不属于 SVG 命名空间"));
                if (!reader.empty()) skipping = 1;
                continue;
            }
            out += '<';
            out += name;
            if (open.empty()) out += ROOT_NAMESPACES;
            out += *attributes;
            if (reader.empty()) {
                out += "/>";
                if (open.empty()) root_closed = true;
                continue;
            }
            out += '>';
            open.push_back(name);
            if (name == "style") sheet.emplace();
        } else if (event == XmlEvent::End) {
            if (open.empty()) continue;
            if (sheet) {
                if (loads_nothing(*sheet)) write_text(out, *sheet);
                sheet.reset();
            }
            out += "</";
            out += open.back();
            out += '>';
            open.pop_back();
            if (open.empty()) root_closed = true;
        } else if (event == XmlEvent::Text && !open.empty()) {
            if (sheet) {
                *sheet += reader.text();
            } else {
                write_text(out, reader.text());
            }
        }
    }
    if (!root_seen) return fail(refused("没有 svg 根元素"));
    out += '\n';
    return out;
}

}  // namespace kordo::core
