/*
 * Turns CSS text into tokens and writes tokens back as CSS. Tokenizer's constructor first copies
 * the input into normalised text, noting in shifts_ where byte positions drift from the original.
 * all() then drops comments and calls next() until the text ends. next() picks a reader by the
 * first character, and the readers share and advance pos_, so one Tokenizer serves a single pass.
 * css_text goes the other way: its writers escape whatever the readers would otherwise take for
 * something else, so a change to a reading rule usually needs its counterpart there.
 */
#include "epub-core/src/import/css_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kordo::core {

namespace {

using Kind = CssToken::Kind;

constexpr char END = '\0';  // past the end (a NUL of the text reads as U+FFFD first)
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_newline(char c) { return c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Each byte from 0x80 up counts as a name character, so a multi-byte UTF-8 character stays whole
// in a name without being decoded.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
// Leaves out tab and line feed, which url() has already handled as white space when it asks this.
bool non_printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

// Encodes one code point as UTF-8; zero, surrogates and values past 0x10FFFF become U+FFFD, so an
// escape cannot yield a NUL or broken UTF-8. For example 0xE9 takes the two-byte branch: 0xC0 | 3
// is C3 and 0x80 | 0x29 is A9.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        out += REPLACEMENT;
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Tokenizer {
public:
    // The input as CSS preprocesses it: CR LF, CR and FF are line feeds,
    // NUL is U+FFFD.
    explicit Tokenizer(std::string_view text) {
        text_.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\r') {
                text_ += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                    // Two bytes became one, so later positions lag the input by one more. For
                    // "a\r\nb" the entry is (2, 3): "b" is at 2 in text_ and at 3 in the input.
                    shifts_.emplace_back(text_.size(), i + 1);
                }
            } else if (c == '\f') {
                // One byte for one byte, so no shift is recorded.
                text_ += '\n';
            } else if (c == '\0') {
                text_ += REPLACEMENT;
                // One byte became three. No token ends inside them, since all three are name
                // characters, so an entry for the position after them is enough.
                shifts_.emplace_back(text_.size(), i + 1);
            } else {
                text_ += c;
            }
        }
    }

    // Fills `spans`, when given, in step with the tokens, so the same index serves both. The loop
    // ends only because next() consumes at least one byte each time.
    std::vector<CssToken> all(std::vector<CssSpan>* spans = nullptr) {
        std::vector<CssToken> out;
        bool comment = false;
        while (true) {
            if (at(0) == '/' && at(1) == '*') {
                const std::size_t end = text_.find("*/", pos_ + 2);
                pos_ = end == std::string::npos ? text_.size() : end + 2;
                // Stays set over several comments in a row until a token takes it; a comment at
                // the very end marks nothing.
                comment = true;
                continue;
            }
            if (pos_ >= text_.size()) break;
            // Taken after any comment has been skipped, so a span covers the token alone.
            const std::size_t start = pos_;
            CssToken t = next();
            t.after_comment = comment;
            comment = false;
            out.push_back(std::move(t));
            if (spans != nullptr) spans->push_back({origin(start), origin(pos_)});
        }
        return out;
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
    // Where the preprocessed text and the given one part: from the first
    // number on (in the preprocessed text) the given text is at the second.
    std::vector<std::pair<std::size_t, std::size_t>> shifts_;

    // The place in the given text of a place in the preprocessed one.
    std::size_t origin(std::size_t at) const {
        auto it = std::upper_bound(shifts_.begin(), shifts_.end(), at,
                                   [](std::size_t v, const auto& s) { return v < s.first; });
        if (it == shifts_.begin()) return at;
        --it;
        return it->second + (at - it->first);
    }

    // Reading past the end is allowed and gives END, which no byte of text_ can equal because the
    // constructor replaced every NUL. Lookahead therefore needs no bounds checks of its own.
    char at(std::size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : END; }
    bool more(std::size_t ahead) const { return pos_ + ahead < text_.size(); }

    // A backslash as the last character also counts, because END is not a line feed; escape() then
    // supplies U+FFFD.
    bool valid_escape(std::size_t ahead) const { return at(ahead) == '\\' && !is_newline(at(ahead + 1)); }
    bool starts_ident(std::size_t ahead) const {
        const char c = at(ahead);
        // A leading hyphen needs a name start, a second hyphen or an escape after it: "-a", "--"
        // and "-\61" begin names, "-1" and a lone "-" do not.
        if (c == '-') return (more(ahead + 1) && is_name_start(at(ahead + 1))) || at(ahead + 1) == '-' || valid_escape(ahead + 1);
        if (more(ahead) && is_name_start(c)) return true;
        return valid_escape(ahead);
    }
    // Accepts "5", ".5", "-3" and "+.5", but not "." or "+" with no digit behind it. numeric()
    // relies on this check or on a leading digit.
    bool starts_number() const {
        const char c = at(0);
        if (c == '+' || c == '-') return is_digit(at(1)) || (at(1) == '.' && is_digit(at(2)));
        if (c == '.') return is_digit(at(1));
        return is_digit(c);
    }

    // After the backslash.
    void escape(std::string& out) {
        if (!more(0)) {
            out += REPLACEMENT;
            return;
        }
        if (is_hex(at(0))) {
            std::uint32_t cp = 0;
            // Six digits at most keep cp within 0xFFFFFF, so it cannot overflow. In "\41 b" the
            // digits give 4 * 16 + 1 = 65, which is "A".
            for (int n = 0; n < 6 && is_hex(at(0)); ++n) {
                const char h = text_[pos_++];
                cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            // A single white space character ends the escape and belongs to it; a second one is
            // left as text.
            if (is_space(at(0))) ++pos_;
            append_code_point(out, cp);
            return;
        }
        // Takes one byte only. The remaining bytes of a multi-byte character are ordinary content
        // to the name, string and address readers, so they follow by themselves.
        out += text_[pos_++];
    }

    // Collects name characters and decoded escapes up to the first character that is neither. It
    // does not check the beginning, so callers test for a valid start first; this is also what
    // lets a hash name begin with a digit.
    std::string name() {
        std::string out;
        while (more(0)) {
            if (is_name(at(0))) {
                out += text_[pos_++];
            } else if (valid_escape(0)) {
                ++pos_;
                escape(out);
            } else {
                break;
            }
        }
        return out;
    }

    void skip_spaces() {
        while (more(0) && is_space(at(0))) ++pos_;
    }

    CssToken simple(Kind kind, std::size_t length = 1) {
        pos_ += length;
        return {kind, {}, {}, false};
    }

    CssToken string(char quote) {
        CssToken t{Kind::String, {}, {}, false};
        ++pos_;
        while (more(0)) {
            const char c = at(0);
            if (c == quote) {
                ++pos_;
                return t;
            }
            if (is_newline(c)) {
                t.kind = Kind::BadString;  // the line break stays, to be read next
                return t;
            }
            ++pos_;
            if (c == '\\') {
                // A backslash that ends the text adds nothing to a string, unlike in a name, where
                // escape() adds U+FFFD.
                if (!more(0)) continue;
                if (is_newline(at(0))) {
                    ++pos_;  // a line continued
                    continue;
                }
                escape(t.value);
                continue;
            }
            t.value += c;
        }
        // A string still open when the text ends is an ordinary String, not a bad one.
        return t;
    }

    // Keeps the number as it was spelled rather than converting it, so nothing is lost to
    // rounding. "1.5e-3px" gives the number "1.5e-3" and the unit "px".
    CssToken numeric() {
        CssToken t{Kind::Number, {}, {}, false};
        if (at(0) == '+' || at(0) == '-') t.number += text_[pos_++];
        while (is_digit(at(0))) t.number += text_[pos_++];
        // The point belongs to the number only with a digit after it: "1." is the number "1" and
        // then a "." delimiter.
        if (at(0) == '.' && is_digit(at(1))) {
            t.number += text_[pos_++];
            while (is_digit(at(0))) t.number += text_[pos_++];
        }
        // An "e" is an exponent only when a digit, or a sign and a digit, follows. In "2em" it is
        // left for the unit.
        if ((at(0) == 'e' || at(0) == 'E') &&
            (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2))))) {
            t.number += text_[pos_++];
            if (at(0) == '+' || at(0) == '-') t.number += text_[pos_++];
            while (is_digit(at(0))) t.number += text_[pos_++];
        }
        if (starts_ident(0)) {
            t.kind = Kind::Dimension;
            t.value = name();
        } else if (at(0) == '%') {
            ++pos_;
            t.kind = Kind::Percentage;
        }
        return t;
    }

    // Skips the rest of a broken address through its closing parenthesis, so that the damage stays
    // within one token. Escapes are read and discarded so that "\)" does not count as the end.
    void bad_url_rest() {
        while (more(0)) {
            if (at(0) == ')') {
                ++pos_;
                return;
            }
            if (valid_escape(0)) {
                ++pos_;
                std::string ignored;
                escape(ignored);
            } else {
                ++pos_;
            }
        }
    }

    // After "url(" and its white space.
    CssToken url() {
        CssToken t{Kind::Url, {}, {}, false};
        while (more(0)) {
            const char c = at(0);
            if (c == ')') {
                ++pos_;
                return t;
            }
            if (is_space(c)) {
                skip_spaces();
                // White space may stand only at the end of an unquoted address; anything after it
                // other than ")" or the end of the text makes the address bad.
                if (!more(0) || at(0) == ')') {
                    if (more(0)) ++pos_;
                    return t;
                }
                bad_url_rest();
                return {Kind::BadUrl, {}, {}, false};
            }
            if (c == '"' || c == '\'' || c == '(' || non_printable(c)) {
                bad_url_rest();
                return {Kind::BadUrl, {}, {}, false};
            }
            if (c == '\\') {
                if (!valid_escape(0)) {
                    bad_url_rest();
                    return {Kind::BadUrl, {}, {}, false};
                }
                ++pos_;
                escape(t.value);
                continue;
            }
            t.value += c;
            ++pos_;
        }
        // The text ended before ")"; what was read still counts as the address.
        return t;
    }

    CssToken ident_like() {
        std::string n = name();
        if (at(0) == '(') {
            ++pos_;
            std::string lower = n;
            // Compared in lower case, while the token keeps the spelling. The name is already
            // decoded here, so "\75rl(" is recognised as an address too.
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower == "url") {
                while (is_space(at(0)) && is_space(at(1))) ++pos_;
                // One white space character is left unread, so that when a quote follows, the
                // function token is followed by a Whitespace token and then the string.
                const std::size_t after = is_space(at(0)) ? 1 : 0;
                if (at(after) != '"' && at(after) != '\'') {
                    skip_spaces();
                    return url();
                }
            }
            return {Kind::Function, std::move(n), {}, false};
        }
        return {Kind::Ident, std::move(n), {}, false};
    }

    // Must be called with text left at pos_. A case that finds no longer token breaks out of the
    // switch to the single-character Delim at the end.
    CssToken next() {
        const char c = at(0);
        if (is_space(c)) {
            skip_spaces();
            return {Kind::Whitespace, {}, {}, false};
        }
        switch (c) {
            case '"':
            case '\'': return string(c);
            case '(': return simple(Kind::OpenParen);
            case ')': return simple(Kind::CloseParen);
            case '[': return simple(Kind::OpenSquare);
            case ']': return simple(Kind::CloseSquare);
            case '{': return simple(Kind::OpenCurly);
            case '}': return simple(Kind::CloseCurly);
            case ',': return simple(Kind::Comma);
            case ':': return simple(Kind::Colon);
            case ';': return simple(Kind::Semicolon);
            case '#':
                // A hash name may start with a digit or hyphen, so "#1a" is a Hash with the value
                // "1a".
                if (is_name(at(1)) && more(1)) {
                    ++pos_;
                    return {Kind::Hash, name(), {}, false};
                }
                if (valid_escape(1)) {
                    ++pos_;
                    return {Kind::Hash, name(), {}, false};
                }
                break;
            case '+':
            case '.':
                if (starts_number()) return numeric();
                break;
            case '-':
                if (starts_number()) return numeric();
                // Must come before the identifier test, since "--" also begins a name and would
                // take the hyphens of "-->".
                if (at(1) == '-' && at(2) == '>') return simple(Kind::Cdc, 3);
                if (starts_ident(0)) return ident_like();
                break;
            case '<':
                if (text_.compare(pos_, 4, "<!--") == 0) return simple(Kind::Cdo, 4);
                break;
            case '@':
                if (starts_ident(1)) {
                    ++pos_;
                    return {Kind::AtKeyword, name(), {}, false};
                }
                break;
            case '\\':
                // Fails only before a line feed; the backslash then becomes a Delim, which
                // css_text treats specially.
                if (valid_escape(0)) return ident_like();
                break;
            default:
                if (is_digit(c)) return numeric();
                if (is_name_start(c)) return ident_like();
                break;
        }
        ++pos_;
        return {Kind::Delim, std::string(1, c), {}, false};
    }
};

// Whether a unit written plainly would read as its number's exponent: "e3",
// "e-3", or "e" alone where a number with its sign or digit follows ("3e"
// "+5" reads as 3e+5).
bool unit_reads_as_exponent(std::string_view unit, const CssToken* next) {
    if (unit.empty() || (unit[0] != 'e' && unit[0] != 'E')) return false;
    if (unit.size() == 1) {
        // A comment in between is written out by css_text and keeps the two apart. A number
        // starting with "." is harmless, since an exponent needs a digit or sign next.
        return next != nullptr && !next->after_comment &&
               (next->kind == Kind::Number || next->kind == Kind::Percentage || next->kind == Kind::Dimension) &&
               !next->number.empty() && next->number[0] != '.';
    }
    if (is_digit(unit[1])) return true;
    return (unit[1] == '+' || unit[1] == '-') && unit.size() > 2 && is_digit(unit[2]);
}

// The space after the digits ends the escape, so a following "a" or "3" is not read as another hex
// digit; escape() consumes it again. A line feed becomes "\a ".
void hex_escape(std::string& out, unsigned char c) { out += fmt::format("\\{:x} ", c); }

// A name as an identifier (or, with `hash`, the name after "#", which may
// begin with a digit).
void write_name(std::string& out, std::string_view n, bool hash = false) {
    // A lone hyphen would read back as a delimiter, not a name.
    if (!hash && n == "-") {
        out += "\\-";
        return;
    }
    for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            hex_escape(out, u);
        } else if (!hash && is_digit(c) && (i == 0 || (i == 1 && n[0] == '-'))) {
            // A digit at the front, or right after a leading hyphen, would begin a number: "-1a"
            // is written as "-\31 a".
            hex_escape(out, u);
        } else if (is_name(c)) {
            out += c;
        } else {
            // A plain backslash is enough here: hex digits and line feeds, the characters it would
            // not simply quote, were handled by the branches above.
            out += '\\';
            out += c;
        }
    }
}

// Writes double quotes whatever the source used, so a single quote needs no escape. Control
// characters go out as hex, because a raw line feed would end the string as a bad one.
void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            hex_escape(out, u);
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::vector<CssToken> css_tokens(std::string_view text) { return Tokenizer(text).all(); }

std::vector<CssToken> css_tokens(std::string_view text, std::vector<CssSpan>& spans) {
    // Emptied first so that a reused vector still matches the tokens index for index.
    spans.clear();
    return Tokenizer(text).all(&spans);
}

std::string css_text(const std::vector<CssToken>& tokens) {
    std::string out;
    const CssToken* previous = nullptr;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        const CssToken& t = tokens[index];
        // White space that a comment split is one space, as it reads.
        if (t.kind == Kind::Whitespace && previous && previous->kind == Kind::Whitespace) continue;
        // Tokens a comment kept apart stay apart.
        if (t.after_comment && previous && previous->kind != Kind::Whitespace && t.kind != Kind::Whitespace) out += "/**/";
        switch (t.kind) {
            case Kind::Ident: write_name(out, t.value); break;
            case Kind::Function:
                write_name(out, t.value);
                out += '(';
                break;
            case Kind::AtKeyword:
                out += '@';
                write_name(out, t.value);
                break;
            case Kind::Hash:
                out += '#';
                write_name(out, t.value, true);
                break;
            case Kind::String: write_string(out, t.value); break;
            case Kind::Url: {
                out += "url(";
                bool plain = true;
                for (const char c : t.value) {
                    const auto u = static_cast<unsigned char>(c);
                    // These characters would end the unquoted address, make it bad or start an
                    // escape. An empty address stays plain and gives "url()".
                    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\') plain = false;
                }
                // An address that needs escapes is written as the string it is.
                if (plain) {
                    out += t.value;
                } else {
                    write_string(out, t.value);
                }
                out += ')';
                break;
            }
            case Kind::BadString:
            case Kind::BadUrl: break;
            case Kind::Delim:
                if (t.value == "\\") {
                    // The line feed and the space of the Whitespace token that came after the
                    // backslash read back as one Whitespace token, so none is added.
                    out += "\\\n";  // as it came: a backslash before a line break
                } else {
                    out += t.value;
                }
                break;
            case Kind::Number: out += t.number; break;
            case Kind::Percentage:
                out += t.number;
                out += '%';
                break;
            case Kind::Dimension:
                out += t.number;
                // A unit "e3", "e-3" or "e" before "+3" would read as the number's exponent.
                if (unit_reads_as_exponent(t.value, index + 1 < tokens.size() ? &tokens[index + 1] : nullptr)) {
                    // Escaping the first letter is enough: number "3" with unit "e3" becomes "3\65
                    // 3". The rest is written under the hash rule because digits no longer stand
                    // at the front of the name.
                    hex_escape(out, static_cast<unsigned char>(t.value[0]));
                    write_name(out, std::string_view(t.value).substr(1), true);
                } else {
                    write_name(out, t.value);
                }
                break;
            case Kind::Whitespace: out += ' '; break;
            case Kind::Cdo: out += "<!--"; break;
            case Kind::Cdc: out += "-->"; break;
            case Kind::Colon: out += ':'; break;
            case Kind::Semicolon: out += ';'; break;
            case Kind::Comma: out += ','; break;
            case Kind::OpenSquare: out += '['; break;
            case Kind::CloseSquare: out += ']'; break;
            case Kind::OpenParen: out += '('; break;
            case Kind::CloseParen: out += ')'; break;
            case Kind::OpenCurly: out += '{'; break;
            case Kind::CloseCurly: out += '}'; break;
        }
        previous = &t;
    }
    return out;
}

}  // namespace kordo::core
