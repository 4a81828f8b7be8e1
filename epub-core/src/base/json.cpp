/*
 * Turns C++ values into compact JSON text, and JSON text into a Value tree that is then read into
 * typed data or refused with a message. Going out, Writer calls append to one string while
 * before_value decides where commas go. Coming in, parse feeds a Builder that keeps the open
 * containers on a stack and returns the finished tree. The read functions and visit_record then
 * check the kind of a Value before touching its data. write_value joins the two halves by sending
 * a tree back through a Writer.
 */
#include "epub-core/src/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kordo::core::json {

// ---------------------------------------------------------------- writing

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 in the test
        // further down and be escaped. The cast lets UTF-8 bytes pass through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

namespace {

// Splits the shortest scientific form ("1.5e-07") into its digits ("15") and the
// decimal exponent of the first digit (-7).
template <class F>
void shortest_digits(F v, std::string& digits, int& exp10) {
    // Without a precision, to_chars writes the fewest digits that read back as the same F, so the
    // type matters: 0.1f gives just "1", while the same number widened to double would give 17
    // digits. The longest such text of a double has 24 characters, so the buffer cannot run out.
    // Callers pass a magnitude, because a minus sign would be lost among the skipped characters.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e)) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // stoi takes the sign and leading zeros as they come: "-07" gives -7 and "+20" gives 20.
    exp10 = std::stoi(std::string(s.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Plain decimal text of digits × 10^(exp10 - len + 1), with ".0" for whole values.
std::string plain_decimal(const std::string& digits, int exp10) {
    std::string out;
    int n = static_cast<int>(digits.size());
    if (exp10 < 0) {
        // Below 1, the gap between the point and the first digit is -exp10 - 1 zeros: "15" with
        // exp10 -2 needs one and gives "0.015".
        out = "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    } else if (exp10 + 1 >= n) {
        // All digits stand before the point, padded to exp10 + 1 places: "15" with exp10 3 gets
        // two zeros and gives "1500.0".
        out = digits;
        out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
        out += ".0";
    } else {
        // The point falls among the digits, after exp10 + 1 of them: "1234" with exp10 1 gives
        // "12.34".
        out = digits.substr(0, static_cast<std::size_t>(exp10 + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    }
    return out;
}

// Needs at least one digit. The point is written only when more digits follow, so "1" with exp10
// 20 gives "1e+20" or, without plus_sign, "1e20". A negative exponent gets its sign from
// to_string.
std::string exponent_form(const std::string& digits, int exp10, bool plus_sign) {
    std::string out(1, digits[0]);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    if (exp10 >= 0 && plus_sign) out += '+';
    out += std::to_string(exp10);
    return out;
}

}  // namespace

std::string format_f32(float v) {
    // JSON has no number for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    // Negative zero is not less than zero, so the sign test at the end would drop its minus;
    // signbit still sees it.
    if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(std::fabs(v), digits, exp10);
    // exp10 is the exponent of the first digit, so comparing it is enough to place the value:
    // 9.5e12 has 12 and stays plain, 1e13 has 13 and becomes "1e+13". The bounds and the plus sign
    // differ from format_f64, so the same number can look different from the two functions.
    std::string body = (exp10 >= -6 && exp10 < 13) ? plain_decimal(digits, exp10) : exponent_form(digits, exp10, true);
    return v < 0 ? "-" + body : body;
}

// Follows the steps of format_f32 with the digits of a double, and writes large exponents without
// a plus: 1e20 gives "1e20".
std::string format_f64(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(std::fabs(v), digits, exp10);
    // Plain notation for 1e-5 <= |v| < 1e16, as the usual JSON writers do.
    std::string body = (exp10 >= -5 && exp10 < 16) ? plain_decimal(digits, exp10) : exponent_form(digits, exp10, false);
    return v < 0 ? "-" + body : body;
}

// Runs ahead of keys and values alike. In an object with a and b, key a finds no element yet and
// only marks the container, its value uses up after_key_ and adds no comma, and key b then finds
// the mark and writes one. With no container open nothing is separated, so the caller must write
// just one top-level value.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_element_.empty()) {
        if (has_element_.back()) out_.push_back(',');
        has_element_.back() = true;
    }
}

Writer& Writer::begin_object() {
    // Must come before the push: it updates the entry of the parent, and the new container then
    // starts with its own false.
    before_value();
    out_.push_back('{');
    has_element_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    // Each end call needs a matching begin call, since popping an empty vector is undefined.
    // Neither end function checks which bracket was opened. No comma logic is needed, as the
    // container was counted in its parent when it began.
    has_element_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_element_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    has_element_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    // Set after before_value has run, so that the flag is used up by the value that follows and
    // not by this key.
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::value(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::value(float f) {
    before_value();
    out_ += format_f32(f);
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    out_ += format_f64(d);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    // The text is copied unchecked and counted as one element, so it has to be exactly one
    // complete JSON value for the commas around it to fit.
    out_ += json_text;
    return *this;
}

// ---------------------------------------------------------------- values

const Value* Value::find(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    // Going backwards meets the last duplicate first, the same one write_value keeps. The returned
    // pointer refers into the object vector and holds only while that vector is neither changed
    // nor destroyed.
    for (auto it = object.rbegin(); it != object.rend(); ++it) {
        if (it->first == name) return &it->second;
    }
    return nullptr;
}

Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}

Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.string = std::move(s);
    return v;
}

Value Value::make_int(std::int64_t n) {
    // Keeps Kind::Int for negative numbers alone. The integer readers depend on this: they take an
    // Int as below zero without looking at the number.
    if (n >= 0) return make_uint(static_cast<std::uint64_t>(n));
    Value v;
    v.kind = Kind::Int;
    v.int_value = n;
    return v;
}

Value Value::make_uint(std::uint64_t n) {
    Value v;
    v.kind = Kind::UInt;
    v.uint_value = n;
    return v;
}

Value Value::make_float(double d) {
    Value v;
    v.kind = Kind::Float;
    v.float_value = d;
    return v;
}

Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::Array;
    v.array = std::move(items);
    return v;
}

Value Value::make_object(std::vector<Member> members) {
    Value v;
    v.kind = Kind::Object;
    v.object = std::move(members);
    return v;
}

namespace {

// Builds a Value from the parser's events, keeping member order and duplicates.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::string error;

    // Scalar events wrap their value and pass it to put. Returning false from an event makes the
    // parser stop.
    bool null() override { return put(Value{}); }
    bool boolean(bool b) override { return put(Value::make_bool(b)); }
    bool number_integer(number_integer_t n) override { return put(Value::make_int(n)); }
    bool number_unsigned(number_unsigned_t n) override { return put(Value::make_uint(n)); }
    bool number_float(number_float_t d, const string_t&) override { return put(Value::make_float(d)); }
    // The parser gives its own string by mutable reference, so the text can be moved out instead
    // of copied.
    bool string(string_t& s) override { return put(Value::make_string(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        // The container stays on the stack while its members arrive and reaches its parent only in
        // close().
        stack_.push_back(Value::make_object());
        return true;
    }
    bool key(string_t& k) override {
        // A key waits here until its value is complete, and nested objects add theirs on top. In
        // {"a":{"b":1}} both a and b are waiting when 1 arrives; put takes b, and closing the
        // inner object takes a.
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        stack_.push_back(Value::make_array());
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = error.find("] "); p != std::string::npos && error.starts_with("[json.")) error = error.substr(p + 2);
        return false;
    }

private:
    // Values are copied, written and freed recursively: a deep one from
    // outside would overflow the stack.
    bool too_deep() {
        // stack_ holds the containers already open, so 127 are accepted and opening one more stops
        // the parse. The message is set here because a stop requested by an event does not go
        // through parse_error.
        if (stack_.size() < MAX_DEPTH) return false;
        error = depth_error();
        return true;
    }
    bool put(Value v) {
        // With nothing open, this is the top-level value, either a scalar or the outermost
        // container just closed.
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.kind == Kind::Object) {
            // The last key belongs to this value, since keys of nested objects were popped when
            // their own values were stored. The move comes before pop_back, which destroys the
            // string.
            top.object.emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        } else {
            top.array.push_back(std::move(v));
        }
        return true;
    }
    bool close() {
        // The finished container leaves the stack before put runs, so that put sees its parent on
        // top.
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
};

}  // namespace

std::string depth_error() { return fmt::format("JSON 嵌套超过 {} 层", MAX_DEPTH); }

bool depth_within(std::string_view text, std::size_t max_depth) {
    // Counts brackets only, without pairing their kinds. For [[1],{}] the depth runs 1, 2, 1, 2,
    // 1, 0, so a limit of 2 passes and a limit of 1 fails at the second bracket. A closing bracket
    // at depth 0 is ignored, which keeps the unsigned counter from wrapping.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped byte, so an escaped quote does not end the string and an
                // escaped backslash does not hide the quote after it. A backslash at the very end
                // just ends the loop.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Result<Value> parse(std::string_view text) {
    Builder b;
    // The last argument turns on strict mode, which makes anything but white space after the value
    // an error. Syntax errors arrive through Builder::parse_error and not as exceptions.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
    // The fixed text covers an event that returned false without setting error.
    if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
    // A member of a local object is not moved implicitly on return; without the move the whole
    // tree would be copied.
    return std::move(b.root);
}

// Recurses once per nesting level. MAX_DEPTH bounds this for trees that come from parse, but not
// for trees put together with the make functions.
void write_value(Writer& w, const Value& v) {
    switch (v.kind) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.value(v.boolean); break;
        case Kind::Int: w.value(v.int_value); break;
        case Kind::UInt: w.value(v.uint_value); break;
        case Kind::Float: w.value(v.float_value); break;
        case Kind::String: w.value(v.string); break;
        case Kind::Array:
            w.begin_array();
            for (const auto& item : v.array) write_value(w, item);
            w.end_array();
            break;
        case Kind::Object: {
            // The map gives the order, and assigning through its index lets a later duplicate
            // replace the earlier pointer: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}. Keys
            // and pointers borrow from v, so no values are copied.
            std::map<std::string_view, const Value*> sorted;
            for (const auto& [k, item] : v.object) sorted[k] = &item;
            w.begin_object();
            for (const auto& [k, item] : sorted) {
                w.key(k);
                write_value(w, *item);
            }
            w.end_object();
            break;
        }
    }
}

std::string to_string(const Value& v) {
    Writer w;
    write_value(w, v);
    return w.take();
}

// ---------------------------------------------------------------- reading errors

namespace {

// A text as a debug string: quoted, with the usual escapes.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

std::string join_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string expected_one_of(std::span<const std::string_view> names) {
    // The wording follows the count: two names are joined by "or", three or more become a
    // comma-separated list.
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    return "expected one of " + join_names(names);
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Int: return fmt::format("integer `{}`", v.int_value);
        case Kind::UInt: return fmt::format("integer `{}`", v.uint_value);
        // format_f64 keeps the ".0" of whole values, so 2.0 is still shown as a float and not as
        // 2.
        case Kind::Float: return fmt::format("floating point `{}`", format_f64(v.float_value));
        case Kind::String: return "string " + debug_quote(v.string);
        // Containers are named without their contents, so a message does not grow with the data.
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// For a value of the wrong kind. invalid_value is for an acceptable kind whose number does not
// fit: reading as u8, the string "5" gets this text and the integer 300 gets the other.
std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return fmt::format("unknown variant `{}`, {}", name, expected_one_of(variants));
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
    // Handled here because expected_one_of would speak of variants for an empty list.
    if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
    return fmt::format("unknown field `{}`, {}", name, expected_one_of(fields));
}

// ---------------------------------------------------------------- typed reads

Result<std::string> read_string(const Value& v) {
    if (v.kind != Kind::String) return fail(invalid_type(v, "a string"));
    return v.string;
}

Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::Bool) return fail(invalid_type(v, "a boolean"));
    return v.boolean;
}

Result<std::int64_t> read_i64(const Value& v) {
    if (v.kind == Kind::Int) return v.int_value;
    if (v.kind == Kind::UInt) {
        // Compared as unsigned before the cast, since 9223372036854775808 and above have no i64
        // form. An Int needs no such test, being stored as i64 already.
        if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(v.uint_value);
    }
    return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const Value& v, std::string_view expected) {
    if (v.kind == Kind::UInt) return v.uint_value;
    // An Int is negative, so it is the right kind with an impossible value: -1 gives "invalid
    // value", while 1.5 gives "invalid type".
    if (v.kind == Kind::Int) return fail(invalid_value(v, expected));
    return fail(invalid_type(v, expected));
}

Result<std::uint64_t> read_usize(const Value& v) { return read_u64(v, "usize"); }

namespace {
template <class T>
Result<T> read_bounded_unsigned(const Value& v, std::string_view name) {
    // Reads at full width first so the limit can be tested before narrowing; a bare cast to
    // uint8_t would turn 300 into 44. The type name is passed on so that both errors mention the
    // narrow type.
    auto n = read_u64(v, name);
    if (!n) return fail(n.error());
    if (*n > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
    return static_cast<T>(*n);
}
}  // namespace

Result<std::uint16_t> read_u16(const Value& v) { return read_bounded_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_bounded_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint8_t> read_u8(const Value& v) { return read_bounded_unsigned<std::uint8_t>(v, "u8"); }

Result<std::int32_t> read_i32(const Value& v) {
    if (v.kind != Kind::Int && v.kind != Kind::UInt) return fail(invalid_type(v, "i32"));
    // One bound per kind is enough: a UInt cannot be too small and a negative Int cannot be too
    // large. So -2147483648 is accepted and 2147483648 is refused.
    if (v.kind == Kind::UInt ? v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                             : v.int_value < std::numeric_limits<std::int32_t>::min()) {
        return fail(invalid_value(v, "i32"));
    }
    return v.kind == Kind::UInt ? static_cast<std::int32_t>(v.uint_value) : static_cast<std::int32_t>(v.int_value);
}

Result<double> read_f64(const Value& v) {
    switch (v.kind) {
        // Integers are accepted as floating point, so 3 reads as 3.0. Beyond 2^53 the nearest
        // double may differ from the integer.
        case Kind::Int: return static_cast<double>(v.int_value);
        case Kind::UInt: return static_cast<double>(v.uint_value);
        case Kind::Float: return v.float_value;
        default: return fail(invalid_type(v, "f64"));
    }
}

float f64_to_f32(double d) {
    // Nearest 32-bit value; beyond the 32-bit range the value becomes infinite
    // (a plain cast would be undefined there).
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between the largest float, 2^128 - 2^104, and 2^128, the next step if the exponent
    // range went on. A tie rounds to the even side, which is 2^128, so the comparison with this
    // bound includes equality.
    constexpr double overflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    if (std::isfinite(d) && std::fabs(d) > max) {
        if (std::fabs(d) >= overflow) return d > 0 ? std::numeric_limits<float>::infinity()
                                                   : -std::numeric_limits<float>::infinity();
        // Past the largest float but short of halfway, the nearest float is still the largest one;
        // 3.4028235e38 is such a value.
        return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }
    // Infinity and NaN skip the branch above and keep their meaning through the cast.
    return static_cast<float>(d);
}

Result<float> read_f32(const Value& v) {
    // Checked here so that the message says f32, and so that read_f64 cannot fail when its result
    // is dereferenced.
    if (!v.is_number()) return fail(invalid_type(v, "f32"));
    return f64_to_f32(*read_f64(v));
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
    if (v.kind != Kind::Array) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.array.size());
    for (const auto& item : v.array) {
        auto s = read_string(item);
        // The first bad item ends the read with its own message, which does not give its position;
        // items read so far are dropped.
        if (!s) return fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Result<std::vector<std::uint8_t>> read_bytes(const Value& v) {
    if (v.kind != Kind::Array) return fail(invalid_type(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.array.size());
    for (const auto& item : v.array) {
        // Items are checked as u8 one by one, so [1,256] fails on 256 with an "invalid value"
        // text.
        auto b = read_u8(item);
        if (!b) return fail(b.error());
        out.push_back(*b);
    }
    return out;
}

Result<std::optional<std::string>> read_opt_string(const Value& v) {
    // Null has to be caught first, because read_string would refuse it as a wrong type.
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<bool>> read_opt_bool(const Value& v) {
    if (v.is_null()) return std::optional<bool>{};
    auto b = read_bool(v);
    if (!b) return fail(b.error());
    return std::optional<bool>(*b);
}

namespace {
template <class T, class R>
Result<void> assign(T& out, R&& r) {
    // Returns before touching out, so a failed read leaves the field with its old value.
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
}
}  // namespace

Result<void> read_into(std::string& out, const Value& v) { return assign(out, read_string(v)); }
Result<void> read_into(std::optional<std::string>& out, const Value& v) { return assign(out, read_opt_string(v)); }
Result<void> read_into(bool& out, const Value& v) { return assign(out, read_bool(v)); }
Result<void> read_into(std::int64_t& out, const Value& v) { return assign(out, read_i64(v)); }
Result<void> read_into(std::uint64_t& out, const Value& v) { return assign(out, read_u64(v)); }
Result<void> read_into(float& out, const Value& v) { return assign(out, read_f32(v)); }

// ---------------------------------------------------------------- records

Result<RecordShape> visit_record(const Value& v, std::span<const Field> fields, std::string_view expected,
                                 const std::function<Result<void>(std::size_t, const Value&)>& on_field,
                                 std::vector<bool>* seen) {
    std::vector<bool> local;
    // Duplicates are tracked even when the caller does not ask for the marks.
    std::vector<bool>& mark = seen ? *seen : local;
    // Clears marks left by an earlier visit and sizes the vector to one entry per field, so the
    // caller need not prepare it.
    mark.assign(fields.size(), false);
    RecordShape shape;
    if (v.kind == Kind::Object) {
        for (const auto& [name, item] : v.object) {
            // An index equal to fields.size() stands for no match.
            std::size_t idx = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // An empty alias means the field has none; without that test, a member whose name
                // is empty would match such a field.
                if (fields[i].name == name || (!fields[i].alias.empty() && fields[i].alias == name)) {
                    idx = i;
                    break;
                }
            }
            if (idx == fields.size()) continue;
            // Name and alias share one mark: a field named a with alias b fails on the second
            // member of {"a":1,"b":2}. By then on_field has already run for the first, so a failed
            // visit may leave the caller's record partly filled.
            if (mark[idx]) {
                const Field& f = fields[idx];
                return fail(duplicate_field(f.error_name.empty() ? f.name : f.error_name));
            }
            mark[idx] = true;
            auto r = on_field(idx, item);
            if (!r) return fail(r.error());
        }
        return shape;
    }
    if (v.kind == Kind::Array) {
        shape.from_array = true;
        shape.array_len = v.array.size();
        // A shorter array is no error here; only the leading fields are visited, and array_len and
        // the marks tell the caller which ones were absent.
        std::size_t n = std::min(v.array.size(), fields.size());
        for (std::size_t i = 0; i < n; ++i) {
            mark[i] = true;
            auto r = on_field(i, v.array[i]);
            if (!r) return fail(r.error());
        }
        // Comes after the visits, so a bad element is reported ahead of a wrong length. Three
        // elements for two fields visit both, then fail with "invalid length 3".
        if (v.array.size() > fields.size()) {
            return fail(invalid_length(v.array.size(), "fewer elements in array"));
        }
        return shape;
    }
    return fail(invalid_type(v, expected));
}

}  // namespace kordo::core::json
