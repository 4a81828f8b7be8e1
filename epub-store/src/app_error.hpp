#pragma once
// The one error value of the command interface: a code and a Chinese message.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "epub-store/src/db.hpp"

namespace kordo::store {

struct AppError {
    std::string code;
    std::string message;

    bool operator==(const AppError&) const = default;
};

template <class T>
using AppResult = std::expected<T, AppError>;

AppError new_app_error(std::string_view code, std::string_view message);
AppError new_app_error_owned(std::string_view code, std::string&& message);
inline std::unexpected<AppError> app_fail(std::string_view code, std::string_view message) {
    return std::unexpected(new_app_error(code, message));
}

// "db", "数据库操作失败：" + the database error's text.
AppError from_db_error(DbError e);
// "io", "文件操作失败：" + the system's message + " (os error N)".
AppError from_io_error(std::error_code ec);
AppError from_io_error(int errno_value);
// "io" for file errors that carry their own text.
AppError from_io_error_text(std::string_view text);
// An error's message without the "文件操作失败：" lead-in of an "io" error,
// for a sentence that brings its own ("读取失败：…").
std::string_view io_error_reason(const AppError& e);
// The system's message for an error number, followed by " (os error N)".
std::string io_error_text(int errno_value);
// The same for a file-system error code (other categories give their own message).
std::string io_error_text(const std::error_code& ec);

// {"code":…,"message":…}
std::string serialize_app_error(const AppError& e);

// The poisoned-lock answer.
AppError poisoned_lock_error();

// A database step's result as a command's: a failure becomes "db".
template <class T>
AppResult<T> to_app_result(DbResult<T>&& r) {
    if (!r) return std::unexpected(from_db_error(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

template <>
inline AppError db_error_as<AppError>(DbError e) { return from_db_error(std::move(e)); }

}  // namespace kordo::store
