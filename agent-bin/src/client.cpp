#include "client.hpp"

namespace korven_core {

AgentClient AgentClient::create(std::string_view listen_address) {
  std::string url;
  if (!listen_address.starts_with("http://") && !listen_address.starts_with("https://"))
    url = "http://";
  url.append(listen_address);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return AgentClient(std::move(url));
}

}  // namespace korven_core
