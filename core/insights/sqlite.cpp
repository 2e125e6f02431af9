/*
 * Opens SQLite databases through one shared step and reads a statement's result into plain values.
 * Each public opener picks the name form and flags; the shared step checks the file, opens it and
 * hands the handle to an owning `Db`. An empty `Db` stands for a failed open, and `rows` turns it
 * into no result.
 */
#include "core/insights/sqlite.h"

#include <sqlite3.h>

#include "core/codec.h"
#include "core/fsutil/read.h"

namespace insights::sqlite {

Db& Db::operator=(Db&& o) noexcept {
  // Moving a connection onto itself must leave it alone, or it would be closed and then lost.
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

// SQLite opens the file with a blocking open of its own: the file is first opened here without
// blocking and must be a regular file, so that a FIFO in its place never hangs a report.
Db open(const std::filesystem::path& path, const std::string& name, int flags) {
  if (!fsutil::open_regular(path)) return Db();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and that one has to be closed
    // too.
    if (db) sqlite3_close_v2(db);
    return Db();
  }
  return Db(db);
}

}  // namespace

std::optional<std::vector<Row>> rows(const Db& db, std::string_view sql) {
  if (!db) return std::nullopt;
  Stmt st;
  // An empty or comment-only text prepares without error but leaves no statement, so it also gives
  // none.
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK ||
      st.s == nullptr)
    return std::nullopt;
  std::vector<Row> out;
  const int n = sqlite3_column_count(st.s);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    Row row(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Value& v = row[static_cast<std::size_t>(i)];
      switch (sqlite3_column_type(st.s, i)) {
        case SQLITE_INTEGER:
          v.kind = Value::Kind::Integer;
          v.integer = sqlite3_column_int64(st.s, i);
          break;
        case SQLITE_FLOAT:
          // Only the kind of a float is kept; `integer` and `bytes` stay at their defaults.
          v.kind = Value::Kind::Float;
          break;
        case SQLITE_TEXT: {
          v.kind = Value::Kind::Text;
          const auto* p = sqlite3_column_text(st.s, i);
          // The length is asked for after the text, so that it counts the bytes of the UTF-8 form.
          v.bytes.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st.s, i)));
          break;
        }
        case SQLITE_BLOB: {
          v.kind = Value::Kind::Blob;
          const void* p = sqlite3_column_blob(st.s, i);
          int len = sqlite3_column_bytes(st.s, i);
          if (p && len > 0) v.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(len));
          break;
        }
        default:
          break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string uri(const std::filesystem::path& path, std::string_view query) {
  std::string out = "file:" + codec::uri_path(path.native());
  out += query;
  return out;
}

Db open_readonly(const std::filesystem::path& path) {
  return open(path, path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Db open_immutable(const std::filesystem::path& path) {
  return open(path, uri(path, "?mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Db open_readwrite(const std::filesystem::path& path) {
  // Without the create flag, a missing database is not made.
  return open(path, path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

}  // namespace insights::sqlite
