/*
 * Carries out the assistant panel's commands by calling the core library and turning each result
 * into JSON text or an `app::Failure`. The handlers in `calls` unpack an argument struct and pass
 * its fields to the functions in `command`, which do the checking. A streamed chat outlives its
 * call: `stream` registers the request id with a cancel flag in `handle.streams`, and a detached
 * thread starts the exchange. Chunks then go out as events until `end_stream` removes the entry,
 * while `cancel` just sets the flag. The registry is read and changed only under its mutex.
 */
#include "desktop/commands/assistant.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/assistant/history.h"
#include "core/assistant/vendor.h"
#include "core/assistant/stream.h"
#include "core/assistant/web_url.h"
#include "core/codec.h"
#include "desktop/commands/assistant_streams.h"
#include "desktop/host/command_kit.h"
#include "desktop/live/resolve.h"
#include "core/jsonio.h"
#include "core/machine/attachments.h"
#include "core/paths.h"
#include "core/platform/launcher.h"
#include "core/text.h"

namespace commands::assistant::command {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, because `reveal_path` brings an extension to that form before
// looking it up: "Clip.MP4" is searched as "mp4". The array size is written out, so it has to
// change along with the list.
constexpr std::array<std::string_view, 15> IN_PLACE = {"mp4",  "mov", "m4v", "mkv", "mp3",  "wav",  "m4a", "aac",
                                                       "ogg",  "pdf", "htm", "webm", "flac", "opus", "html"};

// "null", or the failure with its kind.
template <class E>
app::Reply null_or(const std::expected<void, E>& r) {
  if (!r) return std::unexpected(app::Failure(r.error()));
  return std::string("null");
}

// Ends a stream: the registry entry removed, then "assistant-done" sent.
void end_stream(app::Handle& handle, const std::string& request_id, const std::optional<std::string>& error) {
  try {
    // The entry goes before the event is sent, so a window that answers "assistant-done" by using
    // the same id again is not told that it is still streaming. The lock ends with this block and
    // is not held while the event is emitted.
    std::lock_guard lock(handle.streams.mutex);
    handle.streams.running.erase(request_id);
  } catch (...) {
    // A registry that cannot be locked keeps the entry; the reply still goes out.
  }
  try {
    std::string done = "{\"request_id\":" + jsonio::string_literal(request_id);
    // Without an error the key is left out rather than sent as null: {"request_id":"a1"} means the
    // stream ended normally.
    if (error) done += ",\"error\":" + jsonio::string_literal(*error);
    handle.emitter.emit("assistant-done", done + "}", app::Target::all());
  } catch (...) {
  }
}

// Starts one stream: reads its key and checks its body here, then leaves the exchange to the
// HTTP client's transfer loops, which send every line as "assistant-chunk" and end the stream.
void start_stream(app::Handle& handle, ::assistant::Vendor provider, const jsonio::Json& body,
                  const std::string& request_id, const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Escaped once and shared, so copies of the chunk callback need not encode the id again for
  // every line.
  auto id_json = std::make_shared<const std::string>(jsonio::string_literal(request_id));
  try {
    ::assistant::stream::start(
        provider, body, cancel,
        [&handle, id_json](std::string_view payload) {
          // The payload is sent as a JSON string even when it is JSON itself, so the receiver has
          // to parse `data` a second time: the line {"a":1} arrives as "data":"{\"a\":1}".
          handle.emitter.emit("assistant-chunk",
                              "{\"request_id\":" + *id_json + ",\"data\":" + jsonio::string_literal(payload) + "}",
                              app::Target::all());
        },
        [&handle, request_id](std::optional<std::string> error) { end_stream(handle, request_id, error); });
  } catch (const std::exception& e) {
    // This runs on a bare thread, where an escaping exception would end the whole process. Ending
    // the stream here also frees the id and tells the windows why nothing more will come.
    end_stream(handle, request_id, std::string("Assistant stream failed: ") + e.what());
  } catch (...) {
    end_stream(handle, request_id, std::string("Assistant stream failed"));
  }
}

}  // namespace

app::Reply stream(app::Handle& handle, const std::string& provider, const jsonio::Json& body,
                  const std::string& request_id) {
  auto p = ::assistant::parse_vendor(provider);
  if (!p) return std::unexpected(p.error());
  // Checked before anything is registered, so a refused call leaves no entry behind. The size
  // counts bytes, not characters: 128 pass, 129 do not.
  if (request_id.empty() || request_id.size() > 128) return app::fail("Bad request id", "invalid_input");
  // Shared by the registry and the transfer, so the flag stays valid for whichever of them lets go
  // last.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  try {
    std::lock_guard lock(handle.streams.mutex);
    // Test and insertion happen under one lock, so two calls with the same id cannot both get
    // through. `emplace` leaves an existing entry as it is, and `cancel` therefore still reaches
    // the first stream's flag.
    if (!handle.streams.running.emplace(request_id, cancel).second)
      return app::fail("Request id already streaming", "busy");
  } catch (const std::system_error&) {
    return app::fail("Assistant busy", "busy");
  }
  try {
    // Reading the key may wait on the keyring, which the shell's thread must not do; the thread
    // ends once the exchange is handed to a transfer loop (or has failed before it), and the
    // objects it reaches live as long as the application, so nothing needs to wait for it.
    std::thread([&handle, provider = *p, body, request_id, cancel] {
      // Works on the closure's own copies of the body and id, since `stream` may have returned,
      // and its arguments may be gone, before the thread gets here.
      start_stream(handle, provider, body, request_id, cancel);
    }).detach();
  } catch (...) {
    // No thread exists to call `end_stream`, so the entry is taken out here; otherwise the id
    // would stay busy. The caller learns of this failure from the reply, and no "assistant-done"
    // is sent.
    std::lock_guard lock(handle.streams.mutex);
    handle.streams.running.erase(request_id);
    return app::fail("failed to spawn thread", "busy");
  }
  return std::string("null");
}

app::Reply cancel(app::Handle& handle, const std::string& request_id) {
  std::shared_ptr<std::atomic<bool>> flag;
  try {
    std::lock_guard lock(handle.streams.mutex);
    if (auto it = handle.streams.running.find(request_id); it != handle.streams.running.end()) flag = it->second;
  } catch (const std::system_error&) {
  }
  // Set outside the lock through the copied pointer, which keeps the flag alive even if the stream
  // ends in between. The entry stays until `end_stream` removes it, so the id cannot be reused
  // straight after a cancel. An unknown id leaves the pointer null.
  if (flag) flag->store(true);
  return std::string("null");
}

app::Reply keys() {
  auto list = ::assistant::keys();
  if (!list) return std::unexpected(list.error());
  return ::assistant::to_json(*list);
}

app::Reply key_set(const std::string& provider, const std::string& key) {
  // An unknown provider returns here, before the key store is asked to change anything.
  auto p = ::assistant::parse_vendor(provider);
  if (!p) return std::unexpected(p.error());
  return null_or(::assistant::set_key(*p, key));
}

app::Reply key_remove(const std::string& provider) {
  auto p = ::assistant::parse_vendor(provider);
  if (!p) return std::unexpected(p.error());
  return null_or(::assistant::remove_key(*p));
}

app::Reply models(const std::string& provider) {
  auto p = ::assistant::parse_vendor(provider);
  if (!p) return std::unexpected(p.error());
  auto list = ::assistant::models(*p);
  if (!list) return std::unexpected(list.error());
  return ::assistant::to_json(*list);
}

app::Reply history_get() {
  // Reading, writing and clearing all take the folder from `paths::data_dir()`, which keeps them
  // on the same history; a change of place must be made in all three.
  auto v = ::assistant::history::history_get(paths::data_dir());
  if (!v) return std::unexpected(v.error());
  return jsonio::compact(*v);
}

app::Reply history_set(const jsonio::Json& value) {
  return null_or(::assistant::history::history_set(paths::data_dir(), value));
}

app::Reply history_clear() { return null_or(::assistant::history::history_clear(paths::data_dir())); }

app::Reply reveal_path(const std::optional<std::string>& machine, const std::string& path, std::optional<bool> show) {
  // Tests presence, not content: even an empty string or "local" is refused, unlike in the changes
  // commands, where both mean this computer.
  if (machine) return app::fail("Only paths on this machine open", "refused");
  auto expanded = paths::expand_absolute(path);
  if (!expanded) return app::fail("Path must be absolute", "invalid_input");
  // The system would see the path end at a NUL byte and resolve the part before it instead.
  if (expanded->native().find('\0') != std::string::npos)
    return app::fail(std::make_error_code(std::errc::invalid_argument).message(), "invalid_input");
  std::error_code ec;
  // Resolving links first means the type and extension tests judge the real target, which is also
  // the path handed on. A link "notes.pdf" to "run.sh" is treated as "sh" and shown, not opened.
  auto canonical = fs::canonical(*expanded, ec);
  if (ec) return app::fail(ec.message(), command_kit::unresolved_kind(ec));
  // A failure here is not returned: it makes both tests below false, so the path is shown in the
  // file manager.
  auto st = fs::status(canonical, ec);
  auto ext = canonical.extension().native();
  // Drops the dot, so ".pdf" becomes "pdf". A folder named ".config" has no extension by the
  // library's rules and counts as plain, while "Tools.app" does not.
  if (!ext.empty()) ext.erase(0, 1);
  bool plain_folder = !ec && fs::is_directory(st) && ext.empty();
  std::string folded = ext;
  // The unsigned parameter matters: `std::tolower` is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool in_place = !show.value_or(false) && !ec && fs::is_regular_file(st) && !ext.empty() && text::valid_utf8(ext) &&
                  std::find(IN_PLACE.begin(), IN_PLACE.end(), folded) != IN_PLACE.end();
  if (plain_folder || in_place) return null_or(platform::launcher::open(canonical.native()));
  return null_or(platform::launcher::reveal(canonical.native()));
}

app::Reply open_url(const std::string& url) {
  if (!::assistant::web_url(url)) return app::fail("Only web links open", "refused");
  return null_or(platform::launcher::open(url));
}

app::Reply file_text(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& path) {
  auto where = live::resolve::transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto text = machine::attachments::read_text(*where, path);
  if (!text) return std::unexpected(text.error());
  return jsonio::string_literal(*text);
}

app::Reply image_read(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& path) {
  auto where = live::resolve::transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto image = machine::attachments::read_image(*where, path);
  if (!image) return std::unexpected(image.error());
  // For the type "image/png" and the two bytes "Hi" the result is "data:image/png;base64,SGk=".
  std::string url = "data:" + image->mime + ";base64,";
  url += codec::base64_encode(image->bytes);
  return jsonio::string_literal(url);
}

std::expected<std::filesystem::path, app::Failure> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return app::fail("unknown path", "not_found");
  // Goes up two levels, from the program to its folder and then to the prefix: /usr/bin/app gives
  // /usr/share/tamberly.
  auto installed = exe.parent_path().parent_path() / "share" / "tamberly";
  // With `ec` passed, a folder that is missing or cannot be examined gives false instead of
  // throwing, and the executable's own folder is used.
  if (exe.parent_path().filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
  return exe.parent_path();
}

app::Reply open_notices(const std::expected<std::filesystem::path, app::Failure>& resources) {
  if (!resources) return std::unexpected(resources.error());
  return null_or(platform::launcher::open_text((*resources / "THIRD-PARTY-NOTICES.txt").string()));
}

}  // namespace commands::assistant::command

// ---- this area's commands: argument structs and handlers ----

namespace commands::assistant::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Json;
using command_kit::Machine;
using command_kit::Provider;
using command_kit::on;

struct KeySet {
  std::string provider, key;
};
struct History {
  Json json;
};
struct RevealPath {
  Machine machine;
  std::string path;
  std::optional<bool> show;
};
struct Url {
  std::string url;
};
// Fields stand in the order of the table entry's parameters; the table spells the last one
// "requestId".
struct AssistantStream {
  std::string provider;
  Json body;
  std::string request_id;
};
struct RequestId {
  std::string request_id;
};
struct MachinePath {
  Machine machine;
  std::string path;
};

Reply assistant_keys(Ctx&) { return command::keys(); }
Reply assistant_key_set(Ctx&, const KeySet& a) { return command::key_set(a.provider, a.key); }
Reply assistant_key_remove(Ctx&, const Provider& a) { return command::key_remove(a.provider); }
Reply assistant_models(Ctx&, const Provider& a) { return command::models(a.provider); }
Reply assistant_history_get(Ctx&) { return command::history_get(); }
Reply assistant_history_set(Ctx&, const History& a) { return command::history_set(a.json); }
Reply assistant_history_clear(Ctx&) { return command::history_clear(); }
Reply reveal_path(Ctx&, const RevealPath& a) { return command::reveal_path(a.machine, a.path, a.show); }
Reply open_url(Ctx&, const Url& a) { return command::open_url(a.url); }
Reply assistant_stream(Ctx& c, const AssistantStream& a) {
  return command::stream(c.handle, a.provider, a.body, a.request_id);
}
Reply assistant_cancel(Ctx& c, const RequestId& a) { return command::cancel(c.handle, a.request_id); }
Reply file_text(Ctx& c, const MachinePath& a) { return command::file_text(c.handle.mulvo, a.machine, a.path); }
Reply image_read(Ctx& c, const MachinePath& a) { return command::image_read(c.handle.mulvo, a.machine, a.path); }
Reply open_notices(Ctx&) { return command::open_notices(command::resource_dir()); }
// Gives nullopt for an accepted link, else the same refusal as `command::open_url`. The text and
// kind are written in both places and have to be changed together.
std::optional<Reply> open_url_check(Ctx&, const Url& a) {
  if (::assistant::web_url(a.url)) return std::nullopt;
  return Reply(app::fail("Only web links open", "refused"));
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"assistant_history_get", assistant_history_get>(),
    on<"assistant_history_set", assistant_history_set>(),
    on<"assistant_history_clear", assistant_history_clear>(),
    on<"assistant_stream", assistant_stream>(),
    on<"assistant_cancel", assistant_cancel>(),
    on<"assistant_models", assistant_models>(),
    on<"assistant_keys", assistant_keys>(),
    on<"assistant_key_set", assistant_key_set>(),
    on<"assistant_key_remove", assistant_key_remove>(),
    on<"open_url", open_url, open_url_check>(),
    on<"open_notices", open_notices>(),
    on<"file_text", file_text>(),
    on<"image_read", image_read>(),
    on<"reveal_path", reveal_path>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::assistant::calls

// The span points at a constant array with static lifetime, so it never dangles. The name needs
// `calls::` because plain `handlers` here means this function.
std::span<const command_table::Handler> commands::assistant::Commands::handlers() { return calls::handlers; }
