/*
 * Finds the streams, objects and values of a PDF by searching its raw bytes, without reading a
 * cross-reference table. scan_pdf_streams steps through the bytes with next_stream, takes each
 * stream's dictionary from the bytes before its keyword and undoes the filters named there,
 * sharing one ObjectOffsets index for lengths given by reference. Object streams keep their
 * unpacked data, which unpack_object_streams writes out as plain numbered objects in the form
 * object_body looks for. Streams that seem to show text are only marked, and stream_data unpacks
 * them again later, so it needs the same bytes. The small readers for names, numbers and strings
 * below serve these steps.
 */
#include "epub-core/src/import/pdf_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/import/pdf_filters.hpp"

namespace kordo::core::pdf {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes a hex digit as given: any other character still yields a number, so callers filter with
// is_hex_digit first, as read_hex_digits does.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The filters a stream's dictionary names, in the order they apply, by
// their full names. None where it names one this reader does not undo, or
// more than eight.
std::optional<std::vector<std::string_view>> filter_chain(std::string_view dict) {
    std::vector<std::string_view> chain;
    const std::size_t key = dict.find("/Filter");
    // An empty chain means that there is nothing to undo, which scan_pdf_streams treats apart from
    // none only by way of undo_filters: both leave the data as they are.
    if (key == std::string_view::npos) return chain;
    std::size_t at = key + 7;
    while (at < dict.size() && is_pdf_space(dict[at])) ++at;
    // The value is either one name or an array of names. For a single name the loop below stops
    // after one turn, so that the next key of the dictionary is not taken for a filter.
    const bool array = at < dict.size() && dict[at] == '[';
    if (array) ++at;
    while (at < dict.size()) {
        while (at < dict.size() && is_pdf_space(dict[at])) ++at;
        // Whatever is not a name ends the list: the closing bracket, or the digits of a reference,
        // which leave the chain empty.
        if (at >= dict.size() || dict[at] != '/') break;
        std::size_t end = at + 1;
        while (end < dict.size() && !is_pdf_space(dict[end]) &&
               std::string_view("/[]<>()").find(dict[end]) == std::string_view::npos) {
            ++end;
        }
        // The slice leaves out the slash, and filter_name gives the name that the chain keeps, so
        // short and full spellings can meet in one form.
        const std::string_view name = filter_name(dict.substr(at + 1, end - at - 1));
        if (!undoes_filter(name) || chain.size() == 8) return std::nullopt;
        chain.push_back(name);
        at = end;
        if (!array) break;
    }
    return chain;
}

// `data` through the filters of `chain`, each step's output held to `cap`;
// `spent` gets what the steps wrote, also when one fails. Data no filter
// of this reader reads (`chain` none) stays as it is.
std::optional<std::string> undo_filters(const std::optional<std::vector<std::string_view>>& chain,
                                        std::string_view data, std::size_t cap, std::size_t* spent = nullptr) {
    // The data are copied only when there is no filter to undo. Otherwise the first step reads
    // them straight from the caller's bytes.
    std::string held(!chain || chain->empty() ? data : std::string_view());
    std::string_view in = data;
    for (const std::string_view f : chain ? *chain : std::vector<std::string_view>{}) {
        auto out = undo_filter(f, in, cap, true, spent);
        if (!out) return std::nullopt;
        // `in` may view the old `held`, so the step's output is built apart and moved in only once
        // the step is over; after that `in` has to be pointed at the new text.
        held = std::move(*out);
        in = held;
    }
    return held;
}

// The window of up to `n` bytes before `pos`.// The window of up to `n` bytes before `pos`.
std::string_view window_before(std::string_view bytes, std::size_t pos, std::size_t n) {
    // Tested before subtracting, because the positions are unsigned: 100 - 1024 would wrap to a
    // huge start. Near the top of the file the window is just shorter.
    const std::size_t start = pos > n ? pos - n : 0;
    return bytes.substr(start, pos - start);
}

// Marks of streams that hold no page text or objects: image codecs, embedded font programs and
// colour profiles. Some are keys or subtypes rather than filters, so scan_pdf_streams looks for
// them anywhere in the dictionary, not in the filter chain.
constexpr std::array<std::string_view, 10> SKIPPED_FILTERS = {
    "/DCTDecode", "/JPXDecode", "/CCITTFaxDecode", "/JBIG2Decode", "/Length1",
    "/Length2",   "/Type1C",    "/CIDFontType0C",  "/OpenType",    "/Alternate",
};

// Reads "/Key <digits>" from a dictionary text.
std::optional<std::uint32_t> dict_uint(std::string_view dict, std::string_view key) {
    std::size_t from = 0;
    while (auto at = find_bytes(dict.substr(from), key)) {
        std::size_t p = from + *at + key.size();
        // A longer key that begins with this one is passed over: "/N" must not match "/Names", nor
        // "/First" match "/FirstChar".
        if (p < dict.size() && !is_pdf_delimiter(dict[p])) {
            from = p;
            continue;
        }
        while (p < dict.size() && is_pdf_space(dict[p])) ++p;
        std::size_t e = p;
        while (e < dict.size() && dict[e] >= '0' && dict[e] <= '9') ++e;
        // The first whole key decides. If no digits follow it, parse_u32 gets an empty text and
        // the result is none, without a look at later keys.
        return parse_u32(dict.substr(p, e - p));
    }
    return std::nullopt;
}

}  // namespace

bool is_pdf_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_pdf_delimiter(char c) {
    return is_pdf_space(c) || c == '(' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']';
}

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::nullopt;
    auto p = haystack.find(needle);
    if (p == std::string_view::npos) return std::nullopt;
    return p;
}

std::optional<std::size_t> rfind_bytes(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::nullopt;
    auto p = haystack.rfind(needle);
    if (p == std::string_view::npos) return std::nullopt;
    return p;
}

namespace {

// Whether the value follows (after white space) at `p` and ends at a delimiter.
bool value_at(std::string_view text, std::size_t p, std::string_view value) {
    while (p < text.size() && is_pdf_space(text[p])) ++p;
    if (text.substr(p, value.size()) != value) return false;
    const std::size_t end = p + value.size();
    // The delimiter test keeps "/Image" from matching the start of "/ImageMask".
    return end == text.size() || is_pdf_delimiter(text[end]);
}

}  // namespace

// Goes on past a key whose value differs, since a nested dictionary may hold the same key first,
// and since the key may only be the start of a longer one: "/Type" also hits "/Type1", where the
// text that follows is "1" and fails the comparison.
bool find_name_value(std::string_view text, std::string_view key, std::string_view value) {
    std::size_t from = 0;
    while (true) {
        auto at = text.find(key, from);
        if (at == std::string_view::npos) return false;
        from = at + key.size();
        if (value_at(text, from, value)) return true;
    }
}

std::size_t count_name_value(std::string_view bytes, std::string_view key, std::string_view value) {
    std::size_t n = 0;
    std::size_t from = 0;
    while (true) {
        auto at = bytes.find(key, from);
        if (at == std::string_view::npos) return n;
        from = at + key.size();
        if (value_at(bytes, from, value)) ++n;
    }
}

bool has_pdf_header(std::string_view bytes) {
    if (bytes.size() < 8) return false;
    // The header may begin at offsets 0 to 63. The slice is 68 bytes long so that a header
    // beginning at 63 still fits whole (63 + 5 = 68).
    auto at = bytes.substr(0, 64 + 5 - 1).find("%PDF-");
    return at != std::string_view::npos && at <= 63;
}

bool has_encrypt_marker(std::string_view bytes) { return bytes.find("/Encrypt") != std::string_view::npos; }

PageSize largest_media_box(std::string_view bytes, PageSize seed) {
    std::optional<PageSize> kept;
    // The seed competes like a box found in the file, but only with both sides above zero;
    // otherwise the first usable box is taken whatever its size.
    if (seed.width > 0 && seed.height > 0) kept = seed;
    std::size_t from = 0;
    constexpr std::string_view KEY = "/MediaBox";
    while (true) {
        auto at = bytes.find(KEY, from);
        if (at == std::string_view::npos) break;
        from = at + KEY.size();
        // Bounds the search for the brackets, so a key whose value is a reference costs little and
        // a box far away is not taken for its value.
        const std::string_view window = bytes.substr(from, 128);
        auto open = window.find('[');
        if (open == std::string_view::npos || open + 1 >= window.size()) continue;
        auto close = window.find(']', open + 1);
        if (close == std::string_view::npos) continue;
        const std::string inner = to_valid_utf8(window.substr(open + 1, close - open - 1));
        std::vector<double> nums;
        for (std::string_view t : split_pdf_space(inner)) {
            // Tokens that are not numbers are dropped, and the first four that remain are the
            // corners.
            if (auto v = parse_number(t)) nums.push_back(*v);
        }
        if (nums.size() < 4) continue;
        // The corners may come in either order, hence the absolute difference: "0 0 612 792" and
        // "612 792 0 0" both give 612 by 792. A box without area is skipped below.
        const double w = std::fabs(nums[2] - nums[0]);
        const double h = std::fabs(nums[3] - nums[1]);
        if (w == 0 || h == 0) continue;
        // Compared by area, and strictly, so of two boxes of equal area the earlier one stays.
        if (!kept || w * h > kept->width * kept->height) kept = PageSize{w, h};
    }
    return kept.value_or(PageSize{});
}

// `at` is where " obj" begins. The text from the start of that line up to `at` must be exactly two
// tokens: for "12 0 obj" it is "12 0", and the result is 12.
std::optional<std::uint32_t> object_header_number(std::string_view text, std::size_t at) {
    // Only the last 256 bytes are looked at, so a file without line breaks is
    // still read in one pass.
    const std::size_t from = at > 256 ? at - 256 : 0;
    std::size_t start = from;
    if (auto br = text.substr(from, at - from).find_last_of("\r\n"); br != std::string_view::npos) {
        start = from + br + 1;
    } else if (from > 0) {
        // No line break in the window and the window does not reach the start of the text: where
        // the line starts is unknown, so nothing is taken as a header.
        return std::nullopt;
    }
    const std::string_view head = text.substr(start, at - start);
    if (!is_valid_utf8(head)) return std::nullopt;
    const auto tokens = split_pdf_space(head);
    // A header that shares its line with earlier text, as in "endobj 12 0 obj", has more tokens
    // and is refused.
    if (tokens.size() != 2) return std::nullopt;
    return parse_u32(tokens[0]);
}

std::optional<std::uint64_t> ObjectOffsets::number_in(std::uint32_t object) {
    // The index is built on the first call, so a file whose lengths are all written directly never
    // pays for this pass. It holds pairs of object number and the position just after " obj",
    // sorted by number.
    if (!built_) {
        built_ = true;
        std::size_t from = 0;
        while (true) {
            auto at = bytes_.find(" obj", from);
            if (at == std::string_view::npos) break;
            from = at + 4;
            if (auto n = object_header_number(bytes_, at)) starts_.emplace_back(*n, at + 4);
        }
        // Stable, so that of one number the last in the file comes last.
        std::stable_sort(starts_.begin(), starts_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto it = std::upper_bound(starts_.begin(), starts_.end(), object,
                               [](std::uint32_t n, const auto& e) { return n < e.first; });
    // upper_bound lands after the last entry of the number, so the entry before it is the object's
    // last definition in the file. With object 7 at 100 and at 900, the one at 900 answers, as an
    // updated file needs.
    if (it == starts_.begin() || std::prev(it)->first != object) return std::nullopt;
    std::size_t p = std::prev(it)->second;
    while (p < bytes_.size() && is_pdf_space(bytes_[p])) ++p;
    std::size_t e = p;
    while (e < bytes_.size() && e - p < 20 && bytes_[e] >= '0' && bytes_[e] <= '9') ++e;
    // At most 20 digits are read, as many as the largest 64-bit number has; a 21st is no delimiter
    // and is refused here. The 'e' admits "endobj" written right after the number.
    if (e == p || (e < bytes_.size() && !is_pdf_delimiter(bytes_[e]) && bytes_[e] != 'e')) return std::nullopt;
    std::uint64_t v = 0;
    if (std::from_chars(bytes_.data() + p, bytes_.data() + e, v).ec != std::errc()) return std::nullopt;
    return v;
}

namespace {

// The /Length of the stream whose keyword is at `keyword`: a number, or the
// number an indirect reference leads to.
std::optional<std::uint64_t> stream_length(std::string_view bytes, std::size_t keyword, ObjectOffsets* offsets) {
    std::string_view dict = window_before(bytes, keyword, 1024);
    // Cuts away what belongs to earlier objects, so that their /Length is not taken for this
    // stream's.
    if (auto obj = rfind_bytes(dict, "obj")) dict.remove_prefix(*obj + 3);
    constexpr std::string_view KEY = "/Length";
    std::size_t from = 0;
    while (true) {
        auto at = dict.find(KEY, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + KEY.size();
        // White space must follow the key, which passes over "/Length1" and its like.
        if (from < dict.size() && is_pdf_space(dict[from])) break;
    }
    // Digits end at any delimiter: writers put ">>" right after the number.
    std::size_t p = from;
    // Reads one number at `p` and moves `p` past it, so that calling it twice reads the two
    // numbers of a reference in turn.
    auto digits = [&]() -> std::optional<std::uint32_t> {
        while (p < dict.size() && is_pdf_space(dict[p])) ++p;
        const std::size_t start = p;
        while (p < dict.size() && dict[p] >= '0' && dict[p] <= '9') ++p;
        if (p == start || (p < dict.size() && !is_pdf_delimiter(dict[p]))) return std::nullopt;
        return parse_u32(dict.substr(start, p - start));
    };
    const auto first = digits();
    if (!first) return std::nullopt;
    // "12 0 R" is a reference to object 12, while "44 /Filter" fails at the second number and
    // leaves 44 as the length itself. The parts must run in this order, as each goes on from where
    // the one before left `p`.
    const bool reference = digits() && (p < dict.size() && is_pdf_space(dict[p])) &&
                           [&] {
                               while (p < dict.size() && is_pdf_space(dict[p])) ++p;
                               return p < dict.size() && dict[p] == 'R' &&
                                      (p + 1 == dict.size() || is_pdf_delimiter(dict[p + 1]));
                           }();
    if (!reference) return *first;
    // Without an index a reference cannot be followed. next_stream then falls back on searching
    // for "endstream".
    if (!offsets) return std::nullopt;
    return offsets->number_in(*first);
}

}  // namespace

std::optional<StreamSpan> next_stream(std::string_view bytes, std::size_t from, ObjectOffsets* offsets) {
    while (true) {
        auto at = bytes.find("stream", from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t after = at + 6;
        from = after;
        // Skips the "stream" inside "endstream", and other words that end in it.
        if (at > 0 && is_ascii_letter(bytes[at - 1])) continue;
        std::size_t start = 0;
        // The keyword counts only with a line end behind it. Both bytes of "\r\n" are tested
        // first, or the '\n' would be left at the head of the data.
        if (bytes.substr(after, 2) == "\r\n") {
            start = after + 2;
        } else if (after < bytes.size() && (bytes[after] == '\n' || bytes[after] == '\r')) {
            start = after + 1;
        } else {
            continue;
        }
        // The length the dictionary gives, when "endstream" stands right after
        // it: the data may end in a line end byte of their own, or hold the
        // word "endstream".
        if (auto length = stream_length(bytes, at, offsets); length && *length <= bytes.size() - start) {
            // The length was checked against the bytes left after `start`, so this sum stays
            // within the text.
            std::size_t p = start + static_cast<std::size_t>(*length);
            if (bytes.substr(p, 2) == "\r\n") {
                p += 2;
            } else if (p < bytes.size() && (bytes[p] == '\n' || bytes[p] == '\r')) {
                ++p;
            }
            // The given length is believed only when this holds; a wrong one falls through to the
            // plain search below. The data end where the length says, before any line end, and the
            // next search starts past "endstream".
            if (bytes.substr(p, 9) == "endstream") {
                return StreamSpan{at, start, start + static_cast<std::size_t>(*length), p + 9};
            }
        }
        auto end_kw = bytes.find("endstream", start);
        if (end_kw == std::string_view::npos) return std::nullopt;
        std::size_t end = end_kw;
        // Takes off one line end at the most, "\r\n", '\n' or '\r', because it belongs to the
        // keyword: "abc\r\nendstream" gives "abc". The test against `start` keeps empty data
        // empty.
        if (end > start && bytes[end - 1] == '\n') --end;
        if (end > start && bytes[end - 1] == '\r') --end;
        return StreamSpan{at, start, end, end_kw + 9};
    }
}

std::string_view stream_dictionary(std::string_view bytes, std::size_t keyword) {
    const std::string_view window = window_before(bytes, keyword, 1024);
    // The whole dictionary after the object's header: a nested one (a
    // form's resources, decode parameters) must not hide the keys before it.
    if (auto obj = rfind_bytes(window, "obj"); obj && !window.substr(*obj).contains("endstream")) {
        if (auto open = window.find("<<", *obj); open != std::string_view::npos) return window.substr(open);
    }
    // Reached when the window holds no object header, or one whose own stream has already ended.
    // The nearest "<<" is then the best start there is, and failing that the whole window serves.
    if (auto open = rfind_bytes(window, "<<")) return window.substr(*open);
    return window;
}

// A guess from the text operators' names, which other data may hold by chance. In scan_pdf_streams
// a chance match does no more than put off the unpacking to stream_data.
bool shows_text(std::string_view data) {
    return data.size() >= 2 && data.find("BT") != std::string_view::npos &&
           (data.find("Tj") != std::string_view::npos || data.find("TJ") != std::string_view::npos);
}

std::vector<PdfStream> scan_pdf_streams(std::string_view bytes, std::size_t per_stream, std::size_t total,
                                        std::vector<UnreadStream>* unread) {
    std::vector<PdfStream> out;
    // One index for the whole scan, so the pass that builds it runs at most once however many
    // streams give their length by reference.
    ObjectOffsets offsets(bytes);
    std::size_t inflated_total = 0;
    std::size_t from = 0;
    while (auto span = next_stream(bytes, from, &offsets)) {
        from = span->next;
        const std::size_t at = span->keyword;
        const std::string_view window = window_before(bytes, at, 1024);
        PdfStream s;
        if (auto obj = rfind_bytes(window, "obj")) {
            // Only the header's own tokens count: the binary tail of the stream
            // before, or the binary comment at the top of the file, must not
            // hide the number.
            auto tokens = split_pdf_space(window.substr(0, *obj));
            // The text before "obj" ends in the object number and the generation, so the number is
            // the last token but one: "... 12 0 " gives 12.
            if (tokens.size() >= 2) s.object_number = parse_u32(tokens[tokens.size() - 2]);
        }
        const std::string_view dict = stream_dictionary(bytes, at);
        const std::string_view data = bytes.substr(span->data_start, span->data_end - span->data_start);
        if (find_name_value(dict, "/Subtype", "/Image")) continue;
        if (std::any_of(SKIPPED_FILTERS.begin(), SKIPPED_FILTERS.end(),
                        [&](std::string_view f) { return dict.find(f) != std::string_view::npos; })) {
            continue;
        }
        // The first bytes of a JPEG, for images whose dictionary does not give them away.
        if (data.starts_with("\xFF\xD8\xFF")) continue;
        s.data_start = span->data_start;
        s.data_end = span->data_end;
        s.keyword = at;
        const auto chain = filter_chain(dict);
        if (chain && !chain->empty()) {
            if (inflated_total >= total) {
                // With the budget gone, filtered streams are only noted as unread, while the scan
                // goes on: streams without a filter still come through, as they do not draw on the
                // budget.
                if (unread) unread->push_back({s.object_number, true, s.data_start, s.data_end});
                continue;
            }
            // What a stream inflated counts even when it is refused: otherwise
            // many streams that each stop at the cap cost without bound.
            const std::size_t cap = std::min(per_stream, total - inflated_total);
            std::size_t spent = 0;
            auto inflated = undo_filters(chain, data, cap, &spent);
            inflated_total += spent;
            if (!inflated) {
                // The flag tells a stream that used up its cap from one that failed earlier, on
                // its data.
                if (unread) unread->push_back({s.object_number, spent >= cap, s.data_start, s.data_end});
                continue;
            }
            s.data = std::move(*inflated);
        } else {
            // Also the way for a chain with a filter this reader does not undo: such data are kept
            // in their packed form.
            s.data = std::string(data);
        }
        if (find_name_value(dict, "/Type", "/ObjStm")) {
            auto n = dict_uint(dict, "/N");
            auto first = dict_uint(dict, "/First");
            // Without both numbers the header cannot be read, and unpack_object_streams will pass
            // the stream over.
            if (n && first) s.object_stream = ObjectStreamHeader{*n, *first};
        } else if (shows_text(s.data)) {
            // Page text can be large, so only the position is kept and callers must go through
            // stream_data for the text. Object streams are tested first and so keep their data,
            // which unpack_object_streams reads directly.
            s.deferred = true;
            // Swapping with a temporary frees the memory at once; clear() could keep it allocated.
            std::string().swap(s.data);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// `bytes` must be the same text the scan ran over, since a deferred stream is found again by its
// stored positions. A filter that fails now gives an empty string.
std::string stream_data(std::string_view bytes, const PdfStream& stream) {
    if (!stream.deferred) return stream.data;
    const std::string_view data = bytes.substr(stream.data_start, stream.data_end - stream.data_start);
    return undo_filters(filter_chain(stream_dictionary(bytes, stream.keyword)), data, MAX_STREAM_INFLATE).value_or("");
}

std::string unpack_object_streams(std::span<const PdfStream> streams, std::vector<UnpackedSection>* sections) {
    std::string out;
    for (const PdfStream& s : streams) {
        if (!s.object_stream) continue;
        // Noted before anything is written, so each object stream gets its entry even when it adds
        // no text, and the entry ties a position in `out` to the stream's place in the file.
        if (sections) sections->push_back({out.size(), s.data_start});
        const std::string_view data = s.data;
        const std::size_t first = s.object_stream->first;
        if (first > data.size()) continue;
        // The header: pairs of object number and offset from `first`. A count
        // larger than the header holds is cut to what it holds.
        const std::size_t n = std::min<std::size_t>(s.object_stream->count, MAX_OBJECT_STREAM_ENTRIES);
        std::vector<std::pair<std::uint32_t, std::size_t>> entries;
        const std::string_view header = data.substr(0, first);
        std::size_t pos = 0;
        auto next_token = [&]() -> std::string_view {
            while (pos < header.size() && is_pdf_space(header[pos])) ++pos;
            const std::size_t start = pos;
            while (pos < header.size() && !is_pdf_space(header[pos])) ++pos;
            return header.substr(start, pos - start);
        };
        while (entries.size() < n) {
            auto num = parse_u32(next_token());
            auto off = parse_u32(next_token());
            // A broken or missing pair ends the header, but the pairs read before it are still
            // used.
            if (!num || !off) break;
            // Offsets are turned into positions in the data here. With `first` 20 and a header "5
            // 0 6 40", object 5 starts at 20 and object 6 at 60; object 5 ends at 60 and object 6
            // runs to the end of the data.
            entries.emplace_back(*num, first + static_cast<std::size_t>(*off));
        }
        // Offsets must rise: each body ends where the next begins, so no byte
        // of the stream is written out twice.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::size_t start = entries[i].second;
            const std::size_t end = i + 1 < entries.size() ? entries[i + 1].second : data.size();
            if (start >= end || end > data.size()) continue;
            // The leading line break matters: object_body accepts a header only at the start of a
            // line.
            out += fmt::format("\n{} 0 obj\n", entries[i].first);
            out += data.substr(start, end - start);
            out += "\nendobj\n";
        }
    }
    return out;
}

// Reads a reference such as "3 0 R" after the first place `key` stands and gives its object
// number, 3. The third token need only begin with 'R', so "R>>" and "R/Next" pass too.
std::optional<std::uint32_t> dict_ref(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(at + key.size(), 48);
    if (!is_valid_utf8(after)) return std::nullopt;
    auto tokens = split_pdf_space(after);
    if (tokens.size() < 3 || !tokens[2].starts_with('R')) return std::nullopt;
    return parse_u32(tokens[0]);
}

// `open` is the position of the opening parenthesis, and the result is the position after the one
// that closes it. Inner pairs are counted and kept: "(a(b)c)" appends "a(b)c" and gives `open` +
// 7. What `out` held before stays.
std::size_t append_literal_string(std::string_view bytes, std::size_t open, std::string& out) {
    std::size_t i = open + 1;
    int depth = 1;
    while (i < bytes.size()) {
        const char c = bytes[i++];
        if (c == '(') {
            ++depth;
            out.push_back(c);
        } else if (c == ')') {
            if (--depth == 0) return i;
            out.push_back(c);
        } else if (c == '\\') {
            if (i >= bytes.size()) {
                out.push_back('\\');
                break;
            }
            const char e = bytes[i++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case '\n': break;
                case '\r':
                    // A backslash before a line end joins the lines and writes nothing; "\r\n"
                    // counts as one line end, or its '\n' would land in the text.
                    if (i < bytes.size() && bytes[i] == '\n') ++i;
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        unsigned v = static_cast<unsigned>(e - '0');
                        // One digit is already read, so up to two more follow: "\101" is 65, the
                        // letter A. Three digits can exceed a byte, and the mask keeps the low
                        // eight bits, so "\777" (511) gives 255.
                        for (int k = 0; k < 2 && i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '7'; ++k) {
                            v = v * 8 + static_cast<unsigned>(bytes[i++] - '0');
                        }
                        out.push_back(static_cast<char>(v & 0xFF));
                    } else {
                        out.push_back(e);  // ( ) \ and any other byte stand for themselves
                    }
            }
        } else {
            out.push_back(c);
        }
    }
    // The string was not closed: what was read stays in `out`, and the caller goes on at the end
    // of the bytes.
    return bytes.size();
}

std::pair<std::string, std::size_t> parse_literal_string(std::string_view bytes, std::size_t open) {
    std::string out;
    const std::size_t next = append_literal_string(bytes, open, out);
    return {std::move(out), next};
}

std::pair<std::string, std::size_t> read_hex_digits(std::string_view bytes, std::size_t open) {
    std::string out;
    std::size_t i = open + 1;
    while (i < bytes.size() && bytes[i] != '>') {
        // White space and other stray characters between the digits are dropped, so "<48 65>"
        // gives "4865".
        if (is_hex_digit(bytes[i])) out.push_back(bytes[i]);
        ++i;
    }
    if (i < bytes.size()) ++i;
    return {std::move(out), i};
}

std::optional<std::string> hex_to_bytes(std::string_view hex) {
    if (hex.empty()) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2 + 1);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        // A missing last digit counts as 0, as the PDF format lays down: "414" gives the bytes
        // 0x41 and 0x40.
        const int lo = i + 1 < hex.size() ? hex_value(hex[i + 1]) : 0;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

namespace {

// Walks the big-endian 16-bit units and joins surrogate pairs. For a surrogate without its partner
// `on_bad` decides: true goes on after it, false gives up. A last odd byte is not read.
template <class OnBad>
bool decode_utf16be(std::string_view b, std::string& out, OnBad on_bad) {
    const std::size_t n = b.size() / 2;
    auto unit = [&](std::size_t k) {
        // Through unsigned char, because a plain char may be signed and a byte from 0x80 up would
        // then spill ones into the high half.
        return static_cast<char16_t>((static_cast<unsigned char>(b[2 * k]) << 8) | static_cast<unsigned char>(b[2 * k + 1]));
    };
    for (std::size_t k = 0; k < n; ++k) {
        const char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
            const char16_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Ten bits from each half, above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200
                // = 0x1F600. The low half is then skipped, as it has been used.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (!on_bad(out)) return false;
            continue;
        }
        append_utf8(out, u);
    }
    return true;
}

}  // namespace

std::string utf16be_lossy(std::string_view bytes) {
    std::string out;
    decode_utf16be(bytes, out, [](std::string& o) {
        append_utf8(o, REPLACEMENT_CHAR);
        return true;
    });
    return out;
}

std::optional<std::string> utf16be_strict(std::string_view bytes) {
    std::string out;
    if (!decode_utf16be(bytes, out, [](std::string&) { return false; })) return std::nullopt;
    return out;
}

std::optional<std::string> hex_to_text(std::string_view hex) {
    auto bytes = hex_to_bytes(hex);
    if (!bytes || bytes->empty()) return std::nullopt;
    // An odd number of bytes cannot be 16-bit units, so it is taken as UTF-8 instead. An even
    // number must be sound UTF-16, or there is no text.
    if (bytes->size() % 2 == 1) return to_valid_utf8(*bytes);
    return utf16be_strict(*bytes);
}

std::string decode_pdf_string(std::string_view bytes) {
    // Four bytes are the mark and at least one unit. The mark is cut off here, unlike in
    // hex_to_text, whose caller has to remove it.
    if (bytes.size() >= 4 && bytes.starts_with("\xFE\xFF")) return utf16be_lossy(bytes.substr(2));
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // The standard decode sniffs a byte-order mark and otherwise uses GB18030.
    static const Encoding* gb18030 = encoding_for_label("gb18030");
    return decode_bytes(*gb18030, bytes).text;
}

std::optional<std::string> info_string(std::string_view bytes, std::string_view key) {
    auto at = bytes.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size();
    // Only white space may stand between the key and its value, and fewer than 32 bytes of it.
    const std::size_t limit = std::min(bytes.size(), p + 32);
    while (p < limit && is_pdf_space(bytes[p])) ++p;
    if (p >= limit) return std::nullopt;
    std::string text;
    // Must come before the test for a single '<', or a dictionary would be read as a hex string.
    if (bytes.substr(p, 2) == "<<") return std::nullopt;
    if (bytes[p] == '<') {
        auto decoded = hex_to_text(read_hex_digits(bytes, p).first);
        if (!decoded) return std::nullopt;
        // hex_to_text leaves a byte-order mark in the text, where it has become the three UTF-8
        // bytes EF BB BF; it is taken off before trimming.
        std::string_view v = *decoded;
        while (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
        text = std::string(trim(v));
    } else if (bytes[p] == '(') {
        text = std::string(trim(decode_pdf_string(parse_literal_string(bytes, p).first)));
    } else {
        return std::nullopt;
    }
    // A value that is blank after trimming counts as no value.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string_view> object_body(std::string_view text, std::uint32_t number) {
    const std::string header = fmt::format("{} 0 obj", number);
    // A header after the last "endobj" has no body; checking that first keeps
    // a file full of unfinished headers to one pass.
    const auto last_end = text.rfind("endobj");
    if (last_end == std::string_view::npos) return std::nullopt;
    std::size_t end = text.size();
    while (end > 0) {
        // Searches backwards, so the last definition of the object wins. Starting at `end` - 1
        // makes each turn move towards the front, which ends the loop.
        auto at = text.rfind(header, end - 1);
        if (at == std::string_view::npos) return std::nullopt;
        end = at;
        // The header must stand at the start of a line or of the text; otherwise a search for
        // object 12 would stop at "112 0 obj".
        if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
        const std::size_t body = at + header.size();
        if (body > last_end) continue;
        const auto close = text.find("endobj", body);
        // An "endobj" is sure to be found, since `body` does not lie past the last one. The result
        // is a view, valid as long as `text` is.
        return text.substr(body, close - body);
    }
    return std::nullopt;
}

// The tokens are views into `text`, so it must outlive them. Runs of white space give no empty
// tokens.
std::vector<std::string_view> split_pdf_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_pdf_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_pdf_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<double> parse_number(std::string_view t) {
    // from_chars takes no leading plus, so one is removed, but not before another sign: "+-5"
    // keeps its plus and is refused.
    if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole token must be a number, and a finite one, as from_chars also reads "inf" and
    // "nan".
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view token) {
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // A number too large fails rather than wraps: 4294967295 is the last that passes. A minus sign
    // or trailing characters fail as well.
    if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
    return v;
}

}  // namespace kordo::core::pdf
