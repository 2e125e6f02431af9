#include "core/assistant/stream.h"

#include <chrono>
#include <future>
#include <memory>

#include "core/assistant/sse.h"
#include "core/http/client.h"
#include "core/jsonio.h"

namespace assistant::stream {

namespace {

// A failure status's body is read this far for its message; a longer one counts as empty.
constexpr std::size_t ERROR_BODY_CAP = 65536;

// One stream's reading state, kept by the callbacks of its exchange on the transfer loop.
struct Reading {
  Reading(Vendor p, std::string key, std::shared_ptr<const std::atomic<bool>> cancel, OnData on_data)
      : provider(p), key(std::move(key)), cancel(std::move(cancel)), on_data(std::move(on_data)) {
    // A provider may repeat the key in a line (an error event quoting it): it never reaches the
    // page.
    on_line = [this](std::optional<std::string_view> payload) {
      if (!payload) return !this->cancel->load();
      // Only a line that holds the key is copied to mask it.
      if (this->key.empty() || payload->find(this->key) == std::string_view::npos) this->on_data(*payload);
      else this->on_data(mask_key(*payload, this->key));
      return !this->cancel->load();
    };
  }
  Vendor provider;
  std::string key;
  std::shared_ptr<const std::atomic<bool>> cancel;
  OnData on_data;
  long status = 0;
  bool head = false;
  bool started = false;             // the first body chunk of an accepted reply was seen
  std::optional<std::string> ended;  // why the reading stopped early
  std::string error_body;
  sse::Splitter splitter;
  sse::OnLine on_line;

  bool accepted() const { return status >= 200 && status <= 299; }

  bool take(std::string_view chunk) {
    if (!accepted()) {
      error_body.append(chunk);
      return error_body.size() <= ERROR_BODY_CAP;
    }
    if (!started) {
      started = true;
      if (cancel->load()) {
        ended = "cancelled";
        return false;
      }
    }
    auto end = splitter.feed(chunk, on_line);
    if (end == sse::End::more) return true;
    ended = std::string(sse::message(end));
    return false;
  }

  // How the stream ends once the exchange is over.
  std::optional<std::string> end(const http::Result& response) {
    const std::string name(display_name(provider));
    if (!head) return name + " is unreachable";
    if (!accepted()) {
      bool whole = response && !response->stopped;
      return check_status(provider, status, whole ? std::string_view(error_body) : std::string_view(), key);
    }
    if (ended) return ended;
    if (!response) return name + " stream broke off";
    if (!started && cancel->load()) return std::string("cancelled");
    auto last = splitter.finish(on_line);
    if (last != sse::End::more) return std::string(sse::message(last));
    return std::nullopt;
  }
};

}  // namespace

void start(Vendor p, const jsonio::Json& body, std::shared_ptr<const std::atomic<bool>> cancel, OnData on_data,
           OnDone on_done) {
  const std::string name(display_name(p));
  auto key = assistant::key(p);
  if (!key) return on_done(key.error().message());
  if (!*key) return on_done("No " + name + " key saved");
  if (!body.is_object()) return on_done(std::string("Assistant request must be a JSON object"));
  auto base = origin(p);
  if (!base) return on_done(base.error().message());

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

  auto reading = std::make_shared<Reading>(p, std::move(**key), std::move(cancel), std::move(on_data));
  request.on_head = [reading](const http::Response& h) {
    reading->head = true;
    reading->status = h.status;
    return true;
  };
  request.on_body = [reading](std::string_view chunk) { return reading->take(chunk); };
  http::start(std::move(request), [reading, on_done = std::move(on_done)](http::Result response) {
    on_done(reading->end(response));
  });
}

std::optional<std::string> run(Vendor p, const jsonio::Json& body, const std::atomic<bool>& cancel,
                               const OnData& on_data) {
  // Owned by `done` as well, so that the loop thread's last touch of it cannot outlive it.
  auto ended = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = ended->get_future();
  // The flag outlives the stream: this call waits for its end.
  std::shared_ptr<const std::atomic<bool>> flag(std::shared_ptr<void>(), &cancel);
  start(p, body, std::move(flag), on_data, [ended](std::optional<std::string> error) { ended->set_value(std::move(error)); });
  return result.get();
}

}  // namespace assistant::stream
