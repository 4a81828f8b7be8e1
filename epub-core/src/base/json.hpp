#pragma once
// JSON for records and free values.
//
// Writer: compact output, members in the order they are written (records write
// them in declaration order), non-ASCII written as is, 32-bit floats in their
// shortest form that reads back.
// Value: a parsed JSON value that keeps member order, duplicate members and the
// kind of each number (signed, unsigned or float), so that strict record readers
// can refuse duplicates and fractions. Free values are written with their
// members in ascending byte order of their names.
// Reading errors use the reader's usual texts: "missing field `x`",
// "duplicate field `x`", "invalid type: string \"x\", expected a boolean", ...

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core::json {

// ---------------------------------------------------------------- writing

void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Shortest text that reads back as the same 32-bit value; whole values keep
// ".0"; plain notation for magnitudes in [1e-6, 1e13), else "1e+20" / "1.5e-7";
// not finite gives "null".
std::string format_f32(float v);
// Shortest round-trip text of a 64-bit value in the usual JSON form
// (whole values keep ".0"); not finite gives "null".
std::string format_f64(double v);

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(bool b);
    Writer& value(std::int64_t n);
    Writer& value(std::uint64_t n);
    Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
    Writer& value(unsigned n) { return value(static_cast<std::uint64_t>(n)); }
    Writer& value(float f);
    Writer& value(double d);
    Writer& null();
    // A value that is already JSON text.
    Writer& raw(std::string_view json_text);

    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    // One entry per open container: true once it holds an element.
    std::vector<bool> has_element_;
    bool after_key_ = false;
};

// ---------------------------------------------------------------- values

enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Value {
    using Member = std::pair<std::string, Value>;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Kind::Int: negative integers
    std::uint64_t uint_value = 0;  // Kind::UInt: non-negative integers
    double float_value = 0;        // Kind::Float (written with a fraction or exponent, or out of integer range)
    std::string string;
    std::vector<Value> array;
    std::vector<Member> object;  // in document order, duplicates kept

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }

    // The last member of that name, or null.
    const Value* find(std::string_view name) const;

    static Value make_null() { return {}; }
    static Value make_bool(bool b);
    static Value make_string(std::string s);
    static Value make_int(std::int64_t n);
    static Value make_uint(std::uint64_t n);
    static Value make_float(double d);
    static Value make_array(std::vector<Value> items = {});
    static Value make_object(std::vector<Member> members = {});
};

// Arrays and objects nest at most this deep (128 levels are refused, as other
// readers of our JSON do): values are copied, written and freed recursively.
inline constexpr std::size_t MAX_DEPTH = 127;

// Parses one JSON text (white space around it allowed, nothing else). Nesting
// past MAX_DEPTH fails with depth_error().
Result<Value> parse(std::string_view text);
std::string depth_error();

// Whether no array or object of the text nests deeper than `max_depth` (a
// scan for other parsers of outside JSON; the text need not be valid).
bool depth_within(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// Writes a free value: compact, object members in ascending byte order of their
// names, the last of duplicate members winning.
void write_value(Writer& w, const Value& v);
std::string to_string(const Value& v);

// ---------------------------------------------------------------- reading errors

// How a value is named in reading errors: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);

// ---------------------------------------------------------------- typed reads

Result<std::string> read_string(const Value& v);  // "a string"
Result<bool> read_bool(const Value& v);           // "a boolean"
Result<std::int64_t> read_i64(const Value& v);    // "i64"
Result<std::uint64_t> read_u64(const Value& v, std::string_view expected = "u64");
Result<std::uint64_t> read_usize(const Value& v);                // "usize"
Result<std::uint16_t> read_u16(const Value& v);                   // "u16"
Result<std::uint32_t> read_u32(const Value& v);                   // "u32"
Result<std::int32_t> read_i32(const Value& v);                    // "i32"
Result<std::uint8_t> read_u8(const Value& v);                     // "u8"
Result<float> read_f32(const Value& v);                           // "f32"
float f64_to_f32(double d);
Result<double> read_f64(const Value& v);                          // "f64"
Result<std::vector<std::string>> read_string_list(const Value& v);  // "a sequence"
Result<std::vector<std::uint8_t>> read_bytes(const Value& v);       // "a sequence" of u8
// Optional forms: null gives none.
Result<std::optional<std::string>> read_opt_string(const Value& v);
Result<std::optional<bool>> read_opt_bool(const Value& v);

// Reads a value into an existing field of the matching type (the record
// readers' building block): text, optional text (null gives none), bool,
// signed 64-bit integer, unsigned 64-bit integer ("u64"), 32-bit float.
Result<void> read_into(std::string& out, const Value& v);
Result<void> read_into(std::optional<std::string>& out, const Value& v);
Result<void> read_into(bool& out, const Value& v);
Result<void> read_into(std::int64_t& out, const Value& v);
Result<void> read_into(std::uint64_t& out, const Value& v);
Result<void> read_into(float& out, const Value& v);

// ---------------------------------------------------------------- records

// One field of a record: its key, and another key accepted for the same field
// (an alias; both forms count as the same field for duplicates).
struct Field {
    std::string_view name;
    std::string_view alias = {};
    // The name used in "missing field" / "duplicate field" texts when it differs
    // from `name` (records whose errors name the snake_case form).
    std::string_view error_name = {};
};

struct RecordShape {
    bool from_array = false;
    std::size_t array_len = 0;
};

// Visits a record given as an object (members in order: known fields go to
// `on_field(index, value)`, a repeated field fails with "duplicate field",
// other members are skipped) or as an array (elements in field order; more
// elements than fields fail with "invalid length n, expected fewer elements in
// array" after the first fields were visited). Any other kind fails with
// invalid_type(v, expected). `seen`, when given, records which fields appeared.
Result<RecordShape> visit_record(const Value& v, std::span<const Field> fields, std::string_view expected,
                                 const std::function<Result<void>(std::size_t, const Value&)>& on_field,
                                 std::vector<bool>* seen = nullptr);

}  // namespace kordo::core::json
