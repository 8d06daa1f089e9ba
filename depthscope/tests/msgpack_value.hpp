#pragma once
// A MessagePack value written out as a test wants it, packed with msgpack's own packer, so frame
// tables can state every encoding the decoder has to take or refuse.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <msgpack.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::depthscope::test {

struct Bin {
  std::string bytes;
};
// Bytes copied as they are: an encoding the packer would not choose, or a broken one.
struct Raw {
  std::string bytes;
};
struct Entry;

struct Value {
  using Array = std::vector<Value>;
  using Map = std::vector<Entry>;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, float, std::string, Bin, Raw, Array, Map> v;

  // Defined once Entry is complete: each constructor needs the whole variant.
  Value();  // nil
  Value(bool b);
  Value(int i);
  Value(unsigned u);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(double d);
  Value(float f);
  Value(const char* s);
  Value(std::string s);
  Value(Bin b);
  Value(Raw r);
  Value(Array a);
  Value(Map m);
};

struct Entry {
  Value key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(bool b) : v(b) {}
inline Value::Value(int i) : v(std::int64_t{i}) {}
inline Value::Value(unsigned u) : v(std::uint64_t{u}) {}
inline Value::Value(std::int64_t i) : v(i) {}
inline Value::Value(std::uint64_t u) : v(u) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(float f) : v(f) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(Bin b) : v(std::move(b)) {}
inline Value::Value(Raw r) : v(std::move(r)) {}
inline Value::Value(Array a) : v(std::move(a)) {}
inline Value::Value(Map m) : v(std::move(m)) {}

using Array = Value::Array;
using Map = Value::Map;
inline const Value kNil{};

inline void pack(msgpack::packer<msgpack::sbuffer>& pk, msgpack::sbuffer& buf, const Value& value) {
  struct Visit {
    msgpack::packer<msgpack::sbuffer>& pk;
    msgpack::sbuffer& buf;
    void operator()(std::monostate) { pk.pack_nil(); }
    void operator()(bool b) { b ? pk.pack_true() : pk.pack_false(); }
    void operator()(std::int64_t i) { pk.pack_int64(i); }
    void operator()(std::uint64_t u) { pk.pack_uint64(u); }
    // Written out by hand: msgpack's packer turns a whole-valued float into an integer.
    void operator()(double d) { raw_float(0xcb, std::bit_cast<std::uint64_t>(d), 8); }
    void operator()(float f) { raw_float(0xca, std::bit_cast<std::uint32_t>(f), 4); }
    void raw_float(unsigned char tag, std::uint64_t bits, int bytes) {
      char out[9];
      out[0] = static_cast<char>(tag);
      for (int i = 0; i < bytes; ++i) out[1 + i] = static_cast<char>(bits >> (8 * (bytes - 1 - i)));
      buf.write(out, static_cast<std::size_t>(bytes) + 1);
    }
    void operator()(const std::string& s) {
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
    }
    void operator()(const Bin& b) {
      pk.pack_bin(static_cast<std::uint32_t>(b.bytes.size()));
      pk.pack_bin_body(b.bytes.data(), static_cast<std::uint32_t>(b.bytes.size()));
    }
    void operator()(const Raw& r) { buf.write(r.bytes.data(), r.bytes.size()); }
    void operator()(const Array& a) {
      pk.pack_array(static_cast<std::uint32_t>(a.size()));
      for (const Value& e : a) pack(pk, buf, e);
    }
    void operator()(const Map& m) {
      pk.pack_map(static_cast<std::uint32_t>(m.size()));
      for (const Entry& e : m) {
        pack(pk, buf, e.key);
        pack(pk, buf, e.value);
      }
    }
  };
  std::visit(Visit{pk, buf}, value.v);
}

inline std::string packed(const Value& value) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pack(pk, buf, value);
  return std::string(buf.data(), buf.size());
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Frame editing for tables: the same base frame with one key changed, added or left out.
inline Map with(Map m, std::string_view key, Value value) {
  for (Entry& e : m) {
    if (const auto* k = std::get_if<std::string>(&e.key.v); k && *k == key) {
      e.value = std::move(value);
      return m;
    }
  }
  m.push_back({std::string(key), std::move(value)});
  return m;
}
inline Map plus(Map m, Value key, Value value) {
  m.push_back({std::move(key), std::move(value)});
  return m;
}
inline Map without(Map m, std::string_view key) {
  std::erase_if(m, [&](const Entry& e) {
    const auto* k = std::get_if<std::string>(&e.key.v);
    return k && *k == key;
  });
  return m;
}

}  // namespace orvane::depthscope::test
