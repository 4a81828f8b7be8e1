/*
 * Reads and writes the stored settings and registers the two commands that expose them. A value is
 * written as serialized JSON text and parsed again when it is read, so the two directions must
 * keep to the same format. Both functions work on the database under the state's connection lock
 * and turn its errors into application errors.
 */
#include "src/app/settings.hpp"

#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/settings.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace json = core::json;

json::Value stored_setting_value(std::string_view text) {
    // Text that does not read (nesting past the bound included) is a string.
    if (auto v = json::parse(text)) return std::move(*v);
    // The text 12 comes back as a number, while the bare word dark, which is not JSON, comes back
    // as the string "dark".
    return json::Value::make_string(std::string(text));
}

store::AppResult<json::Value> get_settings(store::AppState& state) {
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    auto rows = store::read_all_settings(**conn);
    if (!rows) return std::unexpected(store::from_db_error(std::move(rows.error())));
    // The rows are in hand by now, so parsing them does not hold up others waiting for the
    // connection.
    conn->unlock();
    // The writer orders the members by key and lets a repeated key's last value win.
    json::Value out = json::Value::make_object();
    for (auto& [k, v] : *rows) out.object.emplace_back(std::move(k), stored_setting_value(v));
    return out;
}

store::AppResult<void> set_setting(store::AppState& state, std::string_view key, const json::Value& value) {
    // Trimming serves this test only: a key with spaces around it passes and is handed on with
    // them.
    if (core::trim(key).empty()) return store::app_fail("validation", "设置项名称不能为空");
    // Serialized before the lock is taken, to keep the locked part short.
    const std::string text = json::to_string(value);
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    if (auto r = store::write_setting(**conn, key, text); !r) {
        return std::unexpected(store::from_db_error(std::move(r.error())));
    }
    return {};
}

namespace {

const bool registered = [] {
    register_command({"get_settings", Mode::Sync, [](const Args&, AppState& state) {
                          auto r = get_settings(state);
                          if (!r) return Answer::error(r.error());
                          return Answer::success(json::to_string(*r));
                      }});
    register_command({"set_setting", Mode::Sync, [](const Args& args, AppState& state) {
                          auto key = args.text("key");
                          if (!key) return Answer::arg_error(key.error());
                          auto value = args.json("value");
                          if (!value) return Answer::arg_error(value.error());
                          auto r = set_setting(state, *key, *value);
                          if (!r) return Answer::error(r.error());
                          return Answer::null();
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
