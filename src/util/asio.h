#pragma once
// The project's completion token: coroutines that get (error_code, results...) back as a
// tuple, so expected I/O outcomes are handled where they happen instead of thrown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillaby {
namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace quillaby
