/*
 * Wraps PCRE2 for byte strings in UTF-8. A pattern is compiled once into an Impl, and searches
 * then go through run_match, which writes its offsets into a match block. That block is normally
 * one shared by every Regex on the thread, so find copies the offsets into a RegexMatch before
 * another search can overwrite them. find_all repeats find, and replace_all builds its text from
 * what find_all answers. Failed searches come back as error text, while lack of memory for a match
 * block is thrown as bad_alloc.
 */
#include "epub-core/src/base/regex.hpp"

// Must stand before the include: it makes the plain pcre2_ names mean the 8-bit library, whose
// offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "epub-core/src/base/thread_cache.hpp"

namespace kordo::core {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

std::string pcre_error_text(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // A negative length means an unknown code or a text too long for the buffer; the bare number
    // is shown then.
    if (n < 0) return fmt::format("regex error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Match blocks are made once for each thread rather than for every match:
// heading tests run a handful of patterns over every line of a book. One of
// this many pairs serves every pattern with fewer groups.
constexpr std::uint32_t SHARED_PAIRS = 32;

// ThreadCache frees its values with delete, which would be wrong for a raw PCRE2 block; this
// wrapper turns that delete into the library's own free call.
struct SharedMatchData {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md;
};

// Null when no block can be had, which only lack of memory causes.
pcre2_match_data* shared_match_data() {
    static ThreadCache<SharedMatchData> cache;
    SharedMatchData* kept = cache.get([]() -> SharedMatchData* {
        pcre2_match_data* md = pcre2_match_data_create(SHARED_PAIRS, nullptr);
        if (md == nullptr) return nullptr;
        auto* kept = new (std::nothrow) SharedMatchData{std::unique_ptr<pcre2_match_data, MatchDataDeleter>(md)};
        // When the nothrow new answers null its initializer is not run, so md has no owner yet and
        // is freed by hand.
        if (kept == nullptr) pcre2_match_data_free(md);
        return kept;
    });
    return kept ? kept->md.get() : nullptr;
}

// The whole text is passed with a start offset, not cut at `from`, so that lookbehind, \b and ^
// still see what comes before. The answer is negative for no match or an error, 0 when the block
// has too few pairs, and otherwise one more than the highest group that took part.
int run_match(const pcre2_code* code, pcre2_match_context* mctx, std::string_view text, std::size_t from,
              pcre2_match_data* md) {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code, subject, text.size(), from, 0, md, mctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The JIT's small stack ran out; the interpreter has its own limits.
        rc = pcre2_match(code, subject, text.size(), from, PCRE2_NO_JIT, md, mctx);
    }
    return rc;
}

}  // namespace

struct Regex::Impl {
    std::string pattern;
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> mctx;
    bool jit = false;
    std::size_t groups = 0;
};

// The offsets only make sense with the text that was searched. A group that matched nothing but
// took part gives an empty view, which differs from no value.
std::optional<std::string_view> RegexMatch::group(std::string_view text, std::size_t i) const {
    if (i >= groups.size() || !groups[i]) return std::nullopt;
    return text.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here and not in the header because unique_ptr needs the complete Impl to
// delete it. A moved-from Regex has no Impl and can only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    // PCRE2_MATCH_INVALID_UTF lets a text with broken UTF-8 be searched: the bad bytes match
    // nothing instead of failing the call. PCRE2 ignores PCRE2_DOLLAR_ENDONLY when multiline is
    // set, so the two do not clash.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                    &offset, nullptr);
    if (!raw) return fail(fmt::format("{} at offset {}", pcre_error_text(err), offset));
    auto impl = std::make_unique<Impl>();
    impl->pattern = std::string(pattern);
    impl->code.reset(raw);
    // A failure here is no error: pcre2_match uses the interpreter when there is no JIT code.
    impl->jit = pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;
    impl->mctx.reset(pcre2_match_context_create(nullptr));
    // A search that passes a limit gets a negative code, which find and is_match turn into an
    // error. JIT code ignores the depth limit; it counts when the interpreter runs.
    if (options.limited) {
        pcre2_set_match_limit(impl->mctx.get(), REGEX_MATCH_LIMIT);
        pcre2_set_depth_limit(impl->mctx.get(), REGEX_DEPTH_LIMIT);
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &count);
    impl->groups = count;
    return Regex(std::move(impl));
}

Regex Regex::fixed(std::string_view pattern, RegexOptions options) {
    auto r = compile(pattern, options);
    if (!r) {
        std::fprintf(stderr, "built-in pattern does not compile: %s\n", r.error().c_str());
        std::abort();
    }
    return std::move(*r);
}

Result<Regex> Regex::user(std::string_view pattern, bool case_insensitive) {
    RegexOptions o;
    o.case_insensitive = case_insensitive;
    o.limited = true;
    return compile(pattern, o);
}

Result<std::optional<RegexMatch>> Regex::find(std::string_view text, std::size_t from) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> own;
    // The whole match takes a pair too: 31 groups fill the 32 shared pairs, and a pattern with 32
    // groups gets a block of its own. So does any search for which the shared one cannot be had.
    pcre2_match_data* md = impl_->groups < SHARED_PAIRS ? shared_match_data() : nullptr;
    if (!md) {
        own.reset(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
        md = own.get();
        if (!md) throw std::bad_alloc();
    }
    const int rc = run_match(impl_->code.get(), impl_->mctx.get(), text, from, md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
    if (rc < 0) return fail(pcre_error_text(rc));
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.start = ov[0];
    m.end = ov[1];
    m.groups.resize(impl_->groups + 1);
    for (std::size_t i = 0; i <= impl_->groups; ++i) {
        // Groups from rc upwards took no part, and lower ones may be unset. With (a)|(b), "a"
        // gives rc 2 and leaves group 2 without a value; "b" gives rc 3 with group 1 unset.
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
            m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
        }
    }
    return std::optional<RegexMatch>(std::move(m));
}

Result<bool> Regex::is_match(std::string_view text) const {
    // Where it matches is not asked: one pair of offsets is enough (a match
    // with more groups than pairs answers 0, still a match).
    pcre2_match_data* md = shared_match_data();
    if (!md) throw std::bad_alloc();
    const int rc = run_match(impl_->code.get(), impl_->mctx.get(), text, 0, md);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return fail(pcre_error_text(rc));
    return true;
}

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view text) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    // The end of the text is searched as well, since an empty match can lie there: x* over "xa"
    // gives 0-1, 1-1 and 2-2.
    while (pos <= text.size()) {
        auto m = find(text, pos);
        if (!m) return fail(m.error());
        if (!*m) break;
        RegexMatch found = std::move(**m);
        // Without this step the same empty match would be found forever. Bytes of the form
        // 10xxxxxx continue a character, so an empty match before a two-byte "é" at 0 moves pos to
        // 1 and then to 2.
        if (found.end == found.start) {
            // An empty match: step over one whole character before searching again.
            pos = found.end + 1;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        } else {
            pos = found.end;
        }
        out.push_back(std::move(found));
    }
    return out;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    // PCRE2 wants a name ending in a null byte, which a string_view does not promise.
    std::string n(name);
    int idx = pcre2_substring_number_from_name(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (idx < 0) return std::nullopt;
    return static_cast<std::size_t>(idx);
}

std::size_t Regex::group_count() const { return impl_->groups; }
const std::string& Regex::pattern() const { return impl_->pattern; }

Result<std::string> Regex::replace_all(std::string_view text, std::string_view replacement) const {
    // All matches are found before anything is built, so a search that fails midway gives an error
    // and no half-replaced text.
    auto all = find_all(text);
    if (!all) return fail(all.error());
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    auto is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (const auto& m : *all) {
        out.append(text.substr(last, m.start - last));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            if (c != '$' || i + 1 >= replacement.size()) {
                out.push_back(c);
                continue;
            }
            if (replacement[i + 1] == '$') {
                out.push_back('$');
                ++i;
                continue;
            }
            std::string_view name;
            std::size_t next = i + 1;
            // Braces mark where a name ends: "${1}0" is group 1 followed by "0", while "$10" asks
            // for group 10.
            if (replacement[next] == '{') {
                auto close = replacement.find('}', next + 1);
                if (close == std::string_view::npos) {
                    out.push_back(c);
                    continue;
                }
                name = replacement.substr(next + 1, close - next - 1);
                next = close + 1;
            } else {
                std::size_t e = next;
                while (e < replacement.size() && is_name_char(replacement[e])) ++e;
                name = replacement.substr(next, e - next);
                next = e;
            }
            // With no name the "$" is kept and the scan goes on right after it, so "${}" and "$-"
            // come out unchanged.
            if (name.empty()) {
                out.push_back(c);
                continue;
            }
            std::optional<std::size_t> idx;
            bool numeric = true;
            std::size_t n = 0;
            for (char d : name) {
                if (d < '0' || d > '9') {
                    numeric = false;
                    break;
                }
                n = n * 10 + static_cast<std::size_t>(d - '0');
            }
            // Only a name made wholly of digits is a group number. "$1st" looks up a group called
            // "1st", which no pattern can have, and so inserts nothing.
            idx = numeric ? std::optional<std::size_t>(n) : group_index(name);
            if (idx) {
                if (auto g = m.group(text, *idx)) out.append(*g);
            }
            // The loop's own ++i then lands on the first character after the reference.
            i = next - 1;
        }
        last = m.end;
    }
    out.append(text.substr(last));
    return out;
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Bytes of multi-byte characters match none of these cases and pass through unchanged.
        // "a.b" becomes "a\.b".
        switch (c) {
            case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
            case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
            case '-': case '~':
                out.push_back('\\');
                [[fallthrough]];
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace kordo::core
