#pragma once
// How a broker job's outcome becomes a command's answer: the job's own failure ("Task join error: {}"), the
// CoreError's text unchanged, or the broker's value.
#include <string>
#include <utility>

#include "core/state/broker.hpp"
#include "runtime/result.hpp"

namespace orvane::app::detail {

template <class T>
runtime::Result<T, std::string> broker_answer(runtime::Result<core::BrokerResult<T>, std::string> outcome) {
  if (!outcome) return runtime::unexpected(std::move(outcome).error());
  if (!*outcome) return runtime::unexpected(outcome->error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

}  // namespace orvane::app::detail
