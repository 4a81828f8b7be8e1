#include "epub-core/src/split.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// The 30 Chinese numerals of headings such as "第二十三章" and "第貳拾章".
constexpr std::string_view CHINESE_NUMERALS = "一二三四五六七八九十百千万零〇两兩壹貳參肆伍陸柒捌玖拾佰仟萬";

// Every "{}" of a template replaced by `fill` (counted repetitions such as
// "{1,7}" are left alone).
std::string fill_template(std::string_view tmpl, std::string_view fill) {
    std::string out;
    out.reserve(tmpl.size() + fill.size());
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out.append(fill);
            ++i;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- automatic mode

struct LanguageProfile {
    Regex chapter;
    std::optional<Regex> volume;
    std::optional<Regex> section;
    std::optional<Regex> special;
    std::size_t min_count = 2;
};

// The line ending shared by the numbered headings: nothing, or a separator and any text.
#define KORDO_HEAD_TAIL R"((?:$|[\s:：、.．\-—\x{3000}].*))"
#define KORDO_HEAD_TAIL_SHORT R"((?:$|[\s:：.\-—].*))"
#define KORDO_SPECIAL_TAIL R"((?:$|[\s:：\-—].*))"

std::vector<LanguageProfile> build_profiles() {
    const std::string auto_class = fmt::format("[{}0-9０-９]+", CHINESE_NUMERALS);
    const std::string english_numeral =
        R"((?:[0-9]+|[IVXLCDM]+|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|)"
        R"(fifteen|sixteen|seventeen|eighteen|nineteen|twenty(?:\s*[- ]\s*(?:one|two|three|four|five|six|seven|)"
        R"(eight|nine))?|thirty(?:\s*[- ]\s*(?:one|two|three|four|five|six|seven|eight|nine))?))";
    auto fixed = [](std::string_view tmpl, std::string_view fill = {}) { return Regex::fixed(fill_template(tmpl, fill)); };

    std::vector<LanguageProfile> p;
    p.reserve(9);
    // 1. Chinese
    p.push_back({fixed(R"(^第\s*{}\s*[章回话話])" KORDO_HEAD_TAIL, auto_class),
                 fixed(R"(^第\s*{}\s*[卷巻部篇集幕])" KORDO_HEAD_TAIL, auto_class),
                 fixed(R"(^第\s*{}\s*[节節])" KORDO_HEAD_TAIL, auto_class),
                 fixed(R"(^(?:序章|序言|楔子|引子|前言|導言|导言|尾声|尾聲|后记|後記|番外|終章|终章|プロローグ|エピローグ|あとがき))"
                       KORDO_SPECIAL_TAIL),
                 2});
    // 2. Japanese
    p.push_back({fixed(R"(^(?:其の|その)\s*{})" KORDO_HEAD_TAIL, auto_class), std::nullopt, std::nullopt,
                 fixed(R"(^(?:序章|終章|プロローグ|エピローグ|あとがき))" KORDO_SPECIAL_TAIL), 2});
    // 3. Korean
    p.push_back({fixed(R"(^(?:제\s*[0-9]+\s*[장화]|[0-9]+\s*[장화]))" KORDO_HEAD_TAIL_SHORT),
                 fixed(R"(^제\s*[0-9]+\s*[부편권])" KORDO_HEAD_TAIL_SHORT),
                 fixed(R"(^제\s*[0-9]+\s*절)" KORDO_HEAD_TAIL_SHORT),
                 fixed(R"(^(?:프롤로그|에필로그|서장|종장|머리말|후기|작가의\s*말))" KORDO_SPECIAL_TAIL), 2});
    // 4. English
    p.push_back({fixed(R"((?i)^(?:chapter|chap\.?|ch\.?)\s+{})" KORDO_HEAD_TAIL_SHORT, english_numeral),
                 fixed(R"((?i)^(?:part|book)\s+{})" KORDO_HEAD_TAIL_SHORT, english_numeral),
                 // "Section 10.2) or ..." is a reference run onto a line of its own, never a heading.
                 fixed(R"((?i)^section\s+{}(?:$|[\s:：\-—].*|\.(?![0-9]).*))", english_numeral),
                 fixed(R"((?i)^(?:prologue|epilogue|preface|introduction|foreword|afterword))" KORDO_SPECIAL_TAIL),
                 2});
    // 5. Thai
    p.push_back({fixed(R"(^(?:บทที่|ตอนที่)\s*[0-9๐-๙]+)" KORDO_HEAD_TAIL_SHORT),
                 fixed(R"(^ภาคที่\s*[0-9๐-๙]+)" KORDO_HEAD_TAIL_SHORT), std::nullopt,
                 fixed(R"(^(?:คำนำ|บทนำ|บทส่งท้าย|ปัจฉิมลิขิต))" KORDO_SPECIAL_TAIL), 2});
    // 6. Malay and Indonesian
    const std::string malay_numeral = "(?:[0-9]+|[IVXLCDM]+|satu|dua|tiga|empat|lima|enam|tujuh|lapan|sembilan|sepuluh)";
    p.push_back({fixed(R"((?i)^(?:bab|pasal)\s+{})" KORDO_HEAD_TAIL_SHORT, malay_numeral),
                 fixed(R"((?i)^bahagian\s+{})" KORDO_HEAD_TAIL_SHORT, malay_numeral), std::nullopt,
                 fixed(R"((?i)^(?:prolog|epilog|prakata|pendahuluan|penutup))" KORDO_SPECIAL_TAIL), 2});
    // 7. European
    p.push_back({fixed(R"((?i)^(?:chapitre|kapitel|cap[ií]tulo|capitolo|глава)\s+(?:[0-9]+|[IVXLCDM]+))"
                       KORDO_HEAD_TAIL_SHORT),
                 fixed(R"((?i)^(?:teil|parte|часть)\s+(?:[0-9]+|[IVXLCDM]+))"
                       KORDO_HEAD_TAIL_SHORT),
                 std::nullopt,
                 fixed(R"((?i)^(?:prologue|epilogue|pr[oó]logo|ep[ií]logo|vorwort|nachwort|пролог|эпилог))"
                       KORDO_SPECIAL_TAIL),
                 2});
    // 8. Roman numerals
    p.push_back({fixed(R"(^[IVXLCDM]{1,7}(?:[.\s:：\-—].{0,40})?$)"), std::nullopt, std::nullopt,
                 fixed(R"((?i)^(?:prologue|epilogue|preface|afterword))" KORDO_SPECIAL_TAIL), 3});
    // 9. Numbered lines. A dotted number ("9.7.5.") is a section reference of
    // technical text, never a chapter: no digit may follow the separator.
    p.push_back({fixed(R"(^(?:[0-9]{1,4}|[（(][{}]+[）)])[.\s、:：\-—]+(?![0-9]).{1,40}$)", CHINESE_NUMERALS), std::nullopt,
                 std::nullopt, std::nullopt, 3});
    return p;
}

#undef KORDO_HEAD_TAIL
#undef KORDO_HEAD_TAIL_SHORT
#undef KORDO_SPECIAL_TAIL

// Built once, on first use, and only read afterwards.
const std::vector<LanguageProfile>& language_profiles() {
    static const std::vector<LanguageProfile> profiles = build_profiles();
    return profiles;
}

// A line prepared for heading tests: indent and trailing white space removed.
std::string_view heading_view(std::string_view line) { return trim_end(trim_indent(line)); }

bool longer_than(std::string_view s, std::size_t n) {
    // Cheap bound first: a line of at most n bytes has at most n characters.
    if (s.size() <= n) return false;
    std::size_t count = 0;
    for (unsigned char b : s) {
        if ((b & 0xC0) != 0x80 && ++count > n) return true;
    }
    return false;
}

struct AutoLine {
    std::size_t line;
    std::string_view text;
};

// A line's level in a language's heading forms (0: none of them), in a book
// that sets volumes over chapters (`nested`) or not.
std::int32_t profile_level(const LanguageProfile& p, std::string_view t, bool nested) {
    if (p.volume && p.volume->matches(t)) return 1;
    if (p.chapter.matches(t)) return nested ? 2 : 1;
    if (p.special && p.special->matches(t)) return 1;
    if (p.section && p.section->matches(t)) return nested ? 3 : 2;
    return 0;
}

// A line of a language's named front and back matter (序章, an epilogue),
// none of its numbered forms.
bool is_front_or_back_matter(const LanguageProfile& p, std::string_view t) {
    return p.special && p.special->matches(t) && !p.chapter.matches(t) && !(p.volume && p.volume->matches(t));
}

// A Chinese volume's or chapter's number with its name run on, no gap
// between ("第一卷乡书不可寄"): in running text the start of a sentence, so a
// heading only where the page sets the line apart as one.
const Regex& run_on_volume() {
    static const Regex r =
        Regex::fixed(fill_template(R"(^第\s*{}\s*[卷巻部篇集]\S.{0,30}$)", fmt::format("[{}0-9０-９]+", CHINESE_NUMERALS)));
    return r;
}

const Regex& run_on_chapter() {
    static const Regex r =
        Regex::fixed(fill_template(R"(^第\s*{}\s*[章回]\S.{0,30}$)", fmt::format("[{}0-9０-９]+", CHINESE_NUMERALS)));
    return r;
}

// The level of a line that the layout sets apart as a heading, in the
// first language whose strong forms it has (bare Roman numerals and
// numbered lines are too weak); 0 when it has none.
std::int32_t set_apart_level(std::string_view t, bool nested) {
    const auto& profiles = language_profiles();
    for (std::size_t k = 0; k + 2 < profiles.size(); ++k) {
        if (const std::int32_t level = profile_level(profiles[k], t, nested)) return level;
    }
    if (run_on_volume().matches(t)) return 1;
    if (run_on_chapter().matches(t)) return nested ? 2 : 1;
    return 0;
}

// A numbered line's text after its number and the marks that follow it.
std::string_view after_number(std::string_view t) {
    const auto separator = [](char32_t c) {
        return c == U'.' || c == U'、' || c == U':' || c == U'：' || c == U'-' || c == U'—' || is_white_space(c);
    };
    std::size_t pos = 0;
    bool in_marks = false;
    while (pos < t.size()) {
        const std::size_t at = pos;
        const bool mark = separator(next_char(t, pos));
        if (in_marks && !mark) return t.substr(at);
        in_marks = in_marks || mark;
    }
    return {};
}

// The number of a list item's label at a line's start ("12." "12、" "12)").
std::optional<unsigned> item_number(std::string_view line) {
    unsigned n = 0;
    std::size_t i = 0;
    for (; i < line.size() && i < 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned>(line[i] - '0');
    }
    if (i == 0 || i == line.size()) return std::nullopt;
    const std::string_view rest = line.substr(i);
    if (rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') return std::nullopt;  // a dotted section number
    if (rest[0] == '.' || rest[0] == ')' || rest.starts_with("\u3001") || rest.starts_with("\uFF0E")) return n;
    return std::nullopt;
}

// The weak forms' lines that head stretches of text: a line of a list (a
// match with no paragraph between it and the next or the one before: blank
// lines, or the rest of a list item wrapped onto the lines under it) or one
// that reads as a sentence ("I went home.", "1. 不得迟到。") heads none.
std::vector<std::size_t> heading_weak_lines(std::string_view text, const LineIndex& index, const LanguageProfile& p,
                                            const std::vector<AutoLine>& lines) {
    std::vector<std::size_t> matched;  // positions in `lines`
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (p.chapter.matches(lines[k].text)) matched.push_back(k);
    }
    const auto nothing_between = [&](std::size_t a, std::size_t b) {
        std::size_t l = lines[a].line + 1;
        if (runs_on_in_paragraph(text, index, lines[a].line, lines[b].line)) {
            while (l < lines[b].line && !is_blank(index.line(text, l))) ++l;
        }
        for (; l < lines[b].line; ++l) {
            if (!is_blank(index.line(text, l))) return false;
        }
        return true;
    };
    // The item next to a numbered line, between it and the matches before and
    // after it, carries the number before or after its own: an item whose
    // first line is too long to match (it wraps) is of the list all the same.
    const auto numbered_next_to = [&](std::size_t m) {
        const auto n = item_number(lines[matched[m]].text);
        if (!n) return false;
        const std::size_t from = m > 0 ? lines[matched[m - 1]].line : 0;
        const std::size_t to = m + 1 < matched.size() ? lines[matched[m + 1]].line : index.line_count();
        for (std::size_t l = lines[matched[m]].line + 1; l < to; ++l) {
            if (const auto k = item_number(heading_view(index.line(text, l)))) {
                if (*k == *n + 1) return true;
                break;
            }
        }
        for (std::size_t l = lines[matched[m]].line; l > from + 1;) {
            if (const auto k = item_number(heading_view(index.line(text, --l)))) return *k + 1 == *n;
        }
        return false;
    };
    std::vector<std::size_t> out;
    for (std::size_t m = 0; m < matched.size(); ++m) {
        const bool listed = (m > 0 && nothing_between(matched[m - 1], matched[m])) ||
                            (m + 1 < matched.size() && nothing_between(matched[m], matched[m + 1])) ||
                            numbered_next_to(m);
        if (!listed && !reads_as_sentence(after_number(lines[matched[m]].text))) out.push_back(matched[m]);
    }
    return out;
}

// Past this many headings a text is refused before its chapters are built:
// the bound would drop at least nine in ten of them, and building them all
// first (a 256 MB text can hold twenty million heading lines) would take
// gigabytes.
constexpr std::size_t MAX_SPLIT_HEADINGS = 10 * MAX_SPLIT_CHAPTERS;

// What a heading mode ends in: the three passes over the candidates found.
// A split over the bound builds none of the chapters the bound would drop
// first, those whose body is blank, and adds how many it left out to
// `left_out`; past MAX_SPLIT_HEADINGS it builds none.
std::vector<SplitSegment> cut_at_headings(std::string_view text, const LineIndex& index,
                                          std::vector<HeadingCandidate> candidates, bool keep_heading,
                                          std::size_t& left_out) {
    if (candidates.size() > MAX_SPLIT_HEADINGS) {
        left_out += candidates.size();
        return {};
    }
    candidates = drop_toc_heading_runs(std::move(candidates), text, index);
    auto headings = merge_heading_title(text, index, candidates);
    const bool over = headings.size() > MAX_SPLIT_CHAPTERS;
    std::vector<SplitSegment> out = build_split_chapters(text, index, headings, keep_heading, over);
    if (over) {
        const std::size_t possible = headings.size() + (out.size() > 0 && !out.front().chapter.has_heading ? 1 : 0);
        left_out += possible - std::min(possible, out.size());
    }
    return out;
}

std::vector<SplitSegment> split_auto(std::string_view text, const SplitRuleAuto& rule, std::size_t& left_out,
                                     const HeadingLayout* stands_as_heading = nullptr,
                                     const HeadingLayout* sets_apart = nullptr) {
    LineIndex index = build_line_index(text);
    std::vector<AutoLine> lines;
    for (std::size_t i = 0; i < index.line_count(); ++i) {
        std::string_view s = heading_view(index.line(text, i));
        if (s.empty() || longer_than(s, 80) || is_toc_line(s)) continue;
        if (rule.ignore_quotes && starts_with_quote(s)) continue;
        lines.push_back({i, s});
    }

    const auto& profiles = language_profiles();
    const std::size_t strong_end = profiles.size() - 2;
    // Each language's headings are counted on a core of its own; of bare
    // Roman numerals and numbered lines, also those that head text.
    std::vector<std::size_t> scores(profiles.size(), 0);
    std::vector<std::vector<std::size_t>> heading(profiles.size());
    ThreadPool::global().for_each_index(
        profiles.size(),
        [&](std::size_t k) {
            const LanguageProfile& p = profiles[k];
            for (const auto& l : lines) {
                if (p.chapter.matches(l.text) || (p.volume && p.volume->matches(l.text))) ++scores[k];
            }
            if (k >= strong_end) heading[k] = heading_weak_lines(text, index, p, lines);
        },
        std::thread::hardware_concurrency());
    const auto best_of = [&](std::size_t from, std::size_t to, auto score) -> std::optional<std::size_t> {
        std::optional<std::size_t> won;
        for (std::size_t k = from; k < to; ++k) {
            if (score(k) >= profiles[k].min_count && (!won || score(k) > score(*won))) won = k;
        }
        return won;
    };
    // The best score wins. A language's own headings and bare Roman
    // numerals or numbered lines that head more stretches of text than they
    // do are both the book's: the many its chapters, the few their parts. A
    // numbered list is no chapters, however long.
    const auto strong = best_of(0, strong_end, [&](std::size_t k) { return scores[k]; });
    const auto weak_heads = best_of(strong_end, profiles.size(), [&](std::size_t k) { return heading[k].size(); });
    const bool under_parts = strong && weak_heads && heading[*weak_heads].size() > scores[*strong];
    std::optional<std::size_t> won = strong;
    // Weak forms alone are the book's headings only where enough of their
    // lines head stretches of text.
    if (!won) {
        won = best_of(strong_end, profiles.size(), [&](std::size_t k) {
            return heading[k].size() >= profiles[k].min_count ? scores[k] : 0;
        });
    }
    const LanguageProfile* winner = won ? &profiles[*won] : nullptr;
    if (!winner && !sets_apart) return build_split_chapters(text, index, {}, rule.keep_heading);

    bool nested = false;
    if (winner && winner->volume) {
        bool any_volume = false;
        bool any_chapter = false;
        for (const auto& l : lines) {
            if (winner->volume->matches(l.text) || (sets_apart && run_on_volume().matches(l.text) && (*sets_apart)(l.text))) {
                any_volume = true;
            }
            else if (winner->chapter.matches(l.text)) any_chapter = true;
            if (any_volume && any_chapter) break;
        }
        nested = any_volume && any_chapter;
    }

    // Each line's level, on every core; the candidates follow in line order.
    std::vector<std::int32_t> levels(lines.size(), 0);
    ThreadPool::global().for_each_index(
        lines.size(),
        [&](std::size_t k) {
            if (winner) levels[k] = profile_level(*winner, lines[k].text, nested);
        },
        std::thread::hardware_concurrency());
    // Bare Roman numerals or numbered lines that won head the book's
    // chapters where they head stretches of text: a list's items and numbered
    // sentences among them stay text.
    if (won && *won >= strong_end) {
        std::vector<char> heads(lines.size(), 0);
        for (std::size_t k : heading[*won]) heads[k] = 1;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (!heads[k]) levels[k] = 0;
        }
    }
    if (under_parts) {
        // One level below the deepest the parts' own forms give.
        const std::int32_t below = nested ? 3 : 2;
        for (std::size_t k : heading[*weak_heads]) {
            if (levels[k] == 0) levels[k] = below;
        }
    }
    // Front and back matter after a volume's heading (序章, 尾声, an
    // epilogue) is that volume's: one level below it, as its chapters are.
    const bool two_levels = nested || under_parts;
    bool in_volume = false;
    std::vector<HeadingCandidate> candidates;
    for (std::size_t k = 0; k < lines.size() && candidates.size() <= MAX_SPLIT_HEADINGS; ++k) {
        std::int32_t level = levels[k];
        if (level > 0 && (!stands_as_heading || (*stands_as_heading)(lines[k].text))) {
            if (two_levels && level == 1) {
                const bool volume = under_parts ? !is_front_or_back_matter(*winner, lines[k].text)
                                                : winner->volume->matches(lines[k].text);
                if (volume) in_volume = true;
                else if (in_volume) level = 2;
            }
            candidates.push_back({std::string(trim(lines[k].text)), lines[k].line, level});
        } else if (sets_apart && level == 0 && (*sets_apart)(lines[k].text)) {
            // A heading the page sets apart is one in any language's form,
            // however few of its kind the book has.
            if (const std::int32_t apart = set_apart_level(lines[k].text, nested)) {
                candidates.push_back({std::string(trim(lines[k].text)), lines[k].line, apart});
            }
        }
    }
    return cut_at_headings(text, index, std::move(candidates), rule.keep_heading, left_out);
}

}  // namespace

bool is_auto_heading_line(std::string_view line) {
    const std::string_view s = heading_view(line);
    if (s.empty() || longer_than(s, 40) || is_toc_line(s) || starts_with_quote(s)) return false;
    const auto& profiles = language_profiles();
    // The last two profiles, bare Roman numerals and numbered lines, take a
    // line for a heading only where many such lines stand.
    for (std::size_t k = 0; k + 2 < profiles.size(); ++k) {
        const LanguageProfile& p = profiles[k];
        if (p.chapter.matches(s) || (p.volume && p.volume->matches(s)) || (p.section && p.section->matches(s)) ||
            (p.special && p.special->matches(s))) {
            return true;
        }
    }
    return false;
}

namespace {

// ---------------------------------------------------------------- smart and feature modes

bool is_chapter_suffix(std::string_view s) { return s == "章" || s == "回" || s == "话" || s == "話"; }

void split_smart(SplitResult& out, const SplitRuleSmart& rule) {
    std::string_view text = out.text;
    const std::string cls = numeral_class(rule.numeral);
    const std::string prefix = Regex::escape(rule.prefix);
    auto level1 = Regex::user(fmt::format("^(?P<head>{}\\s*{}\\s*{})(?P<rest>.*)$", prefix, cls, Regex::escape(rule.suffix)));
    if (!level1) {
        out.pattern_error = level1.error();
        return;
    }
    std::vector<HeadingRegex> regexes{{&*level1, 1}};

    std::optional<Regex> level2;
    std::optional<Regex> level3;
    std::string_view sub = rule.sub_suffix ? trim(*rule.sub_suffix) : std::string_view{};
    if (!sub.empty() && sub != trim(rule.suffix)) {
        auto r = Regex::user(fmt::format("^(?P<head>{}\\s*{}\\s*{})(?P<rest>(?:$|[\\s:：、.．\\-—\\x{{3000}}].*))$",
                                         prefix, cls, Regex::escape(sub)));
        if (r) {
            level2 = std::move(*r);
            regexes.push_back({&*level2, 2});
            if (trim(rule.prefix) == "第" && is_chapter_suffix(sub)) {
                auto r3 = Regex::user(
                    fmt::format("^(?P<head>第\\s*{}\\s*[节節])(?P<rest>(?:$|[\\s:：、.．\\-—\\x{{3000}}].*))$", cls));
                if (r3) {
                    level3 = std::move(*r3);
                    regexes.push_back({&*level3, 3});
                }
            }
        }
    }

    LineIndex index = build_line_index(text);
    auto found = split_by_heading_regexes(text, index, regexes, rule.only_heading_line, rule.ignore_quotes);
    if (!found) {
        out.pattern_error = found.error();
        return;
    }
    out.segments = cut_at_headings(text, index, std::move(*found), rule.keep_heading, out.cut);
}

void split_feature(SplitResult& out, const SplitRuleFeature& rule) {
    std::string_view text = out.text;
    auto re = Regex::user(rule.ignore_case ? fmt::format("(?i){}", rule.pattern) : rule.pattern);
    if (!re) {
        out.pattern_error = re.error();
        return;
    }
    LineIndex index = build_line_index(text);
    auto found = split_by_heading_regexes(text, index, {{&*re, 1}}, false, false);
    if (!found) {
        out.pattern_error = found.error();
        return;
    }
    out.segments = cut_at_headings(text, index, std::move(*found), true, out.cut);
}

// ---------------------------------------------------------------- delimiter mode

void split_delimiter(SplitResult& out, const SplitRuleDelimiter& rule) {
    std::string_view text = out.text;
    LineIndex index = build_line_index(text);
    std::vector<std::size_t> matched;
    // Per matched line: it holds the delimiter and nothing else.
    std::vector<bool> only_delimiter;
    std::string_view delimiter = trim(rule.value);
    if (!delimiter.empty()) {
        std::optional<Regex> re;
        bool usable = true;
        if (rule.mode == "regex") {
            auto r = Regex::user(rule.value);
            if (r) re = std::move(*r);
            else {
                out.pattern_error = r.error();
                usable = false;
            }
        }
        for (std::size_t i = 0; usable && i < index.line_count(); ++i) {
            std::string_view raw = index.line(text, i);
            std::string_view line = trim_indent(raw);
            if (line.empty() || (rule.ignore_quotes && starts_with_quote(line))) continue;
            bool hit = false;
            if (re) {
                auto m = re->is_match(raw);
                if (m && !*m && rule.only_standalone_line) m = re->is_match(line);
                if (!m) {
                    // The search hit the match limits: this expression finds nothing.
                    out.pattern_error = m.error();
                    matched.clear();
                    break;
                }
                hit = *m;
            } else {
                hit = rule.only_standalone_line ? line == delimiter : line.find(delimiter) != std::string_view::npos;
            }
            if (!hit) continue;
            matched.push_back(i);
            const std::string_view shown = trim(line);
            bool whole = same_but_white_space(shown, delimiter);
            if (re) {
                auto m = re->find(shown);
                whole = m && *m && (**m).start == 0 && (**m).end == shown.size();
            }
            only_delimiter.push_back(whole);
        }
    }

    if (matched.empty()) {
        if (rule.fallback_to_single_chapter && !is_blank(text)) {
            out.segments.push_back(whole_text_segment(text, index, "整本书（未拆分）"));
        }
        return;
    }

    auto& segments = out.segments;
    std::size_t first = matched.front();
    std::uint64_t first_byte = index.byte_start[first];
    if (first_byte > 0 && !is_blank(text.substr(0, first_byte))) {
        // The text holds a non-blank line, so it has a title.
        segments.push_back(
            leading_segment(text, index, first, title_from_text(text.substr(0, first_byte)).value_or(std::string())));
    }
    for (std::size_t k = 0; k < matched.size(); ++k) {
        std::size_t m = matched[k];
        // The line leaves the body as the title, or as a mere delimiter; a line
        // with more text than the delimiter stays the body's first line.
        const bool drop_line = rule.keep_delimiter_as_heading || only_delimiter[k];
        std::uint64_t start_char = index.char_start[m];
        std::uint64_t start_byte = index.byte_start[m];
        if (drop_line) {
            start_char = std::min(index.char_start[m] + index.char_len[m] + 1, index.total_chars);
            start_byte = std::min(index.byte_start[m] + index.byte_len[m] + 1, index.total_bytes);
        }
        std::uint64_t end_char = index.total_chars;
        std::uint64_t end_byte = index.total_bytes;
        if (k + 1 < matched.size()) {
            end_char = std::max(index.char_start[matched[k + 1]], start_char);
            end_byte = std::max(index.byte_start[matched[k + 1]], start_byte);
        }
        std::string_view body = text.substr(start_byte, end_byte - start_byte);
        std::string heading(trim_indent(index.line(text, m)));

        SplitSegment s;
        if (rule.keep_delimiter_as_heading) s.chapter.title = heading;
        else if (auto t = title_from_text(body)) s.chapter.title = std::move(*t);
        else s.chapter.title = fmt::format("第 {} 章", segments.size() + 1);
        s.chapter.start = start_char;
        s.chapter.end = end_char;
        s.chapter.chars = count_words(body);
        s.chapter.has_heading = true;
        s.chapter.heading_line = std::move(heading);
        s.chapter.line_index = m;
        s.chapter.context_before = context_before(text, index, m);
        s.chapter.context_after = context_after(text, index, m);
        s.body_start = start_byte;
        s.body_end = end_byte;
        segments.push_back(std::move(s));
    }
}

// ---------------------------------------------------------------- fixed-length mode

bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

std::vector<SplitSegment> split_fixed(std::string_view text, const SplitRuleFixedChars& rule) {
    std::vector<SplitSegment> out;
    const std::uint64_t limit = std::max<std::uint64_t>(rule.max_chars, 50);
    std::size_t pos = 0;
    std::uint64_t chars_before = 0;
    while (pos < text.size()) {
        std::size_t p = pos;
        std::uint64_t count = 0;
        // The last cut point seen in this chunk, as a byte offset and a character count.
        std::optional<std::pair<std::size_t, std::uint64_t>> cut;
        bool prev_newline = false;
        while (p < text.size() && count < limit) {
            std::size_t at = p;
            char32_t c = next_char(text, p);
            if (c == U'\n' && prev_newline) cut = std::make_pair(at, count);  // between two line breaks
            ++count;
            if (ends_sentence(c)) cut = std::make_pair(p, count);
            prev_newline = c == U'\n';
        }
        std::size_t end = p;
        std::uint64_t end_count = count;
        if (p < text.size() && cut) {
            end = cut->first;
            end_count = cut->second;
        }
        std::string_view chunk = text.substr(pos, end - pos);
        SplitSegment s;
        s.chapter.title = fmt::format("第 {} 节", out.size() + 1);
        s.chapter.start = chars_before;
        s.chapter.end = chars_before + end_count;
        s.chapter.chars = count_words(chunk);
        s.body_start = pos;
        s.body_end = end;
        out.push_back(std::move(s));
        chars_before += end_count;
        pos = end;
    }
    return out;
}

}  // namespace

std::string numeral_class(NumeralKind kind) {
    switch (kind) {
        case NumeralKind::chinese: return fmt::format("[{}]+", CHINESE_NUMERALS);
        case NumeralKind::arabic: return "[0-9０-９๐-๙]+";
        case NumeralKind::roman: return "[IVXLCDMivxlcdm]+";
        case NumeralKind::any: break;
    }
    return fmt::format("[{}0-9０-９๐-๙]+", CHINESE_NUMERALS);
}

namespace {

// Past the bound, the chapters whose body is blank go first.
// `out.cut` holds, on entry, how many chapters were left out while cutting.
void keep_within_bound(SplitResult& out) {
    out.cut += out.segments.size();
    if (out.cut > MAX_SPLIT_CHAPTERS) {
        const std::string_view text = out.text;
        std::erase_if(out.segments, [&](const SplitSegment& s) {
            return is_blank(text.substr(s.body_start, s.body_end - s.body_start));
        });
    }
}

}  // namespace

Result<std::vector<HeadingCandidate>> split_by_heading_regexes(std::string_view text, const LineIndex& index,
                                                               const std::vector<HeadingRegex>& regexes,
                                                               bool only_heading_line, bool ignore_quotes) {
    std::vector<HeadingCandidate> out;
    for (std::size_t i = 0; i < index.line_count(); ++i) {
        std::string_view s = heading_view(index.line(text, i));
        if (is_blank(s) || is_toc_line(s) || (ignore_quotes && starts_with_quote(s))) continue;
        for (const auto& hr : regexes) {
            auto m = hr.regex->find(s);
            if (!m) return fail(m.error());
            if (!*m) continue;
            bool accepted = true;
            if (only_heading_line) {
                auto rest_index = hr.regex->group_index("rest");
                auto rest = rest_index ? (*m)->group(s, *rest_index) : std::nullopt;
                accepted = !rest || is_blank(*rest);
            }
            if (accepted) out.push_back({std::string(trim(s)), i, hr.level});
            break;
        }
    }
    return out;
}

SplitResult split_text(std::string text, const SplitRule& rule) {
    SplitResult out;
    normalize_newlines_in_place(text);
    // Offsets must fall on character boundaries: mend broken UTF-8 first.
    out.text = is_valid_utf8(text) ? std::move(text) : to_valid_utf8(text);
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, SplitRuleAuto>) out.segments = split_auto(out.text, r, out.cut);
            else if constexpr (std::is_same_v<R, SplitRuleSmart>) split_smart(out, r);
            else if constexpr (std::is_same_v<R, SplitRuleFeature>) split_feature(out, r);
            else if constexpr (std::is_same_v<R, SplitRuleDelimiter>) split_delimiter(out, r);
            else out.segments = split_fixed(out.text, r);
        },
        rule);
    keep_within_bound(out);
    return out;
}

namespace {

SplitResult split_auto_laid_out(std::string text, const SplitRuleAuto& rule, const HeadingLayout* stands_as_heading,
                                const HeadingLayout* sets_apart) {
    SplitResult out;
    normalize_newlines_in_place(text);
    out.text = is_valid_utf8(text) ? std::move(text) : to_valid_utf8(text);
    out.segments = split_auto(out.text, rule, out.cut, stands_as_heading, sets_apart);
    keep_within_bound(out);
    return out;
}

}  // namespace

SplitResult split_text_auto(std::string text, const SplitRuleAuto& rule, const HeadingLayout& stands_as_heading) {
    return split_auto_laid_out(std::move(text), rule, &stands_as_heading, nullptr);
}

SplitResult split_text_auto(std::string text, const SplitRuleAuto& rule, const HeadingLayout& stands_as_heading,
                            const HeadingLayout& sets_apart) {
    return split_auto_laid_out(std::move(text), rule, &stands_as_heading, &sets_apart);
}

std::optional<std::string> chapter_limit_error(std::size_t chapters) {
    if (chapters <= MAX_SPLIT_CHAPTERS) return std::nullopt;
    return fmt::format("章节数超过 {}，无法导入：请调整切分规则或拆分文件", MAX_SPLIT_CHAPTERS);
}

std::optional<std::string> chapter_limit_error(const SplitResult& split) {
    if (split.segments.empty() && split.cut > MAX_SPLIT_CHAPTERS) return chapter_limit_error(split.cut);
    return chapter_limit_error(split.segments.size());
}

std::vector<SplitChapter> split_text_chapters(std::string text, const SplitRule& rule) {
    SplitResult r = split_text(std::move(text), rule);
    std::vector<SplitChapter> out;
    out.reserve(r.segments.size());
    for (auto& s : r.segments) out.push_back(std::move(s.chapter));
    return out;
}

}  // namespace kordo::core
