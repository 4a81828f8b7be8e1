#pragma once
// The application state shared by every command: the data folders and the one
// database connection behind its mutex.

#include <filesystem>
#include <optional>

#include "epub-store/src/db.hpp"
#include "epub-store/src/poison_mutex.hpp"

namespace kordo::store {

struct AppState {
    std::filesystem::path root;
    std::filesystem::path db_path;
    std::filesystem::path books_dir;
    std::filesystem::path exports_dir;
    std::filesystem::path logs_dir;
    std::optional<std::filesystem::path> app_dir;
    PoisonMutex<Connection> conn;

    AppState(std::filesystem::path root_, std::filesystem::path db, std::filesystem::path books,
             std::filesystem::path exports, std::filesystem::path logs, std::optional<std::filesystem::path> app,
             Connection connection)
        : root(std::move(root_)),
          db_path(std::move(db)),
          books_dir(std::move(books)),
          exports_dir(std::move(exports)),
          logs_dir(std::move(logs)),
          app_dir(std::move(app)),
          conn(std::move(connection)) {}
};

}  // namespace kordo::store
