// The running assistant streams: request id to cancel flag.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace commands::assistant {

class Streams {
 public:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
};

}  // namespace commands::assistant
