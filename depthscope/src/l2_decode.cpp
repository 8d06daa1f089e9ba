// Decoding of market-data frames in one pass of msgpack's parse visitor: no object tree, no zone.
// A frame's values must be held back until "type" says which keys count, so the visitor files each
// top-level value under its key (a slot per name any kind lists, with a count to catch repeats) and
// leaves everything else unread. Only the two snapshot lists keep more: their tokens go on a flat
// tape that the second step walks.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <msgpack.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "depthscope/l2_message.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::depthscope {
namespace {

using orvane::runtime::unexpected;

enum class Tok : std::uint8_t { Nil, Bool, UInt, NegInt, Float32, Float64, Str, Bin, Ext, Array, Map };

struct Token {
  Tok kind;
  // A container whose contents lie deeper than any frame rule looks: its children are not on the tape.
  bool opaque;
  std::uint32_t size;  // bytes of str/bin/ext, elements of an array, pairs of a map
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* p;
  };
};

std::string_view bytes_of(const Token& t) {
  return {t.p, t.size};
}

// Every name that some kind lists.
enum class Key : std::uint8_t {
  Seq,
  Type,
  Symbol,
  Position,
  Operation,
  Side,
  Price,
  Size,
  Exchange,
  Time,
  TotalVolume,
  Vwap,
  LongName,
  Industry,
  Category,
  Bids,
  Asks,
  Message,
  LimitUp,
  LimitDown,
  Indicator,
  Other
};
constexpr std::size_t kKeys = static_cast<std::size_t>(Key::Other);

constexpr std::array<std::string_view, kKeys> kKeyNames{
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator"};

Key key_of(std::string_view s) {
  const auto first = [s](std::initializer_list<Key> candidates) {
    for (const Key k : candidates) {
      if (s == kKeyNames[static_cast<std::size_t>(k)]) return k;
    }
    return Key::Other;
  };
  switch (s.size()) {
    case 3:
      return first({Key::Seq});
    case 4:
      return first({Key::Type, Key::Side, Key::Size, Key::Time, Key::Vwap, Key::Bids, Key::Asks});
    case 5:
      return first({Key::Price});
    case 6:
      return first({Key::Symbol});
    case 7:
      return first({Key::Message});
    case 8:
      return first({Key::Position, Key::Exchange, Key::Industry, Key::Category, Key::LimitUp});
    case 9:
      return first({Key::Operation, Key::LongName, Key::Indicator});
    case 10:
      return first({Key::LimitDown});
    case 12:
      return first({Key::TotalVolume});
    default:
      return Key::Other;
  }
}

std::string_view name_of(Key k) {
  return kKeyNames[static_cast<std::size_t>(k)];
}

// What was seen under one key: how often (1 or "more than once") and the first value.
struct Slot {
  Token token;
  std::size_t at;  // for a snapshot list: tape index of its array token
  std::uint8_t count;
};

// Reused frame after frame, so steady decoding allocates only the records themselves. Every
// MessagePack value takes at least one byte, so a frame never needs more tokens than it has bytes,
// and a push needs no bounds check.
class Tape {
 public:
  void prepare(std::size_t bytes) {
    if (bytes > capacity_) {
      capacity_ = std::max<std::size_t>(bytes, 256);
      data_ = std::make_unique_for_overwrite<Token[]>(capacity_);
    }
    size_ = 0;
  }
  void push(const Token& t) { data_[size_++] = t; }
  const Token& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }
  // One odd, huge frame does not keep its memory for the life of the thread.
  void release_if_above(std::size_t tokens) {
    if (capacity_ > tokens) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<Token[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Depths: the frame map's entries are at 1, a snapshot list's entries at 2, their fields at 3.
class FrameVisitor {
 public:
  FrameVisitor(Tape& tape, std::array<Slot, kKeys>& slots) : tape_(tape), slots_(slots) {
    for (Slot& s : slots_) s.count = 0;
  }

  bool visit_nil() { return scalar(token(Tok::Nil)); }
  bool visit_boolean(bool v) { return scalar(token(Tok::Bool, v ? 1 : 0)); }
  bool visit_positive_integer(std::uint64_t v) { return scalar(token(Tok::UInt, v)); }
  // msgpack calls this for every signed encoding, whatever the sign of the value.
  bool visit_negative_integer(std::int64_t v) {
    if (v >= 0) return visit_positive_integer(static_cast<std::uint64_t>(v));
    Token t = token(Tok::NegInt);
    t.i = v;
    return scalar(t);
  }
  bool visit_float32(float v) { return visit_float(Tok::Float32, static_cast<double>(v)); }
  bool visit_float64(double v) { return visit_float(Tok::Float64, v); }
  bool visit_str(const char* v, std::uint32_t size) { return scalar(bytes(Tok::Str, v, size)); }
  bool visit_bin(const char* v, std::uint32_t size) { return scalar(bytes(Tok::Bin, v, size)); }
  bool visit_ext(const char* v, std::uint32_t size) { return scalar(bytes(Tok::Ext, v, size)); }
  bool start_array(std::uint32_t n) { return open(Tok::Array, n); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t n) { return open(Tok::Map, n); }
  bool start_map_key() {
    if (depth_ == 1) in_key_ = true;
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() {
    if (depth_ == 1) in_key_ = false;
    return true;
  }
  bool end_map_value() { return true; }
  bool end_map() { return close(); }
  void parse_error(std::size_t /*parsed*/, std::size_t /*error*/) {}
  void insufficient_bytes(std::size_t /*parsed*/, std::size_t /*error*/) { truncated_ = true; }
  bool referenced() const { return false; }
  void set_referenced(bool /*referenced*/) {}

  bool truncated() const { return truncated_; }
  // Set when the frame is not a map; the parse stops there.
  std::optional<Tok> root_kind() const { return root_kind_; }

 private:
  static Token token(Tok kind, std::uint64_t u = 0) {
    Token t;
    t.kind = kind;
    t.opaque = false;
    t.size = 0;
    t.u = u;
    return t;
  }
  static Token bytes(Tok kind, const char* p, std::uint32_t size) {
    Token t = token(kind);
    t.p = p;
    t.size = size;
    return t;
  }
  bool visit_float(Tok kind, double v) {
    Token t = token(kind);
    t.d = v;
    return scalar(t);
  }

  bool scalar(const Token& t) {
    if (depth_ == 1) {
      if (in_key_) {
        key_ = t.kind == Tok::Str || t.kind == Tok::Bin ? key_of(bytes_of(t)) : Key::Other;
      } else {
        take(t);
      }
    } else if (depth_ == 0) {
      root_kind_ = t.kind;
      return false;
    } else if (recording_ && depth_ <= 3) {
      tape_.push(t);
    }
    return true;
  }

  bool open(Tok kind, std::uint32_t n) {
    Token t = token(kind);
    t.size = n;
    if (depth_ == 0) {
      if (kind != Tok::Map) {
        root_kind_ = kind;
        return false;
      }
    } else if (depth_ == 1) {
      if (in_key_) {
        key_ = Key::Other;  // a key that is not a text matches no name
      } else if (take(t) && kind == Tok::Array && (key_ == Key::Bids || key_ == Key::Asks)) {
        slots_[static_cast<std::size_t>(key_)].at = tape_.size();
        tape_.push(t);
        recording_ = true;
      }
    } else if (recording_ && depth_ <= 3) {
      t.opaque = depth_ == 3;
      tape_.push(t);
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1) recording_ = false;
    return true;
  }

  // True when this is the first value under its key.
  bool take(const Token& t) {
    if (key_ == Key::Other) return false;
    Slot& s = slots_[static_cast<std::size_t>(key_)];
    if (s.count++ != 0) {
      s.count = 2;
      return false;
    }
    s.token = t;
    return true;
  }

  Tape& tape_;
  std::array<Slot, kKeys>& slots_;
  int depth_ = 0;
  bool in_key_ = false;
  bool recording_ = false;
  bool truncated_ = false;
  Key key_ = Key::Other;
  std::optional<Tok> root_kind_;
};

// Inlining the visitor into msgpack's parse loop (which g++ will not do by itself for a visitor this
// size) takes about a tenth off the whole decode of a depth frame.
[[gnu::flatten]] bool parse_frame(std::span<const std::uint8_t> frame, FrameVisitor& visitor) {
  return msgpack::parse(reinterpret_cast<const char*>(frame.data()), frame.size(), visitor);
}

// Index just past the tape value that starts at `i`.
std::size_t skip(const Tape& tape, std::size_t i) {
  const Token& first = tape[i];
  if (first.opaque || (first.kind != Tok::Array && first.kind != Tok::Map)) return i + 1;
  std::uint64_t pending = 1;
  while (pending != 0) {
    const Token& t = tape[i++];
    --pending;
    if (t.opaque) continue;
    if (t.kind == Tok::Array) pending += t.size;
    if (t.kind == Tok::Map) pending += 2 * static_cast<std::uint64_t>(t.size);
  }
  return i;
}

const char* kind_name(Tok kind) {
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

// Outside text goes into error messages: keep it short and escaped.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  if (!runtime::text::is_valid_utf8(text)) return "(invalid UTF-8)";
  if (text.size() <= kShown) return fmt::format("{:?}", text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{:?}...", text.substr(0, cut));
}

enum class FieldType : std::uint8_t { Text, Float, I32, I64, OptText, List };

struct FieldDef {
  Key key;
  FieldType type;
  bool required;
};

struct FieldValue {
  std::string_view text;
  union {
    double f;
    std::int64_t i;
    std::size_t list;  // tape index of the array
  };
  bool present;  // for OptText: a text was given (nil counts as absent)
};

const char* expected_name(FieldType type) {
  switch (type) {
    case FieldType::Text:
      return "a text";
    case FieldType::Float:
      return "a number";
    case FieldType::I32:
      return "a signed 32-bit integer";
    case FieldType::I64:
      return "a signed 64-bit integer";
    case FieldType::OptText:
      return "a text or nil";
    case FieldType::List:
      return "an array";
  }
  return "a value";
}

std::optional<std::string_view> read_text(const Token& t) {
  if (t.kind != Tok::Str && t.kind != Tok::Bin) return std::nullopt;
  const std::string_view s = bytes_of(t);
  if (!runtime::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Reads one value by its field type; false when the value does not qualify.
[[gnu::always_inline]] inline bool read_field(const Slot& slot, FieldType type, FieldValue& out) {
  const Token& t = slot.token;
  constexpr auto kI32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (type) {
    case FieldType::Text: {
      auto s = read_text(t);
      if (!s) return false;
      out.text = *s;
      return true;
    }
    case FieldType::OptText: {
      if (t.kind == Tok::Nil) return true;
      auto s = read_text(t);
      if (!s) return false;
      out.text = *s;
      out.present = true;
      return true;
    }
    case FieldType::Float:
      switch (t.kind) {
        case Tok::UInt:
          out.f = static_cast<double>(t.u);
          return true;
        case Tok::NegInt:
          out.f = static_cast<double>(t.i);
          return true;
        case Tok::Float32:
        case Tok::Float64:
          out.f = t.d;
          return true;
        default:
          return false;
      }
    case FieldType::I32:
      if (t.kind == Tok::UInt && t.u <= kI32Max) {
        out.i = static_cast<std::int64_t>(t.u);
        return true;
      }
      if (t.kind == Tok::NegInt && t.i >= std::numeric_limits<std::int32_t>::min()) {
        out.i = t.i;
        return true;
      }
      return false;
    case FieldType::I64:
      if (t.kind == Tok::UInt && t.u <= kI64Max) {
        out.i = static_cast<std::int64_t>(t.u);
        return true;
      }
      if (t.kind == Tok::NegInt) {
        out.i = t.i;
        return true;
      }
      return false;
    case FieldType::List:
      if (t.kind != Tok::Array) return false;
      out.list = slot.at;
      return true;
  }
  return false;
}

std::string wrong_value(std::string_view field, std::string_view expected, const Token& t) {
  std::string got = kind_name(t.kind);
  if (t.kind == Tok::UInt) got = fmt::format("{}", t.u);
  if (t.kind == Tok::NegInt) got = fmt::format("{}", t.i);
  if ((t.kind == Tok::Str || t.kind == Tok::Bin) && !runtime::text::is_valid_utf8(bytes_of(t))) {
    got += " with invalid UTF-8";
  }
  return fmt::format("invalid value for \"{}\": expected {}, got {}", field, expected, got);
}

// The listed fields of one record, from the slots filed under their keys: each at most once, the
// required ones present, every value of its type.
template <std::size_t N>
bool read_fields(const std::array<FieldDef, N>& defs, const std::array<const Slot*, N>& slots,
                 std::array<FieldValue, N>& out, std::string& error) {
  for (std::size_t f = 0; f < N; ++f) {
    const Slot& slot = *slots[f];
    if (slot.count > 1) {
      error = fmt::format("duplicate key \"{}\"", name_of(defs[f].key));
      return false;
    }
    if (slot.count == 0) {
      if (defs[f].required) {
        error = fmt::format("missing key \"{}\"", name_of(defs[f].key));
        return false;
      }
      continue;
    }
    if (!read_field(slot, defs[f].type, out[f])) {
      error = wrong_value(name_of(defs[f].key), expected_name(defs[f].type), slot.token);
      return false;
    }
  }
  return true;
}

// What a member is read as.
template <class M>
constexpr FieldType field_type() {
  if constexpr (std::is_same_v<M, std::string>) {
    return FieldType::Text;
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return FieldType::OptText;  // nil counts as absent
  } else if constexpr (std::is_same_v<M, double>) {
    return FieldType::Float;
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return FieldType::I32;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return FieldType::I64;
  } else {
    static_assert(std::is_same_v<M, std::vector<SnapshotEntry>>);
    return FieldType::List;
  }
}

// One field of a record's table: the key it is read from, the member it goes to, whether it must be there.
template <class R, class M>
struct Field {
  Key key;
  M R::*member;
  bool required;

  constexpr FieldDef def() const { return {key, field_type<M>(), required}; }
};

template <class R, class M>
constexpr Field<R, M> required(Key key, M R::*member) {
  return {key, member, true};
}
template <class R, class M>
constexpr Field<R, M> optional(Key key, M R::*member) {
  return {key, member, false};
}

// Each kind's fields, checked in this order (the first fault found is the one reported).
constexpr std::tuple kDepthFields{
    required(Key::Symbol, &L2Depth::symbol),       required(Key::Position, &L2Depth::position),
    required(Key::Operation, &L2Depth::operation), required(Key::Side, &L2Depth::side),
    required(Key::Price, &L2Depth::price),         required(Key::Size, &L2Depth::size),
    optional(Key::Exchange, &L2Depth::exchange)};
constexpr std::tuple kTradeFields{required(Key::Symbol, &L2Trade::symbol), required(Key::Time, &L2Trade::time),
                                  required(Key::Price, &L2Trade::price), required(Key::Size, &L2Trade::size),
                                  optional(Key::Exchange, &L2Trade::exchange)};
constexpr std::tuple kRtVolumeFields{required(Key::Symbol, &L2RtVolume::symbol),
                                     required(Key::TotalVolume, &L2RtVolume::total_volume),
                                     required(Key::Vwap, &L2RtVolume::vwap)};
constexpr std::tuple kContractInfoFields{
    required(Key::Symbol, &L2ContractInfo::symbol), required(Key::LongName, &L2ContractInfo::long_name),
    required(Key::Industry, &L2ContractInfo::industry), required(Key::Category, &L2ContractInfo::category)};
constexpr std::tuple kSnapshotFields{required(Key::Symbol, &L2Snapshot::symbol), required(Key::Bids, &L2Snapshot::bids),
                                     required(Key::Asks, &L2Snapshot::asks)};
constexpr std::tuple kDepthStatusFields{required(Key::Symbol, &L2DepthStatus::symbol),
                                        required(Key::Message, &L2DepthStatus::message)};
constexpr std::tuple kLuldFields{required(Key::Symbol, &L2Luld::symbol), required(Key::LimitUp, &L2Luld::limit_up),
                                 required(Key::LimitDown, &L2Luld::limit_down),
                                 optional(Key::Indicator, &L2Luld::indicator)};
// In this order also the elements of an entry written as an array.
constexpr std::tuple kEntryFields{
    required(Key::Position, &SnapshotEntry::position), required(Key::Side, &SnapshotEntry::side),
    required(Key::Price, &SnapshotEntry::price), required(Key::Size, &SnapshotEntry::size),
    optional(Key::Exchange, &SnapshotEntry::exchange)};

template <const auto& Fields>
constexpr auto kDefs = std::apply([](const auto&... field) { return std::array{field.def()...}; }, Fields);

// A checked value into its member.
void store(std::string& member, const FieldValue& v) {
  member.assign(v.text);
}
void store(std::optional<std::string>& member, const FieldValue& v) {
  if (v.present) member.emplace(v.text);
}
void store(double& member, const FieldValue& v) {
  member = v.f;
}
void store(std::int32_t& member, const FieldValue& v) {
  member = static_cast<std::int32_t>(v.i);
}
void store(std::int64_t& member, const FieldValue& v) {
  member = v.i;
}

constexpr std::string_view kKindList = "depth, trade, rt_volume, contract_info, snapshot, depth_status, luld";

// A frame is at most a megabyte; a tape that grew past this for one odd frame is not kept around.
constexpr std::size_t kTapeKept = 1U << 16;

struct Scratch {
  Tape tape;
  std::array<Slot, kKeys> slots;
};

class FrameDecoder {
 public:
  explicit FrameDecoder(Scratch& scratch) : tape_(scratch.tape), slots_(scratch.slots) {}

  orvane::runtime::Result<L2Envelope, DecodeError> decode(std::span<const std::uint8_t> frame) {
    tape_.prepare(frame.size());
    FrameVisitor visitor(tape_, slots_);
    const bool parsed = parse_frame(frame, visitor);
    if (const auto root = visitor.root_kind()) return fail(fmt::format("frame is not a map but {}", kind_name(*root)));
    if (!parsed) return fail(visitor.truncated() ? "truncated MessagePack" : "malformed MessagePack");

    const Slot& seq = slot(Key::Seq);
    if (seq.count == 0) return fail("missing key \"seq\"");
    if (seq.count > 1) return fail("duplicate key \"seq\"");
    if (seq.token.kind != Tok::UInt) return fail(wrong_value("seq", "an unsigned 64-bit integer", seq.token));

    const Slot& type = slot(Key::Type);
    if (type.count == 0) return fail("missing key \"type\"");
    if (type.count > 1) return fail("duplicate key \"type\"");
    const auto kind = read_text(type.token);
    if (!kind) return fail(wrong_value("type", "a text", type.token));

    return build(seq.token.u, *kind);
  }

 private:
  using Decoded = orvane::runtime::Result<L2Envelope, DecodeError>;

  static orvane::runtime::Unexpected<DecodeError> fail(std::string message) {
    return unexpected(DecodeError{std::move(message)});
  }

  const Slot& slot(Key k) const { return slots_[static_cast<std::size_t>(k)]; }

  // Every field is checked before any member is filled; the envelope then moves once, into the result.
  template <class R, const auto& Fields>
  Decoded record(std::uint64_t seq) {
    constexpr auto& defs = kDefs<Fields>;
    std::array<const Slot*, defs.size()> found;
    for (std::size_t f = 0; f < defs.size(); ++f) found[f] = &slot(defs[f].key);
    std::array<FieldValue, defs.size()> values{};
    if (!read_fields(defs, found, values, error_)) return fail(std::move(error_));
    L2Envelope envelope{seq, R{}};
    if (!store_all<Fields>(values, std::get<R>(envelope.body))) return fail(std::move(error_));
    return envelope;
  }

  template <const auto& Fields, class R, std::size_t N>
  bool store_all(const std::array<FieldValue, N>& values, R& record) {
    return [&]<std::size_t... F>(std::index_sequence<F...>) {
      return (store_field(record.*std::get<F>(Fields).member, values[F], kDefs<Fields>[F].key) && ...);
    }(std::make_index_sequence<N>{});
  }

  template <class M>
  static bool store_field(M& member, const FieldValue& v, Key /*key*/) {
    store(member, v);
    return true;
  }
  bool store_field(std::vector<SnapshotEntry>& list, const FieldValue& v, Key key) {
    return read_entries(name_of(key), v.list, list);
  }

  Decoded build(std::uint64_t seq, std::string_view kind) {
    if (kind == "depth") return record<L2Depth, kDepthFields>(seq);
    if (kind == "trade") return record<L2Trade, kTradeFields>(seq);
    if (kind == "rt_volume") return record<L2RtVolume, kRtVolumeFields>(seq);
    if (kind == "contract_info") return record<L2ContractInfo, kContractInfoFields>(seq);
    if (kind == "snapshot") return record<L2Snapshot, kSnapshotFields>(seq);
    if (kind == "depth_status") return record<L2DepthStatus, kDepthStatusFields>(seq);
    if (kind == "luld") return record<L2Luld, kLuldFields>(seq);
    return fail(fmt::format("unknown message type {}, expected one of {}", quoted(kind), kKindList));
  }

  bool read_entries(std::string_view list_name, std::size_t list_at, std::vector<SnapshotEntry>& out) {
    const Token& list = tape_[list_at];
    // The parse succeeded, so every element the header announces is on the tape.
    out.reserve(list.size);
    std::size_t i = list_at + 1;
    for (std::uint32_t n = 0; n < list.size; ++n) {
      if (!read_entry(i, out.emplace_back())) {
        error_ = fmt::format("snapshot \"{}\" entry {}: {}", list_name, n, error_);
        return false;
      }
    }
    return true;
  }

  // Index of the entry field read from key `k`, or the number of fields for a key no entry lists.
  static std::size_t entry_field(Key k) {
    constexpr auto& defs = kDefs<kEntryFields>;
    for (std::size_t f = 0; f < defs.size(); ++f) {
      if (defs[f].key == k) return f;
    }
    return defs.size();
  }

  // Reads the entry at `i` and moves `i` past it.
  bool read_entry(std::size_t& i, SnapshotEntry& entry) {
    constexpr auto& defs = kDefs<kEntryFields>;
    const Token& t = tape_[i++];
    std::array<Slot, defs.size()> found;
    for (Slot& s : found) s.count = 0;
    if (t.kind == Tok::Map) {
      for (std::uint32_t e = 0; e < t.size; ++e) {
        const Token& key = tape_[i];
        const std::size_t value_at = skip(tape_, i);
        i = skip(tape_, value_at);
        if (key.kind != Tok::Str && key.kind != Tok::Bin) continue;
        const std::size_t f = entry_field(key_of(bytes_of(key)));
        if (f == found.size()) continue;
        if (found[f].count == 0) found[f].token = tape_[value_at];
        found[f].count = found[f].count == 0 ? 1 : 2;
      }
    } else if (t.kind == Tok::Array) {
      if (t.size < 4 || t.size > 5) {
        error_ = fmt::format("an array entry needs 4 or 5 elements, got {}", t.size);
        return false;
      }
      for (std::uint32_t f = 0; f < t.size; ++f) {
        found[f].token = tape_[i];
        found[f].count = 1;
        i = skip(tape_, i);
      }
    } else {
      error_ = fmt::format("expected a map or an array, got {}", kind_name(t.kind));
      return false;
    }
    std::array<const Slot*, defs.size()> slots;
    for (std::size_t f = 0; f < found.size(); ++f) slots[f] = &found[f];
    std::array<FieldValue, defs.size()> v{};
    if (!read_fields(defs, slots, v, error_)) return false;
    return store_all<kEntryFields>(v, entry);
  }

  Tape& tape_;
  std::array<Slot, kKeys>& slots_;
  std::string error_;
};

}  // namespace

orvane::runtime::Result<L2Envelope, DecodeError> decode_l2_frame(std::span<const std::uint8_t> frame) {
  thread_local Scratch scratch;
  struct Trim {
    Tape& tape;
    ~Trim() { tape.release_if_above(kTapeKept); }
  } trim{scratch.tape};
  try {
    return FrameDecoder(scratch).decode(frame);
  } catch (const std::exception& e) {
    // msgpack reports a few malformed headers, and the allocator its failures, by throwing.
    return unexpected(DecodeError{fmt::format("cannot decode frame: {}", e.what())});
  }
}

}  // namespace orvane::depthscope
