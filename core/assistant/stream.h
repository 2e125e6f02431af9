// One streamed chat request: the front end's request document posted to the provider's chat path
// with streaming switched on, and every server-sent-event data line of the reply handed on as it
// arrives. The payloads are not interpreted here.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/assistant/vendor.h"
#include "core/jsonio_fwd.h"

namespace assistant::stream {

// Receives each data line's payload, in line order, with the key masked as in check_status.
using OnData = std::function<void(std::string_view payload)>;

// Runs one request to its end on the calling thread and returns none on success, else the
// message the stream ends with: the key's texts, "No <Name> key saved", "Assistant request must
// be a JSON object", "<Name> is unreachable", `check_status`'s text, "<Name> stream broke off",
// "Assistant reply too large", "Assistant reply is unreadable" or "cancelled".
//
// The body, an object, is sent compact with the members of every object in ascending byte
// order and "stream" set to true. The exchange is bounded by 10 s to connect, 90 s to the reply
// head and 600 s in all; the body by 64 MiB. `cancel` is looked at only once the reply has been
// accepted: before the first line and after each line.
std::optional<std::string> run(Vendor provider, const jsonio::Json& body, const std::atomic<bool>& cancel,
                               const OnData& on_data);

// Receives how the stream ended: none on success, else the message `run` would return.
using OnDone = std::function<void(std::optional<std::string> error)>;

// The same request as `run`, without waiting for it: the key is read and the body checked on
// the calling thread, then the exchange goes to one of the HTTP client's transfer loops
// (`http::start`), where `on_data` and `on_done` are called and must return quickly. `on_done` is called exactly
// once, on the calling thread before this returns when the request never leaves (a key, body or
// address failure), else on the loop thread after the last `on_data`.
void start(Vendor provider, const jsonio::Json& body, std::shared_ptr<const std::atomic<bool>> cancel,
           OnData on_data, OnDone on_done);

}  // namespace assistant::stream
