/*
 * Turns the raw payload of one call into typed arguments, and failures into the JSON text that an
 * Answer carries. The payload is parsed once, in the constructor; each typed getter then looks its
 * key up through required or optional and passes the value to a reader from the json library, by
 * way of read_required or read_optional. Lookup errors arrive already wrapped with key and
 * command, while reader errors are wrapped on the way out.
 */
#include "src/app/command.hpp"

#include <fmt/format.h>

#include "src/app/dispatcher.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// The payload parsed once per call; text that is not JSON reads as no object,
// so every required argument reports its missing key (or the nesting bound).
std::shared_ptr<json::Value> parse_payload(const CallPayload& payload, bool& too_deep) {
    if (payload.is_bytes) return nullptr;
    auto v = json::parse(payload.json);
    // Kept apart from other parse errors because the failed parse is replaced by an empty Value
    // below; without the flag, a payload nested too deeply would be reported as a missing key.
    too_deep = !v && v.error() == json::depth_error();
    return std::make_shared<json::Value>(v ? std::move(*v) : json::Value{});
}

template <class T, class Read>
core::Result<T> read_required(const Args& a, std::string_view key, const core::Result<const json::Value*>& v,
                              Read&& read) {
    // This error was worded by the lookup and is passed on as it is; wrapping it again would
    // repeat the "invalid args" prefix.
    if (!v) return core::fail(v.error());
    auto r = read(**v);
    if (!r) return core::fail(a.wrap(key, r.error()));
    return std::move(*r);
}

template <class T, class Read>
core::Result<std::optional<T>> read_optional(const Args& a, std::string_view key,
                                             const core::Result<const json::Value*>& v, Read&& read) {
    if (!v) return core::fail(v.error());
    // A null pointer inside a successful result means absent or null, which is an empty optional
    // and not an error.
    if (!*v) return std::optional<T>{};
    auto r = read(**v);
    if (!r) return core::fail(a.wrap(key, r.error()));
    return std::optional<T>(std::move(*r));
}

// One value that is not a string fails the whole map, so a caller never gets a partial one. Should
// a key come twice, the later value stays.
core::Result<std::map<std::string, std::string>> read_text_map(const json::Value& v) {
    if (!v.is_object()) return core::fail(json::invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.object) {
        auto s = json::read_string(item);
        if (!s) return core::fail(s.error());
        out[k] = std::move(*s);
    }
    return out;
}

}  // namespace

// Members are initialised in the order they are declared, so too_deep_ must stay declared before
// parsed_: parse_payload sets it by reference, and a later default initialiser would put it back
// to false.
Args::Args(std::string command, const CallPayload& payload)
    : command_(std::move(command)), parsed_(parse_payload(payload, too_deep_)) {}

std::string Args::wrap(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer leads into the tree held by parsed_, so it must not outlive that tree. A null value
// counts as present here and is left to the reader to judge. For command `open` without `id` the
// text is "invalid args `id` for command `open`: command open missing required key id".
core::Result<const json::Value*> Args::required(std::string_view key) const {
    if (too_deep_) return core::fail(wrap(key, json::depth_error()));
    if (!parsed_) {
        return core::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                command_, key)));
    }
    if (const json::Value* v = parsed_->find(key)) return v;
    return core::fail(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
}

core::Result<const json::Value*> Args::optional(std::string_view key) const {
    if (too_deep_) return core::fail(wrap(key, json::depth_error()));
    if (!parsed_) {
        return core::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                command_, key)));
    }
    const json::Value* v = parsed_->find(key);
    if (!v || v->is_null()) return static_cast<const json::Value*>(nullptr);
    return v;
}

core::Result<std::string> Args::text(std::string_view key) const {
    return read_required<std::string>(*this, key, required(key), json::read_string);
}
core::Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
    return read_optional<std::string>(*this, key, optional(key), json::read_string);
}
core::Result<bool> Args::boolean(std::string_view key) const {
    return read_required<bool>(*this, key, required(key), json::read_bool);
}
core::Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
    return read_optional<bool>(*this, key, optional(key), json::read_bool);
}
core::Result<std::int64_t> Args::i64(std::string_view key) const {
    return read_required<std::int64_t>(*this, key, required(key), json::read_i64);
}
core::Result<std::optional<std::int64_t>> Args::opt_i64(std::string_view key) const {
    return read_optional<std::int64_t>(*this, key, optional(key), json::read_i64);
}
core::Result<std::uint64_t> Args::u64(std::string_view key) const {
    return read_required<std::uint64_t>(*this, key, required(key), [](const json::Value& v) { return json::read_u64(v); });
}
core::Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
    return read_optional<std::uint64_t>(*this, key, optional(key),
                                        [](const json::Value& v) { return json::read_u64(v); });
}
// Nothing beyond read_u16 checks the number here; a missing or null port gives an empty optional.
core::Result<std::optional<std::uint16_t>> Args::opt_port(std::string_view key) const {
    return read_optional<std::uint16_t>(*this, key, optional(key), json::read_u16);
}
core::Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
    return read_required<std::vector<std::string>>(*this, key, required(key), json::read_string_list);
}
core::Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    return read_required<std::vector<std::uint8_t>>(*this, key, required(key), json::read_bytes);
}
core::Result<json::Value> Args::json(std::string_view key) const {
    auto v = required(key);
    if (!v) return core::fail(v.error());
    // Copies the value out of the parsed tree, so the result stays valid after this Args is gone.
    return **v;
}
core::Result<std::optional<json::Value>> Args::opt_json(std::string_view key) const {
    auto v = optional(key);
    if (!v) return core::fail(v.error());
    if (!*v) return std::optional<json::Value>{};
    return std::optional<json::Value>(**v);
}
core::Result<std::optional<std::map<std::string, std::string>>> Args::opt_text_map(std::string_view key) const {
    return read_optional<std::map<std::string, std::string>>(*this, key, optional(key), read_text_map);
}

// The serialised error goes in as JSON without quoting, whereas the plain text in arg_error must
// be quoted to become a JSON string.
Answer Answer::error(const AppError& e) { return {false, store::serialize_app_error(e)}; }

Answer Answer::arg_error(std::string_view text) { return {false, json::quote(text)}; }

}  // namespace kordo::app
