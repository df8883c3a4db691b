#pragma once
// What the server's own source files share, and nothing outside http/server.cpp and its parts
// includes: the wire library's names, the log target, the listener's socket and the text of an
// I/O error. It depends on nothing else of the server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

// Named here without the wire library's headers, which the files that use them include.
namespace boost::beast::http {}

namespace agent_core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kTarget = "agent_core::http";
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string io_error_text(const boost::system::error_code& ec);

struct ListenSocket {
  explicit ListenSocket(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

}  // namespace agent_core::http
