#include "live/mulvo.h"

#include "machine/profiles.h"

namespace live {

std::shared_ptr<Endpoint> Endpoint::make(std::optional<std::filesystem::path> socket,
                                         std::expected<std::string, std::string> session,
                                         std::optional<std::string> machine) {
  auto e = std::make_shared<Endpoint>();
  e->socket_ = std::move(socket);
  e->session_ = std::move(session);
  e->machine_ = std::move(machine);
  if (e->session_) e->ledger = mulvo::guard::Ledger::load(e->machine_ ? *e->machine_ + "-" + *e->session_ : *e->session_);
  return e;
}

void Mulvo::invalidate_catalog() {
  {
    std::lock_guard lock(catalog_mutex_);
    catalog_.reset();
  }
  machine::profiles::forget_list();
}

bool Mulvo::catalog_cached() const {
  std::lock_guard lock(catalog_mutex_);
  return catalog_.has_value();
}

void Mulvo::forget(const std::string& id) {
  std::lock_guard lock(endpoints_mutex_);
  endpoints_.erase(id);
}

}  // namespace live
