// The Linux store: generic-password items live in the Secret Service (gnome-keyring, KWallet and
// others) through libsecret, with one exception: Claude Code keeps its login ("Claude Code-
// credentials") in the file .credentials.json of its config folder on Linux, so that item is read
// and written there.
//
// Items use the widely shared schema "org.freedesktop.Secret.Generic" with the attributes
// "service" and "account", so an item another program stored under the same names is the same
// item. Without a keychain name they live in the default collection; with one, in the collection
// whose label is that name, which must already exist. Nothing here ever asks the user to unlock a
// collection: a locked one refuses the operation. Secrets travel to the service over libsecret's
// encrypted session and never reach an argument vector, a log or any file but Claude Code's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <libsecret/secret.h>

#include "core/dynlib.h"
#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/paths.h"
#include "core/platform/keychain.h"
#include "core/text.h"

namespace platform::keychain {

namespace {

constexpr std::string_view claude_service = "Claude Code-credentials";

// The largest credentials file read; anything bigger is not a login.
constexpr std::size_t max_file = 16 * 1024 * 1024;

// The functions of libsecret and GLib used here, loaded with libsecret on first use so that
// commands that never touch the keyring start without them.
#define KEYCHAIN_SYMBOLS(X)                                                                     \
  X(g_object_ref) X(g_object_unref) X(g_error_free) X(g_list_free_full) X(g_free) X(g_strdup)   \
  X(g_strndup) X(g_str_hash) X(g_str_equal) X(g_hash_table_new_full) X(g_hash_table_insert)     \
  X(g_hash_table_unref) X(g_dbus_error_get_remote_error) X(g_dbus_error_quark)                  \
  X(g_io_error_quark) X(secret_error_get_quark) X(secret_service_get_type)                      \
  X(secret_service_open_sync) X(secret_service_get_collections) X(secret_collection_get_label)  \
  X(secret_collection_for_alias_sync) X(secret_collection_create_sync)                          \
  X(secret_collection_get_locked) X(secret_collection_search_sync) X(secret_item_get_secret)    \
  X(secret_item_get_locked) X(secret_item_create_sync) X(secret_item_delete_sync)               \
  X(secret_value_new) X(secret_value_get) X(secret_value_unref)

struct Api {
#define KEYCHAIN_FIELD(name) decltype(&::name) name = nullptr;
  KEYCHAIN_SYMBOLS(KEYCHAIN_FIELD)
#undef KEYCHAIN_FIELD
};

// Set once, by `loaded`, before any object of the library exists; read-only afterwards.
const Api* lib = nullptr;

// Whether libsecret could be loaded with every function used here.
bool loaded() {
  static const bool ok = [] {
    auto library = dynlib::Library::open({"libsecret-1.so.0", "libsecret-1.so"});
    if (!library) return false;
    static Api api;
    bool all = true;
#define KEYCHAIN_BIND(name) all = library->bind(api.name, #name) && all;
    KEYCHAIN_SYMBOLS(KEYCHAIN_BIND)
#undef KEYCHAIN_BIND
    if (all) lib = &api;
    return all;
  }();
  return ok;
}

// Owners of the GLib objects used below.
struct ObjectUnref {
  void operator()(gpointer object) const { lib->g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { lib->g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectListFree {
  void operator()(GList* list) const { lib->g_list_free_full(list, lib->g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct TableUnref {
  void operator()(GHashTable* table) const { lib->g_hash_table_unref(table); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { lib->secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct StringFree {
  void operator()(gchar* text) const { lib->g_free(text); }
};
using String = std::unique_ptr<gchar, StringFree>;

const SecretSchema& schema() {
  static const SecretSchema generic = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return generic;
}

// D-Bus carries only UTF-8 text without NUL characters.
bool dbus_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::valid_utf8(text);
}

Table attributes(const Item& item) {
  Table table(
      lib->g_hash_table_new_full(lib->g_str_hash, lib->g_str_equal, lib->g_free, lib->g_free));
  lib->g_hash_table_insert(table.get(), lib->g_strdup("service"),
                           lib->g_strndup(item.service.data(), item.service.size()));
  lib->g_hash_table_insert(table.get(), lib->g_strdup("account"),
                           lib->g_strndup(item.account.data(), item.account.size()));
  return table;
}

bool remote_error_is(const GError* error, const char* name) {
  String remote(lib->g_dbus_error_get_remote_error(error));
  return remote && std::string_view(remote.get()) == name;
}

Failure classify(const GError* error) {
  if (error == nullptr) return Failure::failed;
  if ((error->domain == lib->secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) ||
      remote_error_is(error, "org.freedesktop.Secret.Error.IsLocked"))
    return Failure::locked;
  if (error->domain == lib->g_dbus_error_quark()) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return Failure::unavailable;
      default:
        break;
    }
  }
  if (error->domain == lib->g_io_error_quark()) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_FOUND:
        return Failure::unavailable;
      default:
        break;
    }
  }
  return Failure::failed;
}

// The service and the collection an item lives in. `collection` is null when the default
// collection does not exist (yet).
struct Place {
  Object<SecretService> service;
  Object<SecretCollection> collection;
};

// Connects to the Secret Service and finds the item's collection, refusing a locked one. With
// `create`, a missing default collection is created the standard way (the service may ask the
// user for its password).
Result<Place> open_place(const Item& item, bool create) {
  if (!loaded()) return std::unexpected(Failure::unavailable);
  if (!dbus_text(item.service) || !dbus_text(item.account)) return std::unexpected(Failure::failed);
  if (item.keychain && !dbus_text(*item.keychain)) return std::unexpected(Failure::unavailable);

  // A fresh connection to the service per operation: nothing stale survives a restart of the
  // keyring daemon, and dropping the proxy closes its session.
  GError* raw = nullptr;
  auto flags = static_cast<SecretServiceFlags>(
      SECRET_SERVICE_OPEN_SESSION | (item.keychain ? SECRET_SERVICE_LOAD_COLLECTIONS : 0));
  Place place;
  place.service.reset(
      lib->secret_service_open_sync(lib->secret_service_get_type(), nullptr, flags, nullptr, &raw));
  ErrorPtr error(raw);
  if (!place.service) return std::unexpected(Failure::unavailable);

  if (item.keychain) {
    ObjectList collections(lib->secret_service_get_collections(place.service.get()));
    for (GList* node = collections.get(); node != nullptr; node = node->next) {
      auto* collection = static_cast<SecretCollection*>(node->data);
      String label(lib->secret_collection_get_label(collection));
      if (label && std::string_view(label.get()) == *item.keychain) {
        place.collection.reset(static_cast<SecretCollection*>((lib->g_object_ref)(collection)));
        break;
      }
    }
    if (!place.collection) return std::unexpected(Failure::unavailable);
  } else {
    place.collection.reset(lib->secret_collection_for_alias_sync(
        place.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (error) return std::unexpected(classify(error.get()));
    if (!place.collection && create) {
      place.collection.reset(lib->secret_collection_create_sync(
          place.service.get(), "Default keyring", SECRET_COLLECTION_DEFAULT,
          SECRET_COLLECTION_CREATE_NONE, nullptr, &raw));
      error.reset(raw);
      if (!place.collection) return std::unexpected(Failure::unavailable);
    }
  }
  if (place.collection && lib->secret_collection_get_locked(place.collection.get()))
    return std::unexpected(Failure::locked);
  return place;
}

Result<ObjectList> search(const Place& place, const Item& item, SecretSearchFlags flags) {
  Table query = attributes(item);
  GError* raw = nullptr;
  ObjectList found(lib->secret_collection_search_sync(place.collection.get(), &schema(),
                                                      query.get(), flags, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(classify(error.get()));
  return found;
}

// Claude Code's login file: .credentials.json in CLAUDE_CONFIG_DIR, else in ~/.claude.
std::filesystem::path claude_credentials() {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  std::filesystem::path folder =
      dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : paths::home() / ".claude";
  return folder / ".credentials.json";
}

Result<std::optional<std::string>> read_claude() {
  fsutil::Fd file(::open(claude_credentials().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(Failure::failed);
  }
  auto bytes = fsutil::read_to_end(file.get(), max_file);
  if (!bytes || bytes->size() > max_file) return std::unexpected(Failure::failed);
  return std::move(*bytes);
}

Result<void> write_claude(std::string_view payload) {
  std::filesystem::path path = claude_credentials();
  std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    // Claude Code keeps its config folder private; one made here is too.
    if (!fsutil::make_private_dir(folder)) return std::unexpected(Failure::failed);
  }
  if (!fsutil::atomic_write(path, payload, 0600)) return std::unexpected(Failure::failed);
  return {};
}

Result<void> remove_claude() {
  if (::unlink(claude_credentials().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(Failure::failed);
  return {};
}

class LinuxStore final : public Store {
 public:
  Result<std::optional<std::string>> read(const Item& item) override {
    if (item.service == claude_service) return read_claude();
    auto place = open_place(item, false);
    if (!place) return std::unexpected(place.error());
    if (!place->collection) return std::nullopt;
    auto found = search(*place, item, SECRET_SEARCH_LOAD_SECRETS);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    auto* first = static_cast<SecretItem*>(found->get()->data);
    Value value(lib->secret_item_get_secret(first));
    if (!value)
      return std::unexpected(lib->secret_item_get_locked(first) ? Failure::locked
                                                                 : Failure::failed);
    gsize length = 0;
    const gchar* bytes = lib->secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  Result<void> write(const Item& item, std::string_view payload) override {
    if (item.service == claude_service) return write_claude(payload);
    auto place = open_place(item, true);
    if (!place) return std::unexpected(place.error());
    Table fields = attributes(item);
    Value value(
        lib->secret_value_new(payload.data(), static_cast<gssize>(payload.size()), "text/plain"));
    std::string label = std::string(item.service) + " (" + std::string(item.account) + ")";
    GError* raw = nullptr;
    Object<SecretItem> created(lib->secret_item_create_sync(
        place->collection.get(), &schema(), fields.get(), label.c_str(), value.get(),
        SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!created) return std::unexpected(classify(error.get()));
    return {};
  }

  Result<void> remove(const Item& item) override {
    if (item.service == claude_service) return remove_claude();
    auto place = open_place(item, false);
    if (!place) return std::unexpected(place.error());
    if (!place->collection) return {};
    auto found = search(*place, item, SECRET_SEARCH_ALL);
    if (!found) return std::unexpected(found.error());
    for (GList* node = found->get(); node != nullptr; node = node->next) {
      GError* raw = nullptr;
      bool deleted =
          lib->secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw);
      ErrorPtr error(raw);
      if (!deleted) return std::unexpected(classify(error.get()));
    }
    return {};
  }
};

}  // namespace

Store& system_store() {
  static LinuxStore store;
  return store;
}

}  // namespace platform::keychain
