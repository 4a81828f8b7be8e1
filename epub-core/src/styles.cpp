#include "epub-core/src/styles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

std::string default_font_stack() {
    return R"("Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif)";
}

Typography typography_default() {
    Typography t;
    t.font_family = default_font_stack();
    t.font_size = 16.0f;
    t.line_height = 1.75f;
    t.indent_em = 2.0f;
    t.margin_top = 1.0f;
    t.margin_bottom = 1.0f;
    t.margin_left = 1.4f;
    t.margin_right = 1.4f;
    t.text_align = "left";
    t.dark_mode = true;
    t.vertical = false;
    t.force_indent = false;
    return t;
}

namespace {

BuiltinTemplate make_template(std::string id, std::string name, std::string description, std::string font_family,
                              float font_size, float line_height, float indent_em, float margin_tb, float margin_lr,
                              std::string text_align, std::string extra_css) {
    Typography t;
    t.font_family = std::move(font_family);
    t.font_size = font_size;
    t.line_height = line_height;
    t.indent_em = indent_em;
    t.margin_top = margin_tb;
    t.margin_bottom = margin_tb;
    t.margin_left = margin_lr;
    t.margin_right = margin_lr;
    t.text_align = std::move(text_align);
    t.dark_mode = true;
    t.vertical = false;
    t.force_indent = false;
    return BuiltinTemplate{std::move(id), std::move(name), std::move(description), std::move(t), std::move(extra_css)};
}

// Fixed decimals, rounded from the float's exact value with ties to even, as
// the C library's conversion does.
std::string fixed(float v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
    return buf;
}

std::string_view normalised_align(const std::string& align) {
    if (align == "center" || align == "right" || align == "left") return align;
    return "justify";
}

constexpr std::array<std::string_view, 6> GENERIC_FAMILIES = {"serif",   "sans-serif", "monospace",
                                                               "cursive", "fantasy",    "system-ui"};

// A family name CSS reads unquoted: identifiers separated by single spaces.
bool plain_family_name(std::string_view name) {
    bool word_start = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == ' ') {
            if (word_start) return false;
            word_start = true;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
        const bool digit = c >= '0' && c <= '9';
        if (word_start && !letter && c != '-') return false;
        if (word_start && c == '-' && !(i + 1 < name.size() && name[i + 1] != '-' && name[i + 1] != ' ' &&
                                        !(name[i + 1] >= '0' && name[i + 1] <= '9'))) {
            return false;
        }
        if (!letter && !digit && c != '-') return false;
        word_start = false;
    }
    return !word_start;
}

void append_css_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(text, pos);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            // Line breaks and control characters would end or break the string.
            if (c != 0) out += fmt::format("\\{:x} ", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(at, pos - at));
        }
    }
    out.push_back('"');
}

// One name of a font family list: a quoted string (the quotes of either kind
// with backslash escapes) or the raw text up to the next comma.
std::string_view next_family(std::string_view s, std::size_t& pos, std::string& unquoted, bool& quoted) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    quoted = false;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        const char q = s[pos];
        unquoted.clear();
        std::size_t j = pos + 1;
        for (; j < s.size() && s[j] != q; ++j) {
            if (s[j] == '\\' && j + 1 < s.size()) ++j;
            unquoted.push_back(s[j]);
        }
        std::size_t k = j + 1;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        if (j < s.size() && (k >= s.size() || s[k] == ',')) {
            quoted = true;
            pos = k < s.size() ? k + 1 : k;
            return unquoted;
        }
    }
    const auto comma = s.find(',', pos);
    const auto end = comma == std::string_view::npos ? s.size() : comma;
    std::string_view piece = s.substr(pos, end - pos);
    pos = comma == std::string_view::npos ? s.size() : comma + 1;
    return piece;
}

}  // namespace

std::string css_font_family(std::string_view family) {
    std::string out;
    std::string unquoted;
    std::size_t pos = 0;
    while (pos < family.size()) {
        bool quoted = false;
        std::string name(next_family(family, pos, unquoted, quoted));
        if (!quoted) name = std::string(trim_quotes(trim(name)));
        if (is_blank(name)) continue;
        if (!out.empty()) out += ", ";
        const std::string lower = ascii_lower(name);
        const bool generic =
            std::find(GENERIC_FAMILIES.begin(), GENERIC_FAMILIES.end(), lower) != GENERIC_FAMILIES.end();
        if (!quoted && (generic || plain_family_name(name))) {
            out += name;
        } else {
            append_css_string(out, name);
        }
    }
    return out.empty() ? default_font_stack() : out;
}

std::vector<BuiltinTemplate> builtin_templates() {
    std::vector<BuiltinTemplate> out;
    out.push_back(make_template("sans", "无衬线现代", "小说 · 非虚构", default_font_stack(), 16.0f, 1.75f, 2.0f, 1.0f,
                                1.4f, "left", "p { text-align: left; }\n"));
    out.push_back(make_template("songti", "宋体精排", "小说 · 文集 · 长文",
                                R"("Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", "SimSun", serif)", 16.0f, 1.9f,
                                2.0f, 1.2f, 1.6f, "justify",
                                "p { text-align: justify; }\nblockquote { margin: 1em 2em; color: #4a4a4a; }\n"));
    out.push_back(make_template("poem", "诗集留白", "诗集 · 散文", R"("Kaiti SC", "STKaiti", "AR PL UKai CN", "Noto Serif CJK SC", serif)", 17.0f,
                                2.1f, 0.0f, 2.0f, 2.4f, "left",
                                "p { text-align: left; margin: 0 0 1.1em; text-indent: 0; }\n"));
    out.push_back(make_template(
        "classic", "学术注疏", "学术 · 古籍", R"("Noto Serif CJK SC", "Songti SC", "SimSun", serif)", 15.5f, 1.8f, 2.0f, 1.0f, 1.8f, "justify",
        "h1, h2, h3 { text-align: center; }\nhr { border: 0; border-top: 1px solid currentColor; opacity: .4; }\n"));
    out.push_back(make_template("children", "童书圆体", "童书 · 绘本",
                                R"("Yuanti SC", "YouYuan", "Noto Sans CJK SC", sans-serif)", 18.0f, 2.0f, 2.0f, 1.6f, 1.8f,
                                "left",
                                "p { text-align: left; }\nimg { max-width: 100%; height: auto; border-radius: 8px; }\n"));
    out.push_back(make_template("magazine", "杂志大字", "杂志 · 短篇集", R"("Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif)",
                                17.0f, 1.7f, 0.0f, 1.4f, 1.4f, "left",
                                "h1 { font-size: 1.4em; }\np { text-align: left; margin: 0 0 0.9em; }\n"));
    return out;
}

std::string build_main_css(const Typography& t, std::string_view extra_css) {
    std::string css;
    auto line = [&css](std::string_view s) {
        css += s;
        css += '\n';
    };
    line(t.dark_mode ? ":root { color-scheme: light dark; }" : ":root { color-scheme: light; }");
    line("html { -webkit-text-size-adjust: 100%; }");

    // A NaN size is not "not greater than 0", so it is divided like any size.
    const float size_em = (t.font_size <= 0.0f) ? 1.0f : t.font_size / 16.0f;
    const std::string_view align = normalised_align(t.text_align);
    css += "body { font-family: ";
    css += css_font_family(t.font_family);
    css += "; font-size: " + fixed(size_em, 3) + "em; line-height: " + fixed(t.line_height, 2) + "; margin: " +
           fixed(t.margin_top, 2) + "em " + fixed(t.margin_right, 2) + "em " + fixed(t.margin_bottom, 2) + "em " +
           fixed(t.margin_left, 2) + "em; text-align: ";
    css += align;
    css += ";";
    if (!t.dark_mode) css += " color: #1d2129;";
    css += " background: transparent; }\n";

    css += "p { margin: 0 0 0.9em; ";
    css += t.force_indent ? std::string("text-indent: 0 !important;") : "text-indent: " + fixed(t.indent_em, 2) + "em;";
    css += " text-align: ";
    css += align;
    css += "; }\n";

    line("p.blank { margin: 0; }");
    line("h1, h2, h3, h4, h5, h6 { font-weight: 600; text-align: center; margin: 1.2em 0 1em; line-height: 1.4; }");
    line("h1 { font-size: 1.35em; }");
    line("h2 { font-size: 1.2em; }");
    line("h3 { font-size: 1.08em; }");
    line(t.dark_mode ? "blockquote { margin: 1em 2em; color: inherit; opacity: 0.85; }"
                     : "blockquote { margin: 1em 2em; color: #4a4a4a; }");
    line("img { max-width: 100%; height: auto; }");
    line("figure { margin: 1.2em 0; text-align: center; }");
    line("figcaption { font-size: 0.9em; opacity: .8; }");
    line("table { border-collapse: collapse; width: 100%; }");
    line("th, td { border: 1px solid currentColor; padding: 0.4em 0.6em; }");
    line(".cover { text-align: center; }");
    line(".cover img { max-width: 100%; height: auto; }");
    line(".cover-title { font-size: 1.6em; text-align: center; }");
    line(".cover-author { font-size: 1.1em; text-align: center; font-weight: normal; }");
    line(".cover-intro { text-indent: 0; text-align: left; }");
    line(".center { text-align: center; }");
    line(".left { text-align: left; }");
    line(".right { text-align: right; }");
    line("p.drop-cap { text-indent: 0; }");
    line("p.drop-cap::first-letter { font-size: 2.2em; font-weight: 600; line-height: 1; padding-right: 0.12em; }");
    line(".no-indent { text-indent: 0; }");
    line("p.indent-2 { text-indent: 2em; }");
    line(".quote { text-indent: 0; margin: 1em 2em; }");
    line("img.img-w-75 { width: 75%; }");
    line("img.img-w-50 { width: 50%; }");
    if (t.vertical) line("body { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }");
    if (t.dark_mode) {
        line("@media (prefers-color-scheme: dark) {");
        line("  a { color: #9ab4ff; }");
        line("}");
    }
    if (!is_blank(extra_css)) {
        css += '\n';
        css += extra_css;
        css += '\n';
    }
    return css;
}

}  // namespace kordo::core
