#include "quic.h"

#include "lib.h"

namespace server::quic {

std::expected<std::unique_ptr<Listener>, ServerError> Listener::open(boost::asio::any_io_executor,
                                                                     const std::string&,
                                                                     const std::filesystem::path&,
                                                                     const std::filesystem::path&) {
  return std::unexpected(ServerError::io("QUIC is not available in this build"));
}

}  // namespace server::quic
