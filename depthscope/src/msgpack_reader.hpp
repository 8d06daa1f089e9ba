#pragma once
// A strict MessagePack reader for the market-data frames: one value header at a time, straight off the
// frame's bytes. Only the frame decoder includes it; internal linkage keeps every step of it inlined there as
// if it were written in that file.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace orvane::depthscope::msgpack_read {
namespace {

enum class Tok : std::uint8_t { Nil, Bool, UInt, NegInt, Float32, Float64, Str, Bin, Ext, Array, Map };

struct Token {
  Tok kind;
  std::uint32_t size;  // bytes of str/bin/ext, elements of an array, pairs of a map
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* p;
  };
};

// A token just written field by field is copied the same way: read back as one 16-byte block, it
// stalls on the stores that are still in flight.
inline void copy_token(Token& to, const Token& from) {
  to.kind = from.kind;
  to.size = from.size;
  std::memcpy(&to.u, &from.u, sizeof to.u);
}

inline std::string_view bytes_of(const Token& t) {
  return {t.p, t.size};
}

// A strict MessagePack reader over one frame, one value header at a time. It accepts and refuses exactly
// what msgpack's own parser does (the fuzz target holds the two side by side), but it lets the decoder
// read a frame's fields where they lie: no visitor callbacks, no parse stack, no copy of the tokens.
// A container comes back as its header; its elements follow, or skip() steps over them.
class Reader {
 public:
  enum class Fault : std::uint8_t { None, Truncated, Malformed, ExtSizeOverflow };

  explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Fault fault() const { return fault_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  // False once the bytes end early or hold a byte no format starts with; fault() says which.
  [[gnu::always_inline]] bool read(Token& t) {
    if (p_ == end_) return stop(Fault::Truncated);
    const std::uint8_t lead = *p_++;
    t.size = 0;
    if (lead <= 0x7f) return scalar(t, Tok::UInt, lead);
    if (lead >= 0xe0) {
      t.kind = Tok::NegInt;
      t.i = static_cast<std::int8_t>(lead);
      return true;
    }
    if (lead <= 0x8f) return container(t, Tok::Map, lead & 0x0fU);
    if (lead <= 0x9f) return container(t, Tok::Array, lead & 0x0fU);
    if (lead <= 0xbf) return body(t, Tok::Str, lead & 0x1fU);
    switch (lead) {
      case 0xc0:
        return scalar(t, Tok::Nil, 0);
      case 0xc2:
        return scalar(t, Tok::Bool, 0);
      case 0xc3:
        return scalar(t, Tok::Bool, 1);
      case 0xc4:
        return sized<1>(t, Tok::Bin);
      case 0xc5:
        return sized<2>(t, Tok::Bin);
      case 0xc6:
        return sized<4>(t, Tok::Bin);
      case 0xc7:
        return ext<1>(t);
      case 0xc8:
        return ext<2>(t);
      case 0xc9:
        return ext<4>(t);
      case 0xca: {
        if (left() < 4) return stop(Fault::Truncated);
        t.kind = Tok::Float32;
        t.d = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian<4>())));
        return true;
      }
      case 0xcb: {
        if (left() < 8) return stop(Fault::Truncated);
        t.kind = Tok::Float64;
        t.d = std::bit_cast<double>(big_endian<8>());
        return true;
      }
      case 0xcc:
        return unsigned_int<1>(t);
      case 0xcd:
        return unsigned_int<2>(t);
      case 0xce:
        return unsigned_int<4>(t);
      case 0xcf:
        return unsigned_int<8>(t);
      case 0xd0:
        return signed_int<std::int8_t>(t);
      case 0xd1:
        return signed_int<std::int16_t>(t);
      case 0xd2:
        return signed_int<std::int32_t>(t);
      case 0xd3:
        return signed_int<std::int64_t>(t);
      case 0xd4:
        return body(t, Tok::Ext, 2);  // type byte and data
      case 0xd5:
        return body(t, Tok::Ext, 3);
      case 0xd6:
        return body(t, Tok::Ext, 5);
      case 0xd7:
        return body(t, Tok::Ext, 9);
      case 0xd8:
        return body(t, Tok::Ext, 17);
      case 0xd9:
        return sized<1>(t, Tok::Str);
      case 0xda:
        return sized<2>(t, Tok::Str);
      case 0xdb:
        return sized<4>(t, Tok::Str);
      case 0xdc:
        return sized_container<2>(t, Tok::Array);
      case 0xdd:
        return sized_container<4>(t, Tok::Array);
      case 0xde:
        return sized_container<2>(t, Tok::Map);
      case 0xdf:
        return sized_container<4>(t, Tok::Map);
      default:  // 0xc1, which no format uses
        return stop(Fault::Malformed);
    }
  }

  // Steps over the elements of a container whose header `t` was just read (nothing for a scalar),
  // checking them as strictly as read() does; no recursion, however deep they nest.
  [[gnu::always_inline]] bool skip(const Token& t) {
    return (t.kind != Tok::Array && t.kind != Tok::Map) || skip_elements(t);
  }

 private:
  bool skip_elements(const Token& t) {
    std::uint64_t pending = elements(t);
    Token inner;
    while (pending != 0) {
      if (!read(inner)) return false;
      pending += elements(inner) - 1;
    }
    return true;
  }

  static std::uint64_t elements(const Token& t) {
    if (t.kind == Tok::Array) return t.size;
    if (t.kind == Tok::Map) return 2 * static_cast<std::uint64_t>(t.size);
    return 0;
  }
  bool stop(Fault f) {
    fault_ = f;
    return false;
  }
  template <std::size_t N>
  std::uint64_t big_endian() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v = v << 8 | p_[i];
    p_ += N;
    return v;
  }
  static bool scalar(Token& t, Tok kind, std::uint64_t u) {
    t.kind = kind;
    t.u = u;
    return true;
  }
  static bool container(Token& t, Tok kind, std::uint32_t n) {
    t.kind = kind;
    t.size = n;
    return true;
  }
  bool body(Token& t, Tok kind, std::uint32_t n) {
    if (left() < n) return stop(Fault::Truncated);
    t.kind = kind;
    t.size = n;
    t.p = reinterpret_cast<const char*>(p_);
    p_ += n;
    return true;
  }
  template <std::size_t N>
  bool sized(Token& t, Tok kind) {
    if (left() < N) return stop(Fault::Truncated);
    return body(t, kind, static_cast<std::uint32_t>(big_endian<N>()));
  }
  template <std::size_t N>
  bool ext(Token& t) {
    if (left() < N) return stop(Fault::Truncated);
    const auto n = static_cast<std::uint32_t>(big_endian<N>());
    // msgpack's parser refuses this size by throwing: its length with the type byte does not fit.
    if (n == 0xffffffffU) return stop(Fault::ExtSizeOverflow);
    return body(t, Tok::Ext, n + 1);
  }
  template <std::size_t N>
  bool sized_container(Token& t, Tok kind) {
    if (left() < N) return stop(Fault::Truncated);
    return container(t, kind, static_cast<std::uint32_t>(big_endian<N>()));
  }
  template <std::size_t N>
  bool unsigned_int(Token& t) {
    if (left() < N) return stop(Fault::Truncated);
    return scalar(t, Tok::UInt, big_endian<N>());
  }
  // msgpack reports every signed encoding as negative, whatever the sign of the value: a
  // non-negative one is read as unsigned, as the positive encodings are.
  template <class I>
  bool signed_int(Token& t) {
    if (left() < sizeof(I)) return stop(Fault::Truncated);
    const auto v = static_cast<std::int64_t>(static_cast<I>(big_endian<sizeof(I)>()));
    if (v >= 0) return scalar(t, Tok::UInt, static_cast<std::uint64_t>(v));
    t.kind = Tok::NegInt;
    t.i = v;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Fault fault_ = Fault::None;
};

inline const char* kind_name(Tok kind) {
  switch (kind) {
    case Tok::Nil:
      return "nil";
    case Tok::Bool:
      return "boolean";
    case Tok::UInt:
      return "unsigned integer";
    case Tok::NegInt:
      return "negative integer";
    case Tok::Float32:
    case Tok::Float64:
      return "float";
    case Tok::Str:
      return "string";
    case Tok::Bin:
      return "binary";
    case Tok::Ext:
      return "extension";
    case Tok::Array:
      return "array";
    case Tok::Map:
      return "map";
  }
  return "value";
}

}  // namespace
}  // namespace orvane::depthscope::msgpack_read
