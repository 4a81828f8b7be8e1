#include "epub-core/src/import/svg_safe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/css_tokens.hpp"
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

using Tokens = std::vector<CssToken>;
using TokenKind = CssToken::Kind;

// An address that names an element of this picture: "#id".
bool fragment_reference(std::string_view r) {
    if (r.size() < 2 || r.front() != '#') return false;
    return std::all_of(r.begin() + 1, r.end(), [](char c) { return name_char(c) || c == '.' || c == ':'; });
}

// A string as a font's name: no line break or other control character, and
// none of the signs that write CSS, so that it can hold no address or
// declaration however a reader reads it.
bool plain_font_name(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || std::string_view("\\\"'();:{}<>/@").find(c) != std::string_view::npos;
    });
}

std::string lower(std::string_view s) { return ascii_lower(s); }

// Whether a value of `property` (lower case; empty for an attribute that is
// no style property) loads nothing: names, numbers, colours and the
// computing functions only, strings only as plain font names, and url() only
// as a reference to an element of the picture where the property takes one.
// Judged on the tokens a browser reads: a bad string or address, an
// escape, a comment change nothing of what is judged.
bool value_loads_nothing(std::string_view property, const Tokens& value) {
    const bool strings = property == "font-family" || property == "font";
    int depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const CssToken& t = value[i];
        switch (t.kind) {
            case TokenKind::Ident:
            case TokenKind::Number:
            case TokenKind::Percentage:
            case TokenKind::Dimension:
            case TokenKind::Whitespace:
            case TokenKind::Comma:
            case TokenKind::Hash: break;
            case TokenKind::Delim:
                if (std::string_view("/.+*!#%-").find(t.value) == std::string_view::npos || t.value.size() != 1) return false;
                break;
            case TokenKind::String:
                if (!strings || !plain_font_name(t.value)) return false;
                break;
            case TokenKind::Url:
                if (!takes_reference(property) || !fragment_reference(t.value)) return false;
                break;
            case TokenKind::Function: {
                const std::string name = lower(t.value);
                if (name == "url") {
                    // url("#id"): the string and the ")" after it, white space around.
                    std::size_t k = i + 1;
                    while (k < value.size() && value[k].kind == TokenKind::Whitespace) ++k;
                    if (k >= value.size() || value[k].kind != TokenKind::String || !takes_reference(property) ||
                        !fragment_reference(value[k].value)) {
                        return false;
                    }
                    ++k;
                    while (k < value.size() && value[k].kind == TokenKind::Whitespace) ++k;
                    if (k >= value.size() || value[k].kind != TokenKind::CloseParen) return false;
                    i = k;
                } else if (!computing_function(name)) {
                    return false;
                } else {
                    ++depth;
                }
                break;
            }
            case TokenKind::OpenParen:
                if (depth == 0) return false;  // a bracket only inside a function
                ++depth;
                break;
            case TokenKind::CloseParen:
                if (--depth < 0) return false;
                break;
            default: return false;
        }
    }
    return depth == 0;
}

bool value_loads_nothing(std::string_view property, std::string_view value) {
    return value_loads_nothing(property, css_tokens(value));
}

// The pieces of `tokens` between semicolons at the top level (outside
// brackets and functions); none when the brackets do not close.
std::vector<Tokens> split_declarations(const Tokens& tokens) {
    std::vector<Tokens> out(1);
    int depth = 0;
    for (const CssToken& t : tokens) {
        if (t.kind == TokenKind::Semicolon && depth == 0) {
            out.emplace_back();
            continue;
        }
        if (t.kind == TokenKind::Function || t.kind == TokenKind::OpenParen || t.kind == TokenKind::OpenSquare ||
            t.kind == TokenKind::OpenCurly) {
            ++depth;
        } else if (t.kind == TokenKind::CloseParen || t.kind == TokenKind::CloseSquare ||
                   t.kind == TokenKind::CloseCurly) {
            --depth;
        }
        out.back().push_back(t);
    }
    return out;
}

bool only_white_space(const Tokens& tokens) {
    return std::all_of(tokens.begin(), tokens.end(), [](const CssToken& t) { return t.kind == TokenKind::Whitespace; });
}

// Whether a declaration sets a drawing property to a value that loads nothing.
bool kept_declaration(const Tokens& d) {
    std::size_t i = 0;
    while (i < d.size() && d[i].kind == TokenKind::Whitespace) ++i;
    if (i >= d.size() || d[i].kind != TokenKind::Ident) return false;
    const std::string property = lower(d[i].value);
    ++i;
    while (i < d.size() && d[i].kind == TokenKind::Whitespace) ++i;
    if (i >= d.size() || d[i].kind != TokenKind::Colon) return false;
    Tokens value(d.begin() + static_cast<std::ptrdiff_t>(i) + 1, d.end());
    // "!important" at the end is no part of the value.
    while (!value.empty() && value.back().kind == TokenKind::Whitespace) value.pop_back();
    if (value.size() >= 2 && value.back().kind == TokenKind::Ident && lower(value.back().value) == "important") {
        std::size_t bang = value.size() - 2;
        while (bang > 0 && value[bang].kind == TokenKind::Whitespace) --bang;
        if (value[bang].kind == TokenKind::Delim && value[bang].value == "!") value.resize(bang);
    }
    return drawing_property(property) && value_loads_nothing(property, value);
}

// Declarations ("fill: red; stroke: url(#g)") with only those kept that set
// a drawing property to a value that loads nothing, each written back from
// its tokens.
std::string kept_declarations(const Tokens& tokens) {
    std::string out;
    bool first = true;
    for (const Tokens& d : split_declarations(tokens)) {
        if (!only_white_space(d) && !kept_declaration(d)) continue;
        if (!first) out += ';';
        out += css_text(d);
        first = false;
    }
    return out;
}

std::string kept_declarations(std::string_view text) { return kept_declarations(css_tokens(text)); }

// Whether a rule's selector is one to keep: no bad string or address, no
// string but a plain one, nothing that loads.
bool plain_selector(const Tokens& selector) {
    return std::all_of(selector.begin(), selector.end(), [](const CssToken& t) {
        switch (t.kind) {
            case TokenKind::BadString:
            case TokenKind::BadUrl:
            case TokenKind::Url:
            case TokenKind::AtKeyword:
            case TokenKind::Cdo:
            case TokenKind::Cdc:
            case TokenKind::Semicolon: return false;
            case TokenKind::String: return plain_font_name(t.value);
            case TokenKind::Function: return lower(t.value) != "url";
            default: return true;
        }
    });
}

// A style sheet with only its plain rules, each keeping the declarations
// kept_declarations keeps. At-rules (imports, fonts, media queries …) and
// comments go: they are where sheets load things, and a picture needs none.
std::string kept_sheet(std::string_view sheet) {
    const Tokens tokens = css_tokens(sheet);
    std::string out;
    const auto is_open = [](TokenKind k) {
        return k == TokenKind::Function || k == TokenKind::OpenParen || k == TokenKind::OpenSquare ||
               k == TokenKind::OpenCurly;
    };
    const auto is_close = [](TokenKind k) {
        return k == TokenKind::CloseParen || k == TokenKind::CloseSquare || k == TokenKind::CloseCurly;
    };
    std::size_t i = 0;
    while (i < tokens.size()) {
        const CssToken& t = tokens[i];
        if (t.kind == TokenKind::Whitespace) {
            if (!out.ends_with(' ')) out += ' ';
            ++i;
            continue;
        }
        if (t.kind == TokenKind::Cdo || t.kind == TokenKind::Cdc) {
            ++i;
            continue;
        }
        // A statement or a rule: up to a ";" (an at-rule's end) or through
        // its block, brackets inside either matched.
        const bool at_rule = t.kind == TokenKind::AtKeyword;
        const std::size_t start = i;
        std::size_t open = tokens.size();  // the rule's "{"
        std::size_t end = start;
        int depth = 0;
        for (; end < tokens.size(); ++end) {
            const TokenKind kind = tokens[end].kind;
            if (depth == 0 && kind == TokenKind::Semicolon && at_rule) break;
            if (depth == 0 && kind == TokenKind::OpenCurly) open = end;
            if (is_open(kind)) ++depth;
            if (is_close(kind) && depth > 0 && --depth == 0 && open < end) break;
        }
        i = end + 1;
        // At-rules go, and so does a rule the sheet leaves open.
        if (at_rule || open >= end || end >= tokens.size()) continue;
        const Tokens selector(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                              tokens.begin() + static_cast<std::ptrdiff_t>(open));
        const Tokens body(tokens.begin() + static_cast<std::ptrdiff_t>(open) + 1,
                          tokens.begin() + static_cast<std::ptrdiff_t>(end));
        // Rules inside rules belong to at-rules; neither is kept.
        const bool nested = std::any_of(body.begin(), body.end(), [](const CssToken& b) {
            return b.kind == TokenKind::OpenCurly || b.kind == TokenKind::AtKeyword;
        });
        if (nested || !plain_selector(selector)) continue;
        out += css_text(selector);
        out += '{';
        out += kept_declarations(body);
        out += '}';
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
