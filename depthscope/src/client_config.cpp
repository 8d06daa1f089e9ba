/*
 * Substitutes loopback for an unset host; a set one, even empty, is returned as a view into the
 * config.
 */
#include "depthscope/client_config.hpp"

namespace depthscope {

std::string_view ClientConfig::ibkr_host_or_default() const {
  return ibkr_host ? std::string_view(*ibkr_host) : std::string_view("127.0.0.1");
}

}  // namespace depthscope
