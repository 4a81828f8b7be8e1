/*
 * Turns database, file and internal failures into the one error value that commands answer with,
 * and writes it as JSON. The file-error overloads all end in the same "io" code and lead-in, which
 * io_error_reason can take off again for a sentence with its own opening.
 */
#include "epub-store/src/app_error.hpp"

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/os_error.hpp"

namespace kordo::store {

AppError new_app_error(std::string_view code, std::string_view message) {
    return AppError{std::string(code), std::string(message)};
}

AppError new_app_error_owned(std::string_view code, std::string&& message) {
    return AppError{std::string(code), std::move(message)};
}

// The low byte of an SQLite code is its primary code, so extended codes of the same family match
// as well.
AppError from_db_error(DbError e) {
    // SQLite's "out of memory" said as every other failure for want of memory is.
    if ((e.code & 0xFF) == SQLITE_NOMEM) return new_app_error_owned("db", "数据库操作失败：内存不足");
    return new_app_error_owned("db", "数据库操作失败：" + e.message);
}

std::string io_error_text(int errno_value) { return core::os_error_text(errno_value); }

// The lead-in is spelled out here and must stay equal to IO_LEAD_IN, or io_error_reason will not
// strip it.
AppError from_io_error(int errno_value) { return new_app_error_owned("io", "文件操作失败：" + io_error_text(errno_value)); }

std::string io_error_text(const std::error_code& ec) {
    // Only these two categories carry system error numbers; another category's value would be
    // looked up as the wrong error.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io_error_text(ec.value());
    }
    return ec.message();
}

AppError from_io_error(std::error_code ec) { return from_io_error_text(io_error_text(ec)); }

namespace {
constexpr std::string_view IO_LEAD_IN = "文件操作失败：";
}  // namespace

AppError from_io_error_text(std::string_view text) {
    return new_app_error_owned("io", std::string(IO_LEAD_IN) + std::string(text));
}

// The result points into e.message, so it must not outlive the error passed in.
std::string_view io_error_reason(const AppError& e) {
    std::string_view why = e.message;
    if (e.code == "io" && why.starts_with(IO_LEAD_IN)) why.remove_prefix(IO_LEAD_IN.size());
    return why;
}

std::string serialize_app_error(const AppError& e) {
    core::json::Writer w;
    w.begin_object().member("code", e.code).member("message", e.message).end_object();
    return w.take();
}

AppError poisoned_lock_error() { return new_app_error("internal", "数据库锁已中毒，请重启应用"); }

}  // namespace kordo::store
