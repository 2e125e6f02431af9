// The live multiplexer endpoints of the machines the front end works with: this computer's
// endpoint, the remote ones by machine id and the cached machine catalogue.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/catalogue.h"
#include "mulvo/guard.h"

namespace live {

class Endpoint {
 public:
  // For a session, loads the close-guard ledger named after it (after "<machine>-<session>" for
  // another machine); for an error text, stores it for the endpoint's operations to report and
  // has no ledger. Never fails.
  static std::shared_ptr<Endpoint> make(std::optional<std::filesystem::path> socket,
                                        std::expected<std::string, std::string> session,
                                        std::optional<std::string> machine);
  const std::expected<std::string, std::string>& session() const { return session_; }
  const std::optional<std::string>& machine() const { return machine_; }
  // The close-guard ledger and the lock its users take; none for an endpoint with a session error.
  std::mutex ledger_mutex;
  std::optional<mulvo::guard::Ledger> ledger;

 private:
  std::optional<std::filesystem::path> socket_;
  std::expected<std::string, std::string> session_;
  std::optional<std::string> machine_;
};

class Mulvo {
 public:
  explicit Mulvo(std::shared_ptr<Endpoint> local) : local_(std::move(local)) {}
  const std::shared_ptr<Endpoint>& local() const { return local_; }

  // Drops the cached machine catalogue and the process-wide machine-profile list.
  void invalidate_catalog();
  bool catalog_cached() const;
  // Removes a machine's endpoint; an unknown id does nothing.
  void forget(const std::string& id);

 private:
  std::shared_ptr<Endpoint> local_;
  std::mutex endpoints_mutex_;
  std::map<std::string, std::shared_ptr<Endpoint>> endpoints_;
  mutable std::mutex catalog_mutex_;
  std::optional<std::vector<machine::Machine>> catalog_;
};

}  // namespace live
