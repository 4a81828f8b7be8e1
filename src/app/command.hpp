#pragma once
// What a command body sees: its arguments, read by key with the argument
// reader's exact error texts, and what it answers.
//
// Command families register their bodies with `register_command`; the
// dispatcher matches names against the registered table and runs synchronous
// bodies in the call and asynchronous ones as detached tasks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/app/ipc.hpp"

namespace kordo::app {

using store::AppError;
using store::AppResult;
using store::AppState;

// Reads one call's arguments. Every read answers the value or the complete
// argument error text: "invalid args `key` for command `name`: reason".
class Args {
public:
    Args(std::string command, const CallPayload& payload);

    const std::string& command() const { return command_; }

    core::Result<std::string> text(std::string_view key) const;
    core::Result<std::optional<std::string>> opt_text(std::string_view key) const;
    core::Result<bool> boolean(std::string_view key) const;
    core::Result<std::optional<bool>> opt_boolean(std::string_view key) const;
    core::Result<std::int64_t> i64(std::string_view key) const;
    core::Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
    core::Result<std::uint64_t> u64(std::string_view key) const;
    core::Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    core::Result<std::optional<std::uint16_t>> opt_port(std::string_view key) const;
    core::Result<std::vector<std::string>> text_list(std::string_view key) const;
    core::Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    // Any JSON value, null included.
    core::Result<core::json::Value> json(std::string_view key) const;
    // Any JSON value other than null.
    core::Result<std::optional<core::json::Value>> opt_json(std::string_view key) const;
    core::Result<std::optional<std::map<std::string, std::string>>> opt_text_map(std::string_view key) const;

    // A record read by its owner's reader (answering the reader's own reason text).
    template <class T>
    core::Result<T> record(std::string_view key,
                           const std::function<core::Result<T>(const core::json::Value&)>& reader) const {
        auto v = required(key);
        if (!v) return core::fail(v.error());
        auto r = reader(**v);
        if (!r) return core::fail(wrap(key, r.error()));
        return std::move(*r);
    }
    template <class T>
    core::Result<std::optional<T>> opt_record(
        std::string_view key, const std::function<core::Result<T>(const core::json::Value&)>& reader) const {
        auto v = optional(key);
        if (!v) return core::fail(v.error());
        if (!*v) return std::optional<T>{};
        auto r = reader(**v);
        if (!r) return core::fail(wrap(key, r.error()));
        return std::optional<T>(std::move(*r));
    }
    // A list of records, each read by the owner's reader.
    template <class T>
    core::Result<std::vector<T>> record_list(
        std::string_view key, const std::function<core::Result<T>(const core::json::Value&)>& reader) const {
        auto v = required(key);
        if (!v) return core::fail(v.error());
        if (!(*v)->is_array()) return core::fail(wrap(key, core::json::invalid_type(**v, "a sequence")));
        std::vector<T> out;
        for (const auto& item : (*v)->array) {
            auto r = reader(item);
            if (!r) return core::fail(wrap(key, r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }

    // "invalid args `key` for command `name`: reason"
    std::string wrap(std::string_view key, std::string_view reason) const;

private:
    // The value under `key`, or the bytes-payload / missing-key error.
    core::Result<const core::json::Value*> required(std::string_view key) const;
    // The value under `key` unless absent or null; the bytes-payload error.
    core::Result<const core::json::Value*> optional(std::string_view key) const;

    std::string command_;
    bool too_deep_ = false;  // the payload nests past the JSON bound; set while parsed_ is made
    std::shared_ptr<core::json::Value> parsed_;  // null for a bytes payload
};

// A body's answer: the result's JSON text, or a failure as a JSON value (an
// AppError object, or a string for argument errors).
struct Answer {
    bool ok = true;
    std::string json = "null";

    static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer null() { return {true, "null"}; }
    static Answer error(const AppError& e);
    static Answer arg_error(std::string_view text);

    // Writes the value with `write(Writer&, const T&)`.
    template <class T, class W>
    static Answer from(const AppResult<T>& r, W&& write) {
        if (!r) return error(r.error());
        core::json::Writer w;
        write(w, *r);
        return success(w.take());
    }
};

enum class Mode { Sync, Async };

using CommandBody = std::function<Answer(const Args& args, AppState& state)>;

struct CommandSpec {
    std::string name;
    Mode mode = Mode::Sync;
    CommandBody body;
};

// Adds a command to the table; a later registration of the same name replaces it.
void register_command(CommandSpec spec);

}  // namespace kordo::app

// In a command body: reads one argument into `var`, or answers the argument error.
#define KORDO_ARG(var, expr) \
    auto var = (expr);       \
    if (!var) return ::kordo::app::Answer::arg_error(var.error())
