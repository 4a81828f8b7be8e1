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

// Style properties that draw and nothing else: what SVG's presentation
// attributes set, and the text and font properties a picture's text uses.
// Properties that take pictures or fonts from elsewhere (background, content,
// border-image, list-style, mask-image …) are not among them.
bool drawing_property(std::string_view name) {
    static constexpr std::array<std::string_view, 78> kept = {
        "alignment-baseline", "baseline-shift", "clip", "clip-path", "clip-rule", "color", "color-interpolation",
        "color-interpolation-filters", "color-rendering", "cursor", "cx", "cy", "d", "direction", "display",
        "dominant-baseline", "fill", "fill-opacity", "fill-rule", "filter", "flood-color", "flood-opacity", "font",
        "font-family", "font-kerning", "font-size", "font-size-adjust", "font-stretch", "font-style", "font-variant",
        "font-weight", "glyph-orientation-horizontal", "glyph-orientation-vertical", "height", "image-rendering",
        "isolation", "letter-spacing", "lighting-color", "line-height", "marker", "marker-end", "marker-mid",
        "marker-start", "mask", "mask-type", "mix-blend-mode", "opacity", "overflow", "paint-order", "pointer-events",
        "r", "rx", "ry", "shape-rendering", "stop-color", "stop-opacity", "stroke", "stroke-dasharray",
        "stroke-dashoffset", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit", "stroke-opacity",
        "stroke-width", "text-anchor", "text-decoration", "text-orientation", "text-rendering", "transform",
        "transform-box", "transform-origin", "unicode-bidi", "vector-effect", "visibility", "white-space", "width",
        "word-spacing", "writing-mode",
    };
    return name == "x" || name == "y" || std::find(kept.begin(), kept.end(), name) != kept.end();
}

// Properties that name another element of the picture: url(#id) is theirs.
bool takes_reference(std::string_view property) {
    static constexpr std::array<std::string_view, 9> with = {"clip-path", "fill",       "filter",     "marker",
                                                             "marker-end", "marker-mid", "marker-start", "mask",
                                                             "stroke"};
    return std::find(with.begin(), with.end(), property) != with.end();
}

// Functions of a value that compute colours, lengths, transforms, filters and
// path data from their arguments alone; none of them fetches anything.
bool computing_function(std::string_view name) {
    static constexpr std::array<std::string_view, 43> kept = {
        "blur", "brightness", "calc", "clamp", "color", "color-mix", "contrast", "drop-shadow", "grayscale",
        "hsl", "hsla", "hue-rotate", "hwb", "invert", "lab", "lch", "matrix", "matrix3d", "max", "min", "oklab",
        "oklch", "opacity", "path", "perspective", "rgb", "rgba", "rotate", "rotate3d", "rotatex", "rotatey",
        "rotatez", "saturate", "scale", "scale3d", "scalex", "scaley", "sepia", "skew", "skewx", "skewy",
        "translate", "translate3d",
    };
    return name == "translatex" || name == "translatey" || name == "translatez" || name == "scalez" ||
           std::find(kept.begin(), kept.end(), name) != kept.end();
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The inside of url(…) names an element of this picture: "#id", quoted or not.
bool fragment_reference(std::string_view inner) {
    std::string_view r = trim(inner);
    if (r.size() >= 2 && (r.front() == '"' || r.front() == '\'') && r.back() == r.front()) r = r.substr(1, r.size() - 2);
    if (r.size() < 2 || r.front() != '#') return false;
    return std::all_of(r.begin() + 1, r.end(), [](char c) { return name_char(c) || c == '.' || c == ':'; });
}

// Whether a value of `property` (lower case; empty for an attribute that is
// no style property) loads nothing: names, numbers, colours and the
// computing functions only, strings only as font names, and url() only as a
// reference to an element of the picture where the property takes one.
bool value_loads_nothing(std::string_view property, std::string_view value) {
    const bool strings = property == "font-family" || property == "font";
    int depth = 0;
    std::size_t name_from = 0;  // where the name before a "(" would start
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (name_char(c)) continue;
        if (c == '(') {
            const std::string name = ascii_lower(value.substr(name_from, i - name_from));
            if (name == "url") {
                const std::size_t close = value.find(')', i + 1);
                if (close == std::string_view::npos || !takes_reference(property) ||
                    !fragment_reference(value.substr(i + 1, close - i - 1))) {
                    return false;
                }
                i = close;
            } else if (name.empty() ? depth == 0 : !computing_function(name)) {
                return false;
            } else {
                ++depth;
            }
        } else if (c == ')') {
            if (--depth < 0) return false;
        } else if (c == '"' || c == '\'') {
            const std::size_t close = value.find(c, i + 1);
            if (!strings || close == std::string_view::npos) return false;
            i = close;
        } else if (std::string_view(" \t\n\r\f,./%+*!#").find(c) == std::string_view::npos) {
            return false;  // a backslash escape could spell anything; other signs are no value's
        }
        name_from = i + 1;
    }
    return depth == 0;
}

// The pieces of declarations or of a sheet between `sep` at the top level:
// not inside quotes or brackets.
std::vector<std::string_view> split_top_level(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (c == sep && depth == 0) {
            out.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    out.push_back(text.substr(from));
    return out;
}

// Declarations ("fill: red; stroke: url(#g)") with only those kept that set
// a drawing property to a value that loads nothing; kept ones stay as written.
std::string kept_declarations(std::string_view text) {
    std::string out;
    bool first = true;
    for (std::string_view d : split_top_level(text, ';')) {
        if (!trim(d).empty()) {
            const std::size_t colon = d.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string property = ascii_lower(trim(d.substr(0, colon)));
            std::string_view value = trim(d.substr(colon + 1));
            if (ascii_lower(value).ends_with("!important")) value = trim(value.substr(0, value.size() - 10));
            if (!drawing_property(property) || !value_loads_nothing(property, value)) continue;
        }
        if (!first) out += ';';
        out += d;
        first = false;
    }
    return out;
}

// A style sheet with only its plain rules, each keeping the declarations
// kept_declarations keeps. At-rules (imports, fonts, media queries …) and
// comments go: they are where sheets load things, and a picture needs none.
std::string kept_sheet(std::string_view sheet) {
    std::string out;
    std::size_t i = 0;
    // The end of a block opened at `open` (its "{"), or npos.
    const auto block_end = [&](std::size_t open) {
        int depth = 0;
        char quote = 0;
        for (std::size_t k = open; k < sheet.size(); ++k) {
            const char c = sheet[k];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return k;
            }
        }
        return std::string_view::npos;
    };
    while (i < sheet.size()) {
        const char c = sheet[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            out += c;
            ++i;
        } else if (sheet.substr(i).starts_with("/*")) {
            const std::size_t end = sheet.find("*/", i + 2);
            i = end == std::string_view::npos ? sheet.size() : end + 2;
        } else {
            const std::size_t open = sheet.find_first_of("{;", i);
            if (open == std::string_view::npos) break;
            if (sheet[open] == ';') {  // a statement such as @import
                i = open + 1;
                continue;
            }
            const std::size_t close = block_end(open);
            if (close == std::string_view::npos) break;
            const std::string_view selector = sheet.substr(i, open - i);
            const std::string_view body = sheet.substr(open + 1, close - open - 1);
            i = close + 1;
            // Rules inside rules belong to at-rules; neither is kept.
            if (c == '@' || body.find('{') != std::string_view::npos ||
                selector.find_first_of("\\@") != std::string_view::npos) {
                continue;
            }
            out += selector;
            out += '{';
            out += kept_declarations(body);
            out += '}';
        }
    }
    return out;
}

// Whether a value of an attribute that is no style property loads nothing:
// any function in it is one that only computes (transform="rotate(9)").
bool attribute_loads_nothing(std::string_view value) {
    for (std::size_t at = value.find('('); at != std::string_view::npos; at = value.find('(', at + 1)) {
        std::size_t from = at;
        while (from > 0 && name_char(value[from - 1])) --from;
        const std::string name = ascii_lower(value.substr(from, at - from));
        if (!name.empty() && !computing_function(name)) return false;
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

constexpr std::string_view XLINK_NS = "http://www.w3.org/1999/xlink";
constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

// The namespaces in force: prefix ("" for the default) and name, innermost last.
class Namespaces {
public:
    // The declarations among an element's attributes come into force for it.
    void enter(const std::vector<XmlAttribute>& attributes) {
        marks_.push_back(bound_.size());
        for (const XmlAttribute& a : attributes) {
            if (a.name == "xmlns") bound_.emplace_back("", a.value);
            if (a.name.starts_with("xmlns:")) bound_.emplace_back(a.name.substr(6), a.value);
        }
    }
    void leave() {
        bound_.resize(marks_.back());
        marks_.pop_back();
    }
    // What a prefix stands for. An SVG file that names none is taken for SVG,
    // and the xml and xlink prefixes mean theirs unless declared otherwise.
    std::string_view resolve(std::string_view prefix) const {
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) {
            if (it->first == prefix) return it->second;
        }
        if (prefix.empty()) return SVG_NS;
        if (prefix == "xml") return XML_NS;
        if (prefix == "xlink") return XLINK_NS;
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> bound_;
    std::vector<std::size_t> marks_;
};

std::string_view prefix_of(std::string_view qname) {
    const std::size_t colon = qname.find(':');
    return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

struct KeptAttributes {
    std::string text;
    bool link = false;  // an address (href) stays
};

// The kept attributes of an SVG element, each written as the root's
// namespaces name it.
KeptAttributes kept_attributes(const std::vector<XmlAttribute>& attributes, const Namespaces& ns) {
    KeptAttributes out;
    for (const XmlAttribute& a : attributes) {
        const std::string_view qname = a.name;
        if (qname == "xmlns" || qname.starts_with("xmlns:")) continue;  // the root declares the namespaces once
        std::string name(xml_local_name(qname));
        const std::string_view prefix = prefix_of(qname);
        if (!prefix.empty()) {
            const std::string_view uri = ns.resolve(prefix);
            if (uri == XLINK_NS && name == "href") {
                name = "xlink:href";
            } else if (uri == XML_NS && (name == "space" || name == "lang")) {
                name = "xml:" + name;
            } else {
                continue;  // editors' own data, and repeats of an attribute
            }
        }
        if (ascii_lower(name).starts_with("on")) continue;  // event handlers
        if (name == "href" || name == "xlink:href") {
            if (!inside_reference(a.value)) continue;
            out.link = true;
        } else if (name == "style") {
            const std::string kept = kept_declarations(a.value);
            if (trim(kept).empty()) continue;
            write_attribute(out.text, name, kept);
            continue;
        } else if (drawing_property(name) ? !value_loads_nothing(name, a.value) : !attribute_loads_nothing(a.value)) {
            continue;
        }
        write_attribute(out.text, name, a.value);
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
    struct Open {
        std::string name;
        bool written;  // false: a link whose address went, its content kept in its place
    };
    std::vector<Open> open;
    Namespaces ns;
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
            const std::vector<XmlAttribute> given = reader.attributes();
            ns.enter(given);
            const std::string name(xml_local_name(reader.name()));
            const bool svg = ns.resolve(prefix_of(reader.name())) == SVG_NS;
            if (!root_seen) {
                if (name != "svg") return fail(refused("根元素不是 svg"));
                if (!svg) return fail(refused("根元素不属于 SVG 命名空间"));
                root_seen = true;
            }
            if (!svg || sheet || !drawing_element(name) || root_closed) {
                ns.leave();
                if (!reader.empty()) skipping = 1;
                continue;
            }
            const KeptAttributes attributes = kept_attributes(given, ns);
            // A link left without its address is no link: what it holds
            // stays, in a group when the link also drew (a transform, a fill).
            const bool unwrapped = name == "a" && !attributes.link;
            const std::string written = unwrapped ? "g" : name;
            const bool in_text = std::any_of(open.begin(), open.end(), [](const Open& o) { return o.name == "text"; });
            const bool writes = !unwrapped || (!attributes.text.empty() && !in_text);
            if (writes) {
                out += '<';
                out += written;
                if (open.empty()) out += ROOT_NAMESPACES;
                out += attributes.text;
            }
            if (reader.empty()) {
                ns.leave();
                if (writes) out += "/>";
                if (open.empty()) root_closed = true;
                continue;
            }
            if (writes) out += '>';
            open.push_back({writes ? written : std::string(), writes});
            if (name == "style") sheet.emplace();
        } else if (event == XmlEvent::End) {
            if (open.empty()) continue;
            ns.leave();
            if (sheet) {
                write_text(out, kept_sheet(*sheet));
                sheet.reset();
            }
            if (open.back().written) {
                out += "</";
                out += open.back().name;
                out += '>';
            }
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
