#pragma once
// CSS read as a browser reads it: the tokens of CSS Syntax Level 3 (a string
// ends at a line break and is then a bad string; escapes are decoded into
// the names, strings and addresses they spell), and tokens written back as
// CSS that reads as the same tokens. What a style keeps is judged on the
// tokens and written from them, so that no text the judge did not see can
// reach a reader: a line break that ends a string early, an escape that
// spells "url(", a comment that splits a word.

#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

struct CssToken {
    enum class Kind {
        Ident,
        Function,  // a name and its "(": the arguments follow as tokens, up to a ")"
        AtKeyword,
        Hash,
        String,
        BadString,  // a string that a line break ended
        Url,        // url(…) without quotes: `value` is the address
        BadUrl,
        Delim,  // one character: `value`
        Number,
        Percentage,
        Dimension,  // a number and its unit (`value`)
        Whitespace,
        Cdo,
        Cdc,
        Colon,
        Semicolon,
        Comma,
        OpenSquare,
        CloseSquare,
        OpenParen,
        CloseParen,
        OpenCurly,
        CloseCurly,
    };
    Kind kind = Kind::Delim;
    std::string value;   // the name, the string, the address, the character or the unit, escapes decoded
    std::string number;  // a number as written (digits, sign, point and exponent only)
    bool after_comment = false;  // a comment stood right before it
};

// The tokens of `text` (comments dropped).
std::vector<CssToken> css_tokens(std::string_view text);

// Where a token stands in the text it was read from: its first byte and the
// byte after it.
struct CssSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The tokens of `text` and, one for each, where it stands in `text`.
std::vector<CssToken> css_tokens(std::string_view text, std::vector<CssSpan>& spans);

// The tokens written as CSS that reads back as the same tokens: names and
// strings escaped where they must be, white space as one space, a comment
// kept (empty) only where two tokens would otherwise run together. A bad
// string or address writes nothing: whoever keeps tokens refuses them first.
std::string css_text(const std::vector<CssToken>& tokens);

}  // namespace kordo::core
