// Reading other applications' SQLite files without ever writing them: connections opened
// read-only (or immutable), statements without parameters, rows read by column type.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace insights::sqlite {

// One connection, closed with the value.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  ~Db();
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

// A column value as read.
struct Value {
  enum class Kind { Null, Integer, Float, Text, Blob } kind = Kind::Null;
  std::int64_t integer = 0;
  std::string bytes;  // text or blob
};
using Row = std::vector<Value>;

// Every row of a statement; none when it cannot be prepared. A step error ends the rows.
std::optional<std::vector<Row>> rows(const Db& db, std::string_view sql);

// "file:" + the path percent-encoded (everything but unreserved characters and "/"), so that
// "?", "#" or "%" in a file name cannot change what is opened, + `query`.
std::string uri(const std::filesystem::path& path, std::string_view query);

// Each open gives no connection unless the path is a regular file (checked without blocking).
// Opens the plain path read-only (no URI interpretation of the name).
Db open_readonly(const std::filesystem::path& path);
// Opens the file through `uri(path, "?mode=ro&immutable=1")`, read-only.
Db open_immutable(const std::filesystem::path& path);
// Opens a private copy read-write (so that SQLite replays a copied log into it).
Db open_readwrite(const std::filesystem::path& path);

}  // namespace insights::sqlite
