#include "assistant/stream.h"

#include <chrono>

#include "assistant/sse.h"
#include "http/client.h"

namespace assistant::stream {

namespace {

// A failure status's body is read this far for its message; a longer one counts as empty.
constexpr std::size_t ERROR_BODY_CAP = 65536;

}  // namespace

std::optional<std::string> run(Provider p, const jsonio::Json& body, const std::atomic<bool>& cancel,
                               const OnData& on_data) {
  const std::string name(display_name(p));
  auto key = assistant::key(p);
  if (!key) return key.error();
  if (!*key) return "No " + name + " key saved";
  if (!body.is_object()) return std::string("Assistant request must be a JSON object");
  auto base = origin(p);
  if (!base) return base.error();

  jsonio::Json sent = body;
  sent["stream"] = true;

  http::Request request;
  request.method = "POST";
  request.url = *base + std::string(chat_path(p));
  request.headers = auth_headers(p, **key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  request.body = jsonio::compact(jsonio::sorted_keys(sent));
  request.timeout = std::chrono::seconds(600);
  request.connect_timeout = std::chrono::seconds(10);
  request.head_timeout = std::chrono::seconds(90);
  request.max_body = sse::MAX_BODY;

  long status = 0;
  bool head = false;
  bool started = false;             // the first body chunk of an accepted reply was seen
  std::optional<std::string> ended;  // why the reading stopped early
  std::string error_body;
  sse::Splitter splitter;
  const sse::OnLine on_line = [&](std::optional<std::string_view> payload) {
    if (payload) on_data(*payload);
    return !cancel.load();
  };
  auto accepted = [&] { return status >= 200 && status <= 299; };

  request.on_head = [&](const http::Response& h) {
    head = true;
    status = h.status;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (!accepted()) {
      error_body.append(chunk);
      return error_body.size() <= ERROR_BODY_CAP;
    }
    if (!started) {
      started = true;
      if (cancel.load()) {
        ended = "cancelled";
        return false;
      }
    }
    auto end = splitter.feed(chunk, on_line);
    if (end == sse::End::more) return true;
    ended = std::string(sse::message(end));
    return false;
  };

  auto response = http::send(request);
  if (!head) return name + " is unreachable";
  if (!accepted()) {
    bool whole = response && !response->stopped;
    return check_status(p, status, whole ? std::string_view(error_body) : std::string_view(), **key);
  }
  if (ended) return ended;
  if (!response) return name + " stream broke off";
  if (!started && cancel.load()) return std::string("cancelled");
  auto end = splitter.finish(on_line);
  if (end != sse::End::more) return std::string(sse::message(end));
  return std::nullopt;
}

}  // namespace assistant::stream
