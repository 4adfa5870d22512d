#pragma once
// The strand work runs on: the executor itself when it already is a strand, so that
// everything created on it shares one, else a new strand on it.
#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace bm {

using Strand = asio::strand<asio::any_io_executor>;

inline Strand strand_on(const asio::any_io_executor& executor) {
  // target() casts without looking at the type: the type is checked first.
  if (executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
  return asio::make_strand(executor);
}

}  // namespace bm
