#pragma once
// The lowest layer of the PDF text-layer reader: keyword searches over the raw
// bytes of a whole file, in file order. The cross-reference table and the
// trailer are never read; nothing is decrypted.
//
// Objects packed into compressed object streams are unpacked into a separate
// text that reads like ordinary file text ("N 0 obj ... endobj"), so that every
// object search can run over the file and then over that text, and a document
// gives the same answers whether it was written with object streams or not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kordo::core::pdf {

inline constexpr std::string_view NOT_A_PDF = "不是有效的 PDF 文件（缺少 %PDF- 文件头）";

// Tab, line feed, form feed, carriage return and space; NUL is not white space here.
bool is_pdf_space(char c);
// The white space bytes and ( / < > [ ].
bool is_pdf_delimiter(char c);

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle);
std::optional<std::size_t> rfind_bytes(std::string_view haystack, std::string_view needle);

// The key, optional white space, then the value ending at a delimiter or at the
// end: "/Type /Page" and "/Type/Page>>" match "/Page", "/Type /Pages" does not.
bool find_name_value(std::string_view text, std::string_view key, std::string_view value);
std::size_t count_name_value(std::string_view bytes, std::string_view key, std::string_view value);

// "%PDF-" at one of the offsets 0 to 63 of a file of at least 8 bytes.
bool has_pdf_header(std::string_view bytes);
bool has_encrypt_marker(std::string_view bytes);

struct PageSize {
    double width = 0;
    double height = 0;
};
// The largest /MediaBox by area; 0 × 0 when none can be read. `seed` is a box
// already kept from another text, which a later box must beat.
PageSize largest_media_box(std::string_view bytes, PageSize seed = {});

// A compressed object stream's header: how many objects and where the first begins.
struct ObjectStreamHeader {
    std::uint32_t count = 0;
    std::uint32_t first = 0;
};

struct PdfStream {
    std::optional<std::uint32_t> object_number;
    std::string data;  // through the filters its dictionary names
    std::optional<ObjectStreamHeader> object_stream;  // set for /Type /ObjStm
    // A content stream (text shown between BT and ET) keeps no data: only
    // where they lie, to be read again by stream_data when its turn comes, so
    // that one page's content at a time is held.
    bool deferred = false;
    std::size_t data_start = 0;
    std::size_t data_end = 0;
    std::size_t keyword = 0;  // where its "stream" keyword stands: its dictionary names its filters
};

// Whether stream data hold text operators: "BT", and "Tj" or "TJ".
bool shows_text(std::string_view data);

// The most a single stream may inflate to, and all streams of one file together.
inline constexpr std::size_t MAX_STREAM_INFLATE = 64u << 20;
inline constexpr std::size_t MAX_TOTAL_INFLATE = 256u << 20;

// Where one stream lies: its "stream" keyword, its data and where the search
// for the next one resumes (after its "endstream").
struct StreamSpan {
    std::size_t keyword = 0;
    std::size_t data_start = 0;
    std::size_t data_end = 0;
    std::size_t next = 0;
};

// The number of the object whose header ("N G obj") ends at `at`, the
// position of " obj"; none when the line before holds anything else.
std::optional<std::uint32_t> object_header_number(std::string_view text, std::size_t at);

// Where each numbered object of a file begins (after its "obj"; the last one
// of a number wins, as an update does), gathered in one pass on first need:
// the lengths of streams that name theirs by reference are read there.
class ObjectOffsets {
public:
    explicit ObjectOffsets(std::string_view bytes) : bytes_(bytes) {}
    // The unsigned number the object holds; none when it holds anything else.
    std::optional<std::uint64_t> number_in(std::uint32_t object);

private:
    std::string_view bytes_;
    bool built_ = false;
    std::vector<std::pair<std::uint32_t, std::size_t>> starts_;  // sorted by number
};

// The next stream at or after `from`: "stream" not glued to a letter before it
// and followed by a line end. Its data run for its /Length (a number, or a
// reference resolved through `offsets`) when "endstream" follows there after
// an optional line end; otherwise up to the next "endstream" less one line
// end. None when no more stream ends.
std::optional<StreamSpan> next_stream(std::string_view bytes, std::size_t from, ObjectOffsets* offsets = nullptr);

// The dictionary text of a stream: of the 1024 bytes before its keyword, those
// from the first "<<" after the object's header ("obj") when it stands there,
// else from their last "<<" when they hold one.
std::string_view stream_dictionary(std::string_view bytes, std::size_t keyword);

// A stream the scan could not read: its /FlateDecode data are damaged, or
// would inflate past the bounds.
struct UnreadStream {
    std::optional<std::uint32_t> object_number;
    bool too_large = false;
    std::size_t data_start = 0;
    std::size_t data_end = 0;
};

// Every stream of the file in file order, image data and font programs left
// out, /FlateDecode data inflated (a stream that does not inflate within the
// limits is left out, and listed in `unread` when given).
// `per_stream` and `total` are the inflate bounds (MAX_STREAM_INFLATE and
// MAX_TOTAL_INFLATE); every byte inflated counts against `total`, that of a
// refused stream too.
std::vector<PdfStream> scan_pdf_streams(std::string_view bytes, std::size_t per_stream = MAX_STREAM_INFLATE,
                                        std::size_t total = MAX_TOTAL_INFLATE,
                                        std::vector<UnreadStream>* unread = nullptr);

// A stream's data: its own, or for a deferred one, read again from the file.
std::string stream_data(std::string_view bytes, const PdfStream& stream);

inline constexpr std::size_t MAX_OBJECT_STREAM_ENTRIES = 1u << 20;

// Where the objects of one object stream begin in the unpacked text, and where
// that stream lies in the file: an object stands where its stream stands, so
// that an update's definitions replace those before them.
struct UnpackedSection {
    std::size_t at = 0;
    std::size_t file_position = 0;
};

// The objects held in the file's compressed object streams, written out as
// "\nN 0 obj\n<body>\nendobj\n" one after another in stream order.
std::string unpack_object_streams(std::span<const PdfStream> streams, std::vector<UnpackedSection>* sections = nullptr);

// The object number of "N G R" right after the first occurrence of the key.
std::optional<std::uint32_t> dict_ref(std::string_view text, std::string_view key);

// From the position of "(" (or "<"): the string's raw bytes (hex digits) and
// the position after its end; an unterminated string runs to the end of the data.
std::pair<std::string, std::size_t> parse_literal_string(std::string_view bytes, std::size_t open);
std::pair<std::string, std::size_t> read_hex_digits(std::string_view bytes, std::size_t open);
// The literal string at `open` decoded onto `out`; answers the position after its end.
std::size_t append_literal_string(std::string_view bytes, std::size_t open, std::string& out);

std::optional<std::string> hex_to_bytes(std::string_view hex);
// Even byte counts as strict UTF-16BE, odd ones as UTF-8 with replacement.
std::optional<std::string> hex_to_text(std::string_view hex);

// UTF-16BE with its mark, UTF-8, another byte-order mark, else GB18030. Never fails.
std::string decode_pdf_string(std::string_view bytes);

// UTF-16BE (an odd last byte ignored) with unpaired surrogates as U+FFFD.
std::string utf16be_lossy(std::string_view bytes);
// UTF-16BE; none on an unpaired surrogate.
std::optional<std::string> utf16be_strict(std::string_view bytes);

// The document information string under the key ("/Title", "/Author"), looked
// up at the first occurrence of the key only; none when empty.
std::optional<std::string> info_string(std::string_view bytes, std::string_view key);

// The body of the last "N 0 obj ... endobj" in the text whose header stands at
// the start of a line; none when there is none.
std::optional<std::string_view> object_body(std::string_view text, std::uint32_t number);

// The white-space separated tokens of a text.
std::vector<std::string_view> split_pdf_space(std::string_view text);
// A decimal number as PDF operands write it ("+" allowed); none unless finite.
std::optional<double> parse_number(std::string_view token);
// An unsigned 32-bit decimal number, optionally with a leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view token);

}  // namespace kordo::core::pdf
