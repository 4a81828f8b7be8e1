#include "epub-core/src/import/math_text.hpp"

#include <cctype>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

// What stands before child k (from 0) of a script, a fraction or a root.
std::string_view before_child(std::string_view parent, int k) {
    if (k == 1) {
        if (parent == "msup" || parent == "mover") return "^";
        if (parent == "msub" || parent == "msubsup" || parent == "munder" || parent == "munderover") return "_";
        if (parent == "mfrac") return ")/(";
        if (parent == "mroot") return ")^(1/";
    }
    if (k == 2 && (parent == "msubsup" || parent == "munderover")) return "^";
    return "";
}

// The formula's text: its elements read in order, a script after "^" or
// "_" (in braces when it is a row), a fraction and a root in TeX's words,
// annotations left out. Nesting deeper than the bound is read as plain text.
std::string linear_text(std::string_view math) {
    static const Regex tags = Regex::fixed(R"re((?s)<(/?)(?:[A-Za-z][\w.-]*:)?([A-Za-z][\w.-]*)\b[^>]*?(/?)>)re");
    constexpr std::size_t MAX_OPEN = 64;
    struct Open {
        std::string name;
        int child = 0;      // its children begun so far
        std::string close;  // what its end tag writes
    };
    std::vector<Open> open;
    std::size_t deeper = 0;   // elements open past the bound
    std::size_t skipped = 0;  // annotations open
    std::string out;
    std::size_t from = 0;
    for (const RegexMatch& m : tags.find_all(math).value_or(std::vector<RegexMatch>{})) {
        if (skipped == 0) out += collapse_white_space(decode_html(math.substr(from, m.start - from)));
        from = m.end;
        const bool closing = !m.group(math, 1).value_or("").empty();
        const std::string name = ascii_lower(m.group(math, 2).value_or(""));
        const bool empty = !m.group(math, 3).value_or("").empty();
        if (name.starts_with("annotation")) {
            if (!empty) skipped = closing ? (skipped > 0 ? skipped - 1 : 0) : skipped + 1;
            continue;
        }
        if (skipped > 0) continue;
        if (closing) {
            if (deeper > 0) {
                --deeper;
                continue;
            }
            while (!open.empty()) {
                const Open o = open.back();
                open.pop_back();
                out += o.close;
                if (o.name == name) break;
            }
            continue;
        }
        std::string close;
        if (!open.empty()) {
            Open& parent = open.back();
            const std::string_view mark = before_child(parent.name, parent.child++);
            out += mark;
            if ((mark == "^" || mark == "_") && name == "mrow") {
                out += "{";
                close.push_back('}');
            }
        }
        if (name == "mfrac" || name == "mroot") out += "(";
        if (name == "msqrt") out += "√(";
        if (name == "mfrac" || name == "mroot" || name == "msqrt") close.push_back(')');
        if (empty) {
            out += close;
        } else if (open.size() < MAX_OPEN) {
            open.push_back({name, 0, std::move(close)});
        } else {
            ++deeper;
        }
    }
    if (skipped == 0) out += collapse_white_space(decode_html(math.substr(from)));
    for (auto it = open.rbegin(); it != open.rend(); ++it) out += it->close;
    return std::string(trim(collapse_white_space(out)));
}

}  // namespace

std::string math_as_text(std::string_view html) {
    const std::string lower = ascii_lower(html);
    if (lower.find("math") == std::string::npos) return std::string(html);
    static const Regex tex = Regex::fixed(
        R"re((?is)<(?:[a-z][\w.-]*:)?annotation\b[^>]*encoding\s*=\s*["'](?:application/x-tex|text/x-tex|TeX)["'][^>]*>(.*?)</)re");
    static const Regex alttext = Regex::fixed(R"re((?is)\salttext\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    std::string out;
    std::size_t from = 0;
    // Each math element: its start tag's name (with a prefix or none) is
    // found once, its end tag by a plain search, so that the page is read
    // once however its formulas are written.
    for (std::size_t at = 0; (at = lower.find('<', at)) != std::string::npos;) {
        std::size_t name_end = at + 1;
        while (name_end < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[name_end])) ||
                                           lower[name_end] == ':' || lower[name_end] == '-' || lower[name_end] == '.')) {
            ++name_end;
        }
        const std::string_view name = std::string_view(lower).substr(at + 1, name_end - at - 1);
        const bool math = name == "math" || name.ends_with(":math");
        const std::size_t gt = math ? lower.find('>', name_end) : std::string::npos;
        const std::size_t close = gt == std::string::npos ? gt : lower.find("</" + std::string(name), gt);
        const std::size_t close_end = close == std::string::npos ? close : lower.find('>', close);
        if (close_end == std::string::npos) {
            if (math) break;  // a formula that never ends is left as it stands
            ++at;
            continue;
        }
        out.append(html.substr(from, at - from));
        from = at = close_end + 1;
        const std::string_view attrs = html.substr(name_end, gt - name_end);
        const std::string_view inner = html.substr(gt + 1, close - gt - 1);
        std::string text;
        if (auto t = tex.find(inner).value_or(std::nullopt)) {
            text = std::string(trim(decode_html(t->group(inner, 1).value_or(""))));
        }
        if (text.empty()) {
            if (auto a = alttext.find(attrs).value_or(std::nullopt)) {
                text = std::string(trim(decode_html(a->group(attrs, 1).value_or(a->group(attrs, 2).value_or("")), true)));
            }
        }
        if (text.empty()) text = linear_text(inner);
        if (text.empty()) continue;
        out += "<span class=\"math\">";
        push_escaped_xml(text, out);
        out += "</span>";
    }
    out.append(html.substr(from));
    return out;
}

}  // namespace kordo::core
