#include "epub-core/src/import/ocr_headings.hpp"

#include <vector>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/split_chapters.hpp"

namespace kordo::core {

namespace {

// The numerals of Chinese and Japanese headings, as the automatic rule knows them.
#define KORDO_HAN_NUMERAL "[一二三四五六七八九十百千万零〇两兩壹貳參肆伍陸柒捌玖拾佰仟萬0-9０-９]"

// A number that ends where its title begins. "第一部分", "第三回合",
// "第一集团" and "第一节课" are words, not a number and a title.
const Regex& numbered_heading_regex() {
    static const Regex re = Regex::fixed(
        "^(?P<num>第\\s*" KORDO_HAN_NUMERAL "+\\s*(?!部分|回合|集团|節課|节课)[章回话話卷巻部篇集幕节節]"
        "|其の\\s*" KORDO_HAN_NUMERAL "+(?!" KORDO_HAN_NUMERAL ")"
        "|제\\s*[0-9]+\\s*[장화부편권절]"
        "|(?:บทที่|ตอนที่|ภาคที่)\\s*[0-9๐-๙]+(?![0-9๐-๙]))(?P<rest>.+)$");
    return re;
}

#undef KORDO_HAN_NUMERAL

// A chapter word and its number, the space after the word possibly lost as
// well. A Roman numeral or a number word is only taken where the title's first
// word begins with a capital ("Chapter IVThe Storm"), so that "Chapter XLove"
// reads as X and Love; a number word glued to the chapter word only with its
// capital ("PartOne").
const Regex& word_heading_regex() {
    static const Regex re = Regex::fixed(
        "^(?P<key>(?i:chapter|chap\\.?|ch\\.?|part|book|section|bab|bahagian|pasal|chapitre|kapitel|cap[ií]tulo|"
        "capitolo|глава|teil|parte|часть))(?P<gap>\\s*)"
        "(?P<num>[0-9]{1,4}(?![0-9])"
        "|(?=[IVXLCDM])M{0,3}(?:CM|CD|D?C{0,3})(?:XC|XL|L?X{0,3})(?:IX|IV|V?I{0,3})(?=[A-Z][a-z]|[^A-Za-z]|$)"
        "|(?<=\\s)(?i:one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|"
        "sixteen|seventeen|eighteen|nineteen|twenty|thirty)(?=[A-Z]|[^A-Za-z]|$)"
        "|(?<=[a-z])(?:One|Two|Three|Four|Five|Six|Seven|Eight|Nine|Ten|Eleven|Twelve|Thirteen|Fourteen|Fifteen|"
        "Sixteen|Seventeen|Eighteen|Nineteen|Twenty|Thirty)(?=[A-Z]|[^A-Za-z]|$))"
        "(?P<rest>.*)$");
    return re;
}

// What may stand between a heading's number and its title without a space.
bool is_heading_separator(char32_t c) {
    switch (c) {
        case U':': case U'\uFF1A': case U'\u3001': case U'.': case U'\uFF0E': case U'-': case U'\u2014':
            return true;
        default:
            return is_white_space(c);
    }
}

bool starts_with_separator(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    return is_heading_separator(next_char(s, pos));
}

// The title after the number, when there is one, must read as a title; as
// no sentence, when the page sets the line apart as a heading (its length
// then tells nothing: a recogniser that lost a title's spaces makes one long
// word of it).
bool title_reads_as_title(std::string_view rest, bool set_apart) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t at = pos;
        if (!is_heading_separator(next_char(rest, pos))) {
            pos = at;
            break;
        }
    }
    std::string_view title = trim(rest.substr(pos));
    if (set_apart) return title.empty() || (!reads_as_sentence(title) && !is_toc_line(title) && !starts_with_quote(title));
    return title.empty() || reads_as_title(title);
}

std::string_view group_or_empty(const RegexMatch& m, std::string_view s, const Regex& re, std::string_view name) {
    auto i = re.group_index(name);
    if (!i) return {};
    return m.group(s, *i).value_or(std::string_view{});
}

// The heading with its spaces, or nothing when it is no glued heading.
std::optional<std::string> respaced(std::string_view line, bool set_apart = false) {
    if (char_count(line) > 60) return std::nullopt;
    for (const Regex* re : {&numbered_heading_regex(), &word_heading_regex()}) {
        auto m = re->find(line).value_or(std::nullopt);
        if (!m) continue;
        const std::string_view key = group_or_empty(*m, line, *re, "key");
        const std::string_view gap = group_or_empty(*m, line, *re, "gap");
        const std::string_view num = group_or_empty(*m, line, *re, "num");
        const std::string_view rest = group_or_empty(*m, line, *re, "rest");
        const bool key_glued = !key.empty() && gap.empty();
        const bool title_glued = !rest.empty() && !starts_with_separator(rest);
        if (!(key_glued || title_glued) || !title_reads_as_title(rest, set_apart)) return std::nullopt;
        std::string out(key);
        if (!key.empty()) out += key_glued ? std::string_view(" ") : gap;
        out += num;
        if (title_glued) out += ' ';
        out += rest;
        if (!set_apart && !is_auto_heading_line(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string respace_glued_headings(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        const std::string_view line = lines[i];
        const std::string_view t = trim(line);
        const std::string_view before = line.substr(0, static_cast<std::size_t>(t.data() - line.data()));
        const bool indented =
            before.find("\u3000") != std::string_view::npos || before.find("  ") != std::string_view::npos;
        const bool alone = !t.empty() && !indented && (i == 0 || is_blank(lines[i - 1])) &&
                           (i + 1 == lines.size() || is_blank(lines[i + 1]));
        auto fixed = alone ? respaced(t) : std::nullopt;
        if (!fixed) {
            out += line;
            continue;
        }
        const std::size_t lead = static_cast<std::size_t>(t.data() - line.data());
        out += line.substr(0, lead);
        out += *fixed;
        out += line.substr(lead + t.size());
    }
    return out;
}

bool is_glued_heading(std::string_view line) { return respaced(trim(line)).has_value(); }

std::optional<std::string> respace_glued_heading(std::string_view line, bool set_apart) {
    return respaced(trim(line), set_apart);
}

}  // namespace kordo::core
