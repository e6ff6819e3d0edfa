// Moving blocking work off the async workers.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velko::core::ipc {

// A blocking task that ended without a value: its description.
struct TaskFailure {
  std::string what;
};

template <typename T>
using Joined = std::variant<T, TaskFailure>;

// Runs `f` (returning a value, not void) as one task on the blocking pool
// `pool` and resumes the caller on its own executor with the value, or with
// the description of the exception that ended it. The task finishes even if
// the awaiting connection has gone away.
//
// `f` is taken by reference and must outlive the await: callers keep it in
// a named local. g++ 12 may destroy a temporary with a destructor that is
// part of a co_await expression twice, so none is made there.
template <typename F>
boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> run_blocking(const boost::asio::any_io_executor& pool, F& f) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "return a value from blocking work");
  F* fp = &f;
  try {
    // Wrapped so that a result without a default value can travel back.
    std::optional<T> value = co_await boost::asio::co_spawn(
        pool, [fp]() -> boost::asio::awaitable<std::optional<T>> { co_return (*fp)(); }, boost::asio::use_awaitable);
    co_return Joined<T>(std::in_place_index<0>, std::move(*value));
  } catch (const std::exception& e) {
    co_return Joined<T>(std::in_place_index<1>, TaskFailure{e.what()});
  } catch (...) {
    co_return Joined<T>(std::in_place_index<1>, TaskFailure{"task ended by an unknown exception"});
  }
}

}  // namespace velko::core::ipc
