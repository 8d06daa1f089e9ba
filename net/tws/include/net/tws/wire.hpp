#pragma once
// The TWS socket protocol's framing: every message is a 4-byte big-endian length followed by that many bytes
// of NUL-terminated text fields. Numbers travel as decimal text; an "unset" number is an empty field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::net::tws {

// Every failure of this library is a text: the connect hints and the market-data retry look for substrings
// in it ("326", "already in use", "early eof", "fill whole buffer", "Connection refused", "connection reset").
struct TwsError {
  std::string text;
};

template <class T>
using TwsResult = runtime::Result<T, TwsError>;

// Larger frames are refused as a broken stream rather than buffered: TWS's largest answers are a few kB.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;

// The 4-byte length prefix followed by the payload.
std::string frame(std::string_view payload);

// Builds one outgoing message field by field. A text that the protocol cannot carry (a NUL would end the
// field early and shift every later field; invalid UTF-8 is garbled by the peer) makes finish() fail, so a
// refused message is never partly written.
class FieldWriter {
 public:
  // `what` names the message in the refusal ("placeOrder").
  explicit FieldWriter(std::string_view what);

  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  // Empty for an absent value, which the server reads as "unset".
  FieldWriter& integer(std::optional<std::int64_t> value);
  FieldWriter& number(double value);
  FieldWriter& number(std::optional<double> value);
  FieldWriter& boolean(bool value);

  // The payload (no length prefix), or the refusal naming the message and the field's position.
  TwsResult<std::string> finish() &&;

 private:
  std::string what_;
  std::string payload_;
  std::size_t count_ = 0;
  std::optional<std::string> refusal_;
};

// Reads the fields of one received payload in order. A missing field or an unreadable number makes ok() false
// and every later read answer its empty value, so a decoder reads straight through and checks once.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload);

  std::string_view text();
  // Empty text reads as 0, as the server sends unset counts.
  std::int64_t integer();
  // Empty text, and the protocol's "unset" markers (the largest int, the largest double), read as absent.
  std::optional<std::int64_t> optional_integer();
  double number();
  std::optional<double> optional_number();
  // Quantities ("100", "0.5", empty when unset); absent for the unset markers.
  std::optional<double> decimal();
  bool boolean();
  void skip(std::size_t count = 1);

  bool ok() const { return !error_; }
  bool at_end() const { return pos_ >= payload_.size(); }
  // What went wrong first, with the field's position.
  std::string error() const;

 private:
  bool take(std::string_view& out);
  void fail(std::string why);

  std::string_view payload_;
  std::size_t pos_ = 0;
  std::size_t index_ = 0;
  std::optional<std::string> error_;
};

}  // namespace orvane::net::tws
