#include "epub-core/src/import/pdf_line_join.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <hunspell/hunspell.h>
#include <hyphen.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

bool is_spaced_script_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!is_alphabetic(c) && !is_decimal_digit(c)) return false;
    // The full-width forms stand among CJK characters, whatever their script.
    if (c >= 0xFF00 && c <= 0xFFEF) return false;
    UErrorCode error = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(c), &error)) {
        // Scripts whose lines run on without spaces between words.
        case USCRIPT_HAN: case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA: case USCRIPT_KATAKANA_OR_HIRAGANA:
        case USCRIPT_BOPOMOFO: case USCRIPT_YI: case USCRIPT_THAI: case USCRIPT_LAO: case USCRIPT_KHMER:
        case USCRIPT_MYANMAR: case USCRIPT_TIBETAN: case USCRIPT_JAVANESE: case USCRIPT_BALINESE:
        case USCRIPT_NEW_TAI_LUE: case USCRIPT_LANNA:
            return false;
        // Marks and signs shared by scripts: those of the CJK blocks (the
        // prolonged sound mark, ideographic numbers) run on as the CJK text does.
        // The mathematical alphabets are Latin and Greek letters in a style.
        case USCRIPT_COMMON: case USCRIPT_INHERITED:
            return c < 0x2E80 || (c >= 0x1D400 && c <= 0x1D7FF);
        default:
            return U_SUCCESS(error);
    }
}

// A non-breaking hyphen at a line's end is a hyphen all the same: some
// fonts map their one hyphen glyph to it, also where the line breaker cut a word.
bool is_line_end_hyphen(char32_t c) { return c == '-' || c == U'\u2010' || c == U'\u2011' || c == U'\u00AD'; }

namespace {

// Ends a word or a sentence: "today." and "It" make "today. It"; so does
// the angle bracket that closes an address ("<https://fsf.org/>").
bool ends_word(char32_t c) {
    switch (c) {
        case '.': case ',': case ';': case ':': case '!': case '?': case ')': case ']': case '"': case '\'': case '%':
        case '>':
        case U'\u00BB': case U'\u2019': case U'\u201D': case U'\u2026': case U'\u0964': case U'\u0965':
        // Greek's upper stop (the ano teleia, or the middle dot it decomposes to).
        case U'\u00B7': case U'\u0387':
            return true;
        default:
            return is_spaced_script_alnum(c);
    }
}

bool is_word_letter(char32_t c) { return is_spaced_script_alnum(c) && !is_decimal_digit(c); }

// English hyphenation patterns (Debian's hyphen-en-us), loaded once; null
// where they are not installed.
HyphenDict* english_patterns() {
    static HyphenDict* const dict = hnj_hyphen_load("/usr/share/hyphen/hyph_en_US.dic");
    return dict;
}

// Whether the patterns allow a break after the first `at` letters of the
// word `w` (ASCII letters, lower case); none where they cannot tell (no
// patterns, another script, a word too long for them). A typesetter that
// hyphenates breaks a word only where its patterns allow: a line-end hyphen
// at a point they do not is the word's own ("non-exclusive",
// "machine-readable"), as no file marks it otherwise.
std::optional<bool> hyphenation_point(std::string_view w, std::size_t at) {
    constexpr std::size_t LONGEST = 60;  // letters: within the library's word buffer
    HyphenDict* dict = english_patterns();
    if (!dict || w.size() < 2 || w.size() > LONGEST || at == 0 || at >= w.size()) return std::nullopt;
    for (char c : w) {
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    std::array<char, LONGEST + 5> hyphens{};
    char** rep = nullptr;
    int* pos = nullptr;
    int* cut = nullptr;
    const int failed = hnj_hyphen_hyphenate2(dict, w.data(), static_cast<int>(w.size()), hyphens.data(), nullptr, &rep,
                                             &pos, &cut);
    if (rep) {
        for (std::size_t k = 0; k < w.size(); ++k) std::free(rep[k]);
        std::free(rep);
    }
    std::free(pos);
    std::free(cut);
    if (failed) return std::nullopt;
    return (hyphens[at - 1] & 1) != 0;
}

// Whether the English dictionary (Debian's hunspell-en-us) knows the word
// `w` (ASCII letters, lower case); none where it cannot tell (no dictionary,
// another script). A hyphen between two words it knows whose join it does
// not know ("interface-compatible", "non-infringement") is the compound's,
// a cut joins back into a word ("visi-ble").
std::optional<bool> dictionary_word(std::string_view w) {
    constexpr std::size_t LONGEST = 60;  // letters: the dictionary holds no longer words
    static Hunhandle* const dict = [] {
        Hunhandle* h = Hunspell_create("/usr/share/hunspell/en_US.aff", "/usr/share/hunspell/en_US.dic");
        // The library opens a missing file without failing: a dictionary of no words knows none.
        if (h && Hunspell_spell(h, "the") == 0) {
            Hunspell_destroy(h);
            h = nullptr;
        }
        return h;
    }();
    if (!dict || w.empty() || w.size() > LONGEST) return std::nullopt;
    for (char c : w) {
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    // The handle keeps state between look-ups: one at a time.
    static std::mutex lock;
    const std::scoped_lock hold(lock);
    return Hunspell_spell(dict, std::string(w).c_str()) != 0;
}

// Whether a line-end hyphen joins two words the dictionary knows, of three
// letters or more, whose join it does not know: a compound's hyphen.
bool joins_known_words(const std::string& head, const std::string& tail) {
    constexpr std::size_t LEAST = 3;  // letters: shorter pieces ("de", "re") are prefixes the dictionary may list
    if (head.size() < LEAST || tail.size() < LEAST) return false;
    return dictionary_word(head) == true && dictionary_word(tail) == true && dictionary_word(head + tail) == false;
}

// Lower case for ASCII letters; other scripts as they stand (a word's first
// letter is all that differs, and a book shows most words in lower case).
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// The run of word letters that ends at `end`, and that begins at `start`.
std::size_t word_start(std::string_view s, std::size_t end, std::size_t floor) {
    std::size_t at = end;
    while (at > floor) {
        std::size_t p = at;
        if (!is_word_letter(prev_char(s, p))) break;
        at = p;
    }
    return at;
}
std::size_t word_end(std::string_view s, std::size_t start) {
    std::size_t at = start;
    while (at < s.size()) {
        std::size_t p = at;
        if (!is_word_letter(next_char(s, p))) break;
        at = p;
    }
    return at;
}

}  // namespace

bool is_spaced_script_line(std::string_view line) {
    bool letters = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = next_char(line, pos);
        if (!is_alphanumeric(c)) continue;
        if (!is_spaced_script_alnum(c)) return false;
        letters = true;
    }
    return letters;
}

namespace {

// Signs that follow a number or a word close up to it.
bool closes_up(char32_t c) {
    return c == U'\u00B0' || c == U'\u2030' || c == U'\u2032' || c == U'\u2033' || c == U'\u2103' || c == U'\u2109';
}

// Opens a bracket or a quotation before a word: "software" and "(and" make
// "software (and"; a grave accent is the opening quote of ASCII text ("`show c'").
bool opens_before_word(char32_t c) {
    switch (c) {
        case '(': case '[': case '"': case '`': case U'\u201C': case U'\u2018': case U'\u00AB':
        // Signs set before a word or number ("#7", "$5", "@name", "& Co.", "\u00A7 3").
        case '#': case '$': case '@': case '&': case U'\u00A3': case U'\u20AC': case U'\u00A7':
        // A minus or a hyphen before a word, an option or a number ("-v", "--sort", "\u22125"): lines
        // break after a word's hyphen, never before it.
        case '-': case U'\u2212':
            return true;
        default: {
            if (closes_up(c)) return false;
            // A sign standing for a word ("\u00A9", "\u2122", "\u00D7", "="): a line breaks
            // before one only at a space.
            const std::int8_t type = u_charType(static_cast<UChar32>(c));
            return c < 0x2E80 && (type == U_OTHER_SYMBOL || type == U_MATH_SYMBOL);
        }
    }
}

}  // namespace

bool joins_with_space(char32_t last, char32_t first) {
    return ends_word(last) && (is_spaced_script_alnum(first) || opens_before_word(first));
}

namespace {

bool is_dash(char32_t c) { return c == U'\u2013' || c == U'\u2014' || c == U'\u2015'; }

// Whether Unicode's line-breaking rules let a line break where `before`
// ends and `after` begins with no space between them: after a word's hyphen,
// a dash or a slash, around CJK characters; never between two letters, after
// "*" or "=", before a closing quote or a comma. The rules look at two
// characters before the break (a hyphen after a letter, or starting an
// option). True where ICU cannot tell.
bool breaks_between(std::string_view before, std::string_view after) {
    struct Iterator {
        UBreakIterator* it = nullptr;
        ~Iterator() {
            if (it) ubrk_close(it);
        }
    };
    thread_local Iterator line_breaks;
    UErrorCode error = U_ZERO_ERROR;
    if (!line_breaks.it) line_breaks.it = ubrk_open(UBRK_LINE, "", nullptr, 0, &error);
    if (!line_breaks.it || U_FAILURE(error)) return true;
    std::size_t end = before.size(), start = 0;
    const char32_t last = prev_char(before, end);
    const char32_t ahead = end > 0 ? prev_char(before, end) : 0;
    UChar text[6];
    std::int32_t n = 0;
    if (ahead) U16_APPEND_UNSAFE(text, n, static_cast<UChar32>(ahead));
    U16_APPEND_UNSAFE(text, n, static_cast<UChar32>(last));
    const std::int32_t at = n;
    U16_APPEND_UNSAFE(text, n, static_cast<UChar32>(next_char(after, start)));
    ubrk_setText(line_breaks.it, text, n, &error);
    const bool breaks = U_FAILURE(error) || ubrk_isBoundary(line_breaks.it, at) != 0;
    return breaks;
}

// Whether a character is of no script whose lines run on without spaces:
// none of their letters, no character of the CJK blocks (their punctuation,
// the full-width forms). Signs alone ("*") are.
bool of_spaced_text(char32_t c) { return !((c >= 0x2E80 || is_alphanumeric(c)) && !is_spaced_script_alnum(c)); }

// Whether the two characters on either side of a line break are all of
// spaced text (see of_spaced_text): CJK text beside the break, whose breaker
// parts what the rules keep together (a quote beside a CJK character), keeps its own rules.
bool spaced_around_break(std::string_view before, std::string_view after) {
    std::size_t end = before.size(), start = 0;
    for (int k = 0; k < 2 && end > 0; ++k) {
        if (!of_spaced_text(prev_char(before, end))) return false;
    }
    for (int k = 0; k < 2 && start < after.size(); ++k) {
        if (!of_spaced_text(next_char(after, start))) return false;
    }
    return true;
}

}  // namespace

bool lines_join_with_space(std::string_view before, std::string_view after) {
    if (before.empty() || after.empty()) return false;
    std::size_t end = before.size(), start = 0;
    const char32_t last = prev_char(before, end), first = next_char(after, start);
    if (joins_with_space(last, first)) return true;
    // A dash the line sets apart by spaces stays apart where the line breaks
    // beside it ("twice \u2013" "while", "vu\u201D" "\u2014 twice"); one set
    // close, as English sets its em dash and CJK its double dash, stays close.
    if (is_dash(last) && end > 0 && prev_char(before, end) == ' ')
        return is_spaced_script_alnum(first) || opens_before_word(first);
    if (is_dash(first) && start < after.size() && after[start] == ' ') return ends_word(last);
    // A right quote at a line's start before a word opens it or stands for
    // letters left out ("\u2019tis"): a line never breaks inside a word at it.
    if (first == U'\u2019' && start < after.size()) {
        std::size_t at = start;
        return ends_word(last) && is_word_letter(next_char(after, at));
    }
    // Text of scripts that space their words (or signs alone) breaks at a
    // space, or where the line-breaking rules allow a break without one:
    // between two characters they never part ("* *" and "goodwill", "definition," and "\u201Dsubmitted\u201D",
    // "=" and "1") the line broke at a space. A CJK character beside the
    // break leaves the rules of its text to the cases above (a CJK line
    // breaker parts a Latin word and a quote).
    // A sign that closes up to its number ("30" "\u00B0C") stays close, and
    // a line that ends in a hyphen, a dash or a slash broke after it, whatever
    // the rules say of the digits after it (a breaker parts "02110-" "1301").
    return !closes_up(first) && !is_line_end_hyphen(last) && !is_dash(last) && last != '/' &&
           spaced_around_break(before, after) && !breaks_between(before, after);
}

std::size_t line_end_hyphen(std::string_view line) {
    std::size_t end = line.size();
    if (line.empty() || !is_line_end_hyphen(prev_char(line, end))) return 0;
    std::size_t before = end;
    return end > 0 && is_word_letter(prev_char(line, before)) ? line.size() - end : 0;
}

bool hyphen_cut_by_patterns(std::string_view before, std::string_view after) {
    const std::size_t hyphen = line_end_hyphen(before);
    if (hyphen == 0) return false;
    const std::size_t end = before.size() - hyphen, start = word_start(before, end, 0);
    const std::string head = folded(before.substr(start, end - start));
    const std::string tail = folded(after.substr(0, word_end(after, 0)));
    if (head.empty() || tail.empty()) return false;
    return hyphenation_point(head + tail, head.size()) == true && !joins_known_words(head, tail);
}

void join_broken_words(std::string& text) {
    constexpr std::size_t MAX_WORD = 40 * 4;          // bytes: forty letters of two bytes and more
    constexpr std::size_t MAX_WORDS = 1u << 20;       // bounds the memory on a hostile text of words
    constexpr std::size_t MAX_PIECES = 1u << 22;      // of a hostile text's words, again
    const std::string_view all(text);
    // The book's words where they stand whole: inside a line (a word at
    // either end of its line may be a piece of one), and the words it shows
    // with a hyphen inside a line.
    std::unordered_set<std::string> words, hyphenated;
    // The pieces before and after the hyphens of those ("non" of
    // "non-free"): a prefix or suffix the book joins with a hyphen.
    std::unordered_set<std::string> hyphen_heads, hyphen_tails;
    // The words it shows on their own, no piece of such a compound.
    std::unordered_set<std::string> alone;
    for (std::size_t pos = 0; pos < text.size() && words.size() < MAX_WORDS;) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        for (std::size_t k = pos; k < nl;) {
            std::size_t after = k;
            if (!is_word_letter(next_char(all, after))) {
                k = after;
                continue;
            }
            const std::size_t end = word_end(all, k);
            std::size_t h = end;
            const bool hyphen = end < nl && is_line_end_hyphen(next_char(all, h));
            // A piece before a line-end hyphen is no word either.
            if (k > pos && end < nl && !(hyphen && h == nl) && end - k <= MAX_WORD) {
                std::size_t before = k;
                const bool after_hyphen = is_line_end_hyphen(prev_char(all, before));
                words.insert(folded(all.substr(k, end - k)));
                if (!hyphen && !after_hyphen) alone.insert(folded(all.substr(k, end - k)));
            }
            // "well-known" inside a line.
            if (hyphen && h < nl) {
                const std::size_t tail_end = word_end(all, h);
                if (tail_end > h && tail_end - k <= 2 * MAX_WORD) {
                    hyphenated.insert(folded(all.substr(k, tail_end - k)));
                    hyphen_heads.insert(folded(all.substr(k, end - k)));
                    hyphen_tails.insert(folded(all.substr(h, tail_end - h)));
                }
            }
            k = end;
        }
        pos = nl + 1;
    }
    if (words.empty()) return;
    enum class Break : std::uint8_t { Cut, Between, Unknown };
    // Each line end inside a paragraph between two word letters that may be a
    // cut, with the pieces on either side and what the words say of it; and
    // each line-end hyphen that goes.
    struct LineEnd {
        std::size_t from, to;  // the bytes to drop: the line feed, and a hyphen before it
        Break kind;
        std::string head, tail;
        bool hyphen = false;
    };
    std::vector<LineEnd> ends;
    std::size_t cuts = 0, betweens = 0;
    // Line-end hyphens the book shows to be cuts: the word stands whole elsewhere.
    std::size_t hyphen_cuts = 0;
    std::size_t line_start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '\n') continue;
        const std::size_t start = line_start;
        line_start = pos + 1;
        if (pos == start || pos + 1 >= text.size()) continue;
        std::size_t before = pos, after = pos + 1;
        const char32_t last = prev_char(all, before);
        if (!is_word_letter(next_char(all, after))) continue;
        const std::size_t b = word_end(all, pos + 1);
        const std::string tail = folded(all.substr(pos + 1, b - pos - 1));
        if (is_line_end_hyphen(last)) {
            const std::size_t a = word_start(all, before, start);
            if (a == before) continue;  // no word before the hyphen: a dash, a number range
            Break kind = Break::Cut;
            if (last != U'\u00AD') {
                const std::string head = folded(all.substr(a, before - a));
                if (hyphenated.contains(head + "-" + tail)) continue;
                const bool whole = words.contains(head + tail);
                // The hyphen is the word's where it joins a word of the book
                // to a piece before it ("non-exclusive", "general-purpose"),
                // or where the book joins a piece to others with a hyphen
                // ("non-free"). Hyphenation leaves two letters or more
                // before a cut and three or more after it: a piece of two
                // letters ("in-" "form", "de-facto") or a short word after
                // the cut ("mea-" "sure", "every-" "one") says nothing.
                constexpr std::size_t HEAD_PIECE = 3;  // letters, as "non"
                constexpr std::size_t TAIL_WORD = 5;   // letters: more than the syllables a cut leaves
                const std::size_t head_letters = char_count(head), tail_letters = char_count(tail);
                const bool compound =
                    (head_letters >= HEAD_PIECE &&
                     ((alone.contains(tail) && tail_letters >= TAIL_WORD) || hyphen_heads.contains(head))) ||
                    (tail_letters >= TAIL_WORD && hyphen_tails.contains(tail));
                const bool own = !whole && hyphenation_point(head + tail, head.size()) == false;
                // A join the dictionary knows as one word is a word cut
                // ("under-" "stands"), however the book uses its pieces.
                const bool known_whole = compound && dictionary_word(head + tail) == true;
                // A short word the book shows on its own before a longer one
                // it shows so, whose join the dictionary does not know as a
                // word ("so-" "called"): the compound's hyphen.
                const bool words_joined = alone.contains(head) && tail_letters >= TAIL_WORD && alone.contains(tail) &&
                                          dictionary_word(head + tail) == false;
                if (!whole && ((compound && !known_whole) || own || joins_known_words(head, tail) || words_joined)) {
                    continue;
                }
                kind = whole ? Break::Cut : Break::Unknown;
                hyphen_cuts += whole;
            }
            ends.push_back({before, pos + 1, kind, {}, {}, true});
            continue;
        }
        if (!is_word_letter(last)) continue;
        const std::size_t a = word_start(all, pos, start);
        const std::string head = folded(all.substr(a, pos - a));
        const bool pieces = words.contains(head) && words.contains(tail);
        const bool whole = head.size() + tail.size() <= MAX_WORD && words.contains(head + tail);
        const Break kind = pieces ? (whole ? Break::Unknown : Break::Between) : (whole ? Break::Cut : Break::Unknown);
        cuts += kind == Break::Cut;
        betweens += kind == Break::Between;
        if (!pieces) ends.push_back({pos, pos + 1, kind, head, tail});
    }
    // Where the book's lines end inside words more often than between them,
    // a piece that is no word of the book but begins (or ends) one is cut
    // from it ("ex" / "tend", "intende" / "d").
    std::unordered_set<std::size_t> starts, endings;  // hashes of the pieces of the book's words
    const std::hash<std::string_view> hash;
    if (cuts > betweens) {
        for (const std::string& w : words) {
            if (starts.size() + endings.size() > MAX_PIECES) break;
            for (std::size_t n = 1; n < w.size(); ++n) {
                starts.insert(hash(std::string_view(w).substr(0, n)));
                endings.insert(hash(std::string_view(w).substr(n)));
            }
        }
    }
    auto cut = [&](const LineEnd& e) {
        if (e.kind == Break::Cut) return true;
        // A hyphen between pieces the book knows nothing of goes where the
        // book is hyphenated (it cuts words elsewhere); in a book that is not,
        // each line-end hyphen is the word's own ("standard-conforming").
        if (e.hyphen) return hyphen_cuts > 0;
        if (starts.empty()) return false;
        return (!words.contains(e.head) && starts.contains(hash(e.head))) ||
               (!words.contains(e.tail) && endings.contains(hash(e.tail)));
    };
    std::size_t from = 0;
    std::string out;
    for (const LineEnd& e : ends) {
        if (!cut(e)) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text, from, e.from - from);
        from = e.to;
    }
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace kordo::core
