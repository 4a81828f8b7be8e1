#include "epub-store/src/app_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "epub-core/src/base/json.hpp"

namespace kordo::store {

AppError new_app_error(std::string_view code, std::string_view message) {
    return AppError{std::string(code), std::string(message)};
}

AppError new_app_error_owned(std::string_view code, std::string&& message) {
    return AppError{std::string(code), std::move(message)};
}

AppError from_db_error(DbError e) { return new_app_error_owned("db", "数据库操作失败：" + e.message); }

std::string io_error_text(int errno_value) {
    char buf[256];
    const char* msg = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errno_value);
}

AppError from_io_error(int errno_value) { return new_app_error_owned("io", "文件操作失败：" + io_error_text(errno_value)); }

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io_error_text(ec.value());
    }
    return ec.message();
}

AppError from_io_error(std::error_code ec) { return from_io_error_text(io_error_text(ec)); }

AppError from_io_error_text(std::string_view text) {
    return new_app_error_owned("io", "文件操作失败：" + std::string(text));
}

std::string serialize_app_error(const AppError& e) {
    core::json::Writer w;
    w.begin_object().member("code", e.code).member("message", e.message).end_object();
    return w.take();
}

AppError poisoned_lock_error() { return new_app_error("internal", "数据库锁已中毒，请重启应用"); }

}  // namespace kordo::store
