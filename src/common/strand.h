#pragma once
// The strand work runs on: the executor itself when it already is a strand, so that
// everything created on it shares one, else a new strand on it.
#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm {

using Strand = asio::strand<asio::any_io_executor>;

inline Strand strand_on(const asio::any_io_executor& executor) {
  // target() casts without looking at the type: the type is checked first.
  if (executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
  return asio::make_strand(executor);
}

// Runs op on target and waits for it: in place when the caller already runs there (a
// spawn would cost two trips through the executor's queue, behind all work waiting in
// it), else spawned there.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor target, asio::awaitable<T> op) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == target) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(target, std::move(op), asio::use_awaitable);
}

}  // namespace bm
