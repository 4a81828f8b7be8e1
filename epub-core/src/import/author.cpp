/*
 * Picks an author's name from up to three sources and returns the first usable one, or the
 * fallback. Each candidate goes through clean_author, which strips quotes, bracketed additions and
 * stray punctuation and then asks is_placeholder_author whether a real name is left. The text is
 * searched line by line near its start for a label such as "作者：" or a leading "by ". A refused
 * candidate does not end the search: the next label, line or source is tried.
 */
#include "epub-core/src/import/author.hpp"

#include <algorithm>
#include <array>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

// Matched anywhere inside the lower-cased name, so entries must be lower case and long enough not
// to occur in real names. The array size must equal the number of entries: a spare element would
// be an empty text, which is found in every name.
constexpr std::array<std::string_view, 24> GENERATORS = {
    "python-docx", "calibre", "microsoft", "adobe",  "acrobat", "libreoffice", "openoffice", "wps office",
    "kingsoft",    "pandoc",  "wkhtmltopdf", "reportlab", "pdfkit", "pypdf", "mupdf",     "poppler",
    "foxit",       "itext",   "fpdf",      "sigil",  "typora",  "scrivener",  "marlopress", "princexml",
};

// Compared with the whole name only, since these short words also occur inside real ones: "word"
// refuses "Word" but not "Wordsworth".
constexpr std::array<std::string_view, 20> MACHINE_NAMES = {
    "wps",   "word",  "python", "admin",   "administrator", "user",  "owner", "dell",    "hp",      "lenovo",
    "apple", "macbook", "chrome", "chromium", "qt",          "latex", "xelatex", "lualatex", "notion", "obsidian",
};

constexpr std::array<std::string_view, 46> UNKNOWN_WORDS = {
    "未知",     "未知作者", "未署名",   "佚名",      "无名",       "无名氏",     "不详",     "暂无",
    "无",       "作者",     "电子书",   "電子書",    "無名",       "無名氏",     "不詳",     "暫無",
    "無",       "unknown",  "unknown author", "anonymous", "anon", "n/a",       "na",       "none",
    "null",     "author",   "unnamed",  "不明",      "著者不明",   "作者不明",   "名無し",   "匿名",
    "미상",     "작자 미상", "작자미상", "알 수 없음", "무명",      "익명",       "ไม่ทราบ", "ไม่ทราบชื่อผู้แต่ง",
    "นิรนาม",   "ไม่มีชื่อ", "tidak diketahui", "pengarang tidak diketahui", "tanpa nama", "anonim",
};

constexpr std::array<std::string_view, 18> LABELS = {
    "作者", "著者", "编著", "編著", "原著", "原作", "저자", "지은이", "글쓴이", "작가",
    "ผู้เขียน", "ผู้แต่ง", "ประพันธ์", "โดย", "pengarang", "penulis", "written by", "author",
};

// Single characters that also begin ordinary words, so author_in_line accepts them only with a
// colon behind: "文：李四" is a label, "文化" is not.
constexpr std::array<std::string_view, 4> SHORT_LABELS = {"著", "文", "글", "作"};

constexpr std::array<std::string_view, 2> PREFIXES = {"by ", "oleh "};

constexpr std::size_t TEXT_CHARS = 3000;
constexpr std::size_t MAX_LINE_CHARS = 120;
constexpr std::size_t MAX_PREFIX_LINE_CHARS = 60;
constexpr std::size_t MAX_NAME_CHARS = 60;

bool is_label_separator(char32_t c) { return c == U'\t' || c == U' ' || c == U':' || c == 0xFF1A || c == 0x3000; }

bool is_quote_or_bracket(char32_t c) {
    switch (c) {
        case U'"': case U'\'': case 0x2018: case 0x2019: case 0x201C: case 0x201D:
        case 0x300A: case 0x300B: case 0x3010: case 0x3011: return true;
        default: return false;
    }
}

bool is_name_punct(char32_t c) {
    switch (c) {
        case U',': case U'-': case U'.': case U':': case U';': case 0x00B7: case 0x2014:
        case 0xFF0C: case 0xFF1A: case 0xFF1B: return true;
        default: return false;
    }
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps what stands before the first `open` when something does.
std::string_view cut_at(std::string_view s, std::string_view open) {
    // "张三（编）" gives "张三". With nothing before the bracket, as in "（美）海明威", the text stays whole,
    // or the name would be lost.
    std::size_t at = s.find(open);
    if (at == std::string_view::npos) return s;
    std::string_view before = trim(s.substr(0, at));
    return before.empty() ? s : before;
}

std::optional<std::string> author_in_line(std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (std::string_view label : LABELS) {
        // ASCII labels are looked for in the lowered line, the others in the line itself. The name
        // is then cut from `line`, so its capitals survive; this relies on lowering keeping byte
        // positions.
        std::string_view subject = is_ascii(label) ? std::string_view(lower) : line;
        if (line.size() <= label.size() || !subject.starts_with(label)) continue;
        std::size_t pos = label.size();
        // The label must be followed by a separator, so "authority" does not match "author".
        // Further separators are dropped next, which lets "作者 ： 张三" through.
        if (!is_label_separator(next_char(line, pos))) continue;
        std::string_view rest = trim_start_matches(line.substr(label.size()), is_label_separator);
        if (auto name = clean_author(rest)) return name;
    }
    for (std::string_view label : SHORT_LABELS) {
        if (!line.starts_with(label)) continue;
        std::string_view rest = trim_start(line.substr(label.size()));
        for (std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
            if (!rest.starts_with(colon)) continue;
            if (auto name = clean_author(rest.substr(colon.size()))) return name;
        }
    }
    // Longer lines that open with "by " are taken for running text and not for a byline.
    if (char_count(trim(line)) <= MAX_PREFIX_LINE_CHARS) {
        for (std::string_view prefix : PREFIXES) {
            if (!std::string_view(lower).starts_with(prefix)) continue;
            if (auto name = clean_author(line.substr(prefix.size()))) return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> author_in_text(std::string_view text) {
    // Steps by whole characters, so the cut after TEXT_CHARS never falls inside a UTF-8 sequence.
    std::size_t end = 0;
    for (std::size_t n = 0; n < TEXT_CHARS && end < text.size(); ++n) next_char(text, end);
    std::string_view head = text.substr(0, end);
    std::size_t pos = 0;
    while (pos <= head.size()) {
        std::size_t nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        // Long lines are skipped as prose; the search goes on with the next one.
        if (!line.empty() && char_count(line) <= MAX_LINE_CHARS) {
            if (auto name = author_in_line(line)) return name;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_placeholder_author(std::string_view name) {
    std::string_view t = trim(name);
    if (t.empty()) return true;
    const std::string lower = ascii_lower(t);
    for (std::string_view g : GENERATORS) {
        if (lower.find(g) != std::string::npos) return true;
    }
    for (std::string_view m : MACHINE_NAMES) {
        if (lower == m) return true;
    }
    for (std::string_view u : UNKNOWN_WORDS) {
        if (lower == u || t == u) return true;
    }
    return false;
}

std::optional<std::string> clean_author(std::string_view candidate) {
    // The order matters: outer quotes go first, then bracketed additions, then the punctuation
    // this lays bare, and the placeholder test sees the tidied name. "【未知】" becomes "未知" and is
    // refused; "· 张三 (编)" becomes "张三".
    std::string_view s = trim(trim_matches(trim(candidate), is_quote_or_bracket));
    if (s.empty()) return std::nullopt;
    s = cut_at(s, "（");
    s = cut_at(s, "(");
    s = trim(trim_matches(trim(s), is_name_punct));
    if (s.empty() || char_count(s) > MAX_NAME_CHARS || is_placeholder_author(s)) return std::nullopt;
    return std::string(s);
}

std::string detect_author(std::optional<std::string_view> typed, std::optional<std::string_view> text,
                          std::optional<std::string_view> meta) {
    if (typed) {
        std::string_view t = trim(*typed);
        if (!t.empty()) {
            if (auto name = clean_author(t)) return *name;
            // What the user typed wins even when clean_author refuses it, for example for being
            // over 60 characters, unless it is a placeholder itself. Text and metadata get no such
            // second chance.
            if (!is_placeholder_author(t)) return std::string(t);
        }
    }
    if (text) {
        if (auto name = author_in_text(*text)) return *name;
    }
    if (meta) {
        if (auto name = clean_author(*meta)) return *name;
    }
    return std::string(FALLBACK_AUTHOR);
}

}  // namespace kordo::core
