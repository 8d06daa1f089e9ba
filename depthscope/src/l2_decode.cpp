// Decoding of market-data frames in one pass over the bytes: no object tree, no zone, no parse stack.
// A frame's values must be held back until "type" says which keys count, so each top-level value is
// filed under its key (a slot per name any kind lists, with a count to catch repeats) and everything
// else is stepped over. The two snapshot lists are decoded where they lie, ready for a snapshot and
// dropped by any other kind.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "depthscope/l2_message.hpp"
#include "msgpack_reader.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::depthscope {
namespace {

using orvane::runtime::unexpected;
using namespace msgpack_read;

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

// A name of up to 16 bytes as two words, zero-padded: a key is matched by comparing two integers per
// candidate rather than by a byte comparison each.
using NameWords = std::array<std::uint64_t, 2>;

constexpr NameWords words_of(std::string_view name) {
  std::array<char, 16> b{};
  for (std::size_t i = 0; i < name.size() && i < b.size(); ++i) b[i] = name[i];
  return {std::bit_cast<std::uint64_t>(std::array<char, 8>{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]}),
          std::bit_cast<std::uint64_t>(std::array<char, 8>{b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]})};
}

constexpr auto kKeyWords = [] {
  std::array<NameWords, kKeys> w{};
  for (std::size_t k = 0; k < kKeys; ++k) w[k] = words_of(kKeyNames[k]);
  return w;
}();

template <class U>
U load(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first N bytes (1 to 8) at `p` as a zero-padded word, from whole loads: bytes stored one by one
// and read back as a word stall the load.
template <std::size_t N>
std::uint64_t word_at(const char* p) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1) {
    return static_cast<unsigned char>(*p);
  } else if constexpr (N == 2) {
    return load<std::uint16_t>(p);
  } else if constexpr (N == 3) {
    return load<std::uint16_t>(p) | std::uint64_t{static_cast<unsigned char>(p[2])} << 16;
  } else {
    // Two loads that overlap: the bytes they share are the same on both sides of the or.
    return load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + N - 4)} << (8 * (N - 4));
  }
}

template <std::size_t N>
NameWords words_at(const char* p) {
  static_assert(N <= 16);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (N <= 8) {
      return {word_at<N>(p), 0};
    } else {
      return {load<std::uint64_t>(p), word_at<N - 8>(p + 8)};
    }
  } else {
    std::array<char, 16> b{};
    std::memcpy(b.data(), p, N);
    return std::bit_cast<NameWords>(b);
  }
}

// Compared word by word: std::array's == goes through memcmp.
constexpr bool same(const NameWords& a, const NameWords& b) {
  return a[0] == b[0] && a[1] == b[1];
}

template <std::size_t N, Key... Candidates>
Key match(const char* p) {
  const NameWords w = words_at<N>(p);
  Key found = Key::Other;
  ((same(w, kKeyWords[static_cast<std::size_t>(Candidates)]) ? (found = Candidates, true) : false) || ...);
  return found;
}

[[gnu::always_inline]] inline Key key_of(std::string_view s) {
  const char* p = s.data();
  switch (s.size()) {
    case 3:
      return match<3, Key::Seq>(p);
    case 4:
      return match<4, Key::Type, Key::Side, Key::Size, Key::Time, Key::Vwap, Key::Bids, Key::Asks>(p);
    case 5:
      return match<5, Key::Price>(p);
    case 6:
      return match<6, Key::Symbol>(p);
    case 7:
      return match<7, Key::Message>(p);
    case 8:
      return match<8, Key::Position, Key::Exchange, Key::Industry, Key::Category, Key::LimitUp>(p);
    case 9:
      return match<9, Key::Operation, Key::LongName, Key::Indicator>(p);
    case 10:
      return match<10, Key::LimitDown>(p);
    case 12:
      return match<12, Key::TotalVolume>(p);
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
  std::uint8_t count;
};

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

[[gnu::always_inline]] inline std::optional<std::string_view> read_text(const Token& t) {
  if (t.kind != Tok::Str && t.kind != Tok::Bin) return std::nullopt;
  const std::string_view s = bytes_of(t);
  // Frames' texts are short and ASCII: settled here, without a call.
  unsigned char high = 0;
  for (const char c : s) high |= static_cast<unsigned char>(c);
  if (high >= 0x80 && !runtime::text::is_valid_utf8(s)) return std::nullopt;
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
    case FieldType::List:  // its entries are read where the frame holds them
      return t.kind == Tok::Array;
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
[[gnu::always_inline]] inline void store(std::string& member, const FieldValue& v) {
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
// A list is only checked here: its entries were read where the frame holds them.
void store(std::vector<SnapshotEntry>& /*member*/, const FieldValue& /*v*/) {}

// One listed field from the slot filed under its key: there at most once, present when required, of
// its type; then into its member.
template <class M>
[[gnu::always_inline]] inline bool read_member(const Slot& slot, const FieldDef& def, M& member, std::string& error) {
  if (slot.count > 1) {
    error = fmt::format("duplicate key \"{}\"", name_of(def.key));
    return false;
  }
  if (slot.count == 0) {
    if (!def.required) return true;
    error = fmt::format("missing key \"{}\"", name_of(def.key));
    return false;
  }
  FieldValue v{};
  if (!read_field(slot, def.type, v)) {
    error = wrong_value(name_of(def.key), expected_name(def.type), slot.token);
    return false;
  }
  store(member, v);
  return true;
}

// The fields of one record in the order of its table (the first fault found is the one reported),
// each filled as soon as it is checked: a record with a fault is dropped whole.
template <const auto& Fields, class R>
bool read_record(const Slot* const* slots, R& record, std::string& error) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;
  return [&]<std::size_t... F>(std::index_sequence<F...>) {
    return (read_member(*slots[F], kDefs<Fields>[F], record.*std::get<F>(Fields).member, error) && ...);
  }(std::make_index_sequence<kCount>{});
}

constexpr std::string_view kDepthKind = "depth";
constexpr std::string_view kTradeKind = "trade";
constexpr std::string_view kRtVolumeKind = "rt_volume";
constexpr std::string_view kContractInfoKind = "contract_info";
constexpr std::string_view kSnapshotKind = "snapshot";
constexpr std::string_view kDepthStatusKind = "depth_status";
constexpr std::string_view kLuldKind = "luld";
constexpr std::string_view kKindList = "depth, trade, rt_volume, contract_info, snapshot, depth_status, luld";

constexpr auto& kEntryDefs = kDefs<kEntryFields>;

// The entry field read from each key, or the number of entry fields for a key no entry lists.
constexpr auto kEntryField = [] {
  std::array<std::uint8_t, kKeys + 1> field{};
  field.fill(static_cast<std::uint8_t>(kEntryDefs.size()));
  for (std::size_t f = 0; f < kEntryDefs.size(); ++f) field[static_cast<std::size_t>(kEntryDefs[f].key)] = f;
  return field;
}();

// The smallest entry that can be valid, [0, "", 0, 0]: what bounds the room a list's header can claim.
constexpr std::size_t kSmallestEntry = 5;

// One snapshot list, decoded where the frame holds it, since "type" may come later: a frame of any
// other kind simply drops it.
struct EntryList {
  std::vector<SnapshotEntry> entries;
  std::string error;  // that of the first faulty entry, after which the list is only stepped over
};

// Converts into an envelope holding an empty R, built where the result keeps it rather than moved there.
template <class R>
struct EmptyEnvelope {
  std::uint64_t seq;
  operator L2Envelope() const { return L2Envelope{seq, L2Message(std::in_place_type<R>)}; }  // NOLINT
};

class FrameDecoder {
 public:
  using Decoded = orvane::runtime::Result<L2Envelope, DecodeError>;

  FrameDecoder() {
    for (Slot& s : slots_) s.count = 0;
  }

  Decoded decode(std::span<const std::uint8_t> frame) {
    Reader reader(frame);
    Token root;
    if (!reader.read(root)) return fault(reader);
    if (root.kind != Tok::Map) return fail(fmt::format("frame is not a map but {}", kind_name(root.kind)));
    // The whole map is read before any field is judged: a frame that is not well-formed MessagePack
    // says so, whatever else is wrong with it.
    if (!read_map(reader, root.size)) return fault(reader);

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
  enum class Entry : std::uint8_t { Read, Faulty, Unreadable };

  static orvane::runtime::Unexpected<DecodeError> fail(std::string message) {
    return unexpected(DecodeError{std::move(message)});
  }
  static orvane::runtime::Unexpected<DecodeError> fault(const Reader& reader) {
    switch (reader.fault()) {
      case Reader::Fault::Truncated:
        return fail("truncated MessagePack");
      case Reader::Fault::ExtSizeOverflow:
        return fail("cannot decode frame: ext size overflow");
      default:
        return fail("malformed MessagePack");
    }
  }

  const Slot& slot(Key k) const { return slots_[static_cast<std::size_t>(k)]; }

  // Files each value under its key, leaving unlisted keys' values unread; only the first array under
  // "bids" or "asks" is read on, into its entries.
  bool read_map(Reader& reader, std::uint32_t pairs) {
    Token key;
    Token value;
    for (std::uint32_t e = 0; e < pairs; ++e) {
      if (!reader.read(key) || !reader.skip(key)) return false;
      const Key k = key.kind == Tok::Str || key.kind == Tok::Bin ? key_of(bytes_of(key)) : Key::Other;
      if (!reader.read(value)) return false;
      if (take(k, value) && value.kind == Tok::Array && (k == Key::Bids || k == Key::Asks)) {
        if (!read_entries(reader, value.size, k)) return false;
      } else if (!reader.skip(value)) {
        return false;
      }
    }
    return true;
  }

  // True when this is the first value under its key.
  bool take(Key k, const Token& t) {
    if (k == Key::Other) return false;
    Slot& s = slots_[static_cast<std::size_t>(k)];
    if (s.count++ != 0) {
      s.count = 2;
      return false;
    }
    copy_token(s.token, t);
    return true;
  }

  EntryList& list(Key k) { return lists_[k == Key::Bids ? 0 : 1]; }

  bool read_entries(Reader& reader, std::uint32_t n, Key k) {
    EntryList& l = list(k);
    l.entries.reserve(std::min<std::size_t>(n, reader.left() / kSmallestEntry));
    Token t;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!reader.read(t)) return false;
      if (!l.error.empty()) {
        if (!reader.skip(t)) return false;
        continue;
      }
      switch (read_entry(reader, t, l.entries)) {
        case Entry::Read:
          break;
        case Entry::Faulty:
          l.error = fmt::format("snapshot \"{}\" entry {}: {}", name_of(k), i, error_);
          break;
        case Entry::Unreadable:
          return false;
      }
    }
    return true;
  }

  // Reads the entry whose header is `t` and everything inside it; a faulty entry is still read to its end.
  Entry read_entry(Reader& reader, const Token& t, std::vector<SnapshotEntry>& out) {
    std::array<Slot, kEntryDefs.size()> found;
    for (Slot& s : found) s.count = 0;
    if (t.kind == Tok::Map) {
      Token key;
      Token value;
      for (std::uint32_t e = 0; e < t.size; ++e) {
        if (!reader.read(key) || !reader.skip(key) || !reader.read(value) || !reader.skip(value)) {
          return Entry::Unreadable;
        }
        if (key.kind != Tok::Str && key.kind != Tok::Bin) continue;
        const std::size_t f = kEntryField[static_cast<std::size_t>(key_of(bytes_of(key)))];
        if (f == found.size()) continue;
        if (found[f].count == 0) copy_token(found[f].token, value);
        found[f].count = found[f].count == 0 ? 1 : 2;
      }
    } else if (t.kind == Tok::Array) {
      if (t.size < 4 || t.size > 5) {
        error_ = fmt::format("an array entry needs 4 or 5 elements, got {}", t.size);
        return reader.skip(t) ? Entry::Faulty : Entry::Unreadable;
      }
      for (std::uint32_t f = 0; f < t.size; ++f) {
        if (!reader.read(found[f].token) || !reader.skip(found[f].token)) return Entry::Unreadable;
        found[f].count = 1;
      }
    } else {
      error_ = fmt::format("expected a map or an array, got {}", kind_name(t.kind));
      return Entry::Faulty;
    }
    std::array<const Slot*, kEntryDefs.size()> slots;
    for (std::size_t f = 0; f < found.size(); ++f) slots[f] = &found[f];
    if (!read_record<kEntryFields>(slots.data(), out.emplace_back(), error_)) {
      out.pop_back();
      return Entry::Faulty;
    }
    return Entry::Read;
  }

  // The record is filled where the result holds it, so a good frame's record never moves.
  template <class R, const auto& Fields>
  Decoded record(std::uint64_t seq) {
    constexpr auto& defs = kDefs<Fields>;
    std::array<const Slot*, defs.size()> found;
    for (std::size_t f = 0; f < defs.size(); ++f) found[f] = &slot(defs[f].key);
    Decoded out = EmptyEnvelope<R>{seq};
    R& r = std::get<R>(out->body);
    bool good = read_record<Fields>(found.data(), r, error_);
    // The entries' faults come after every field's, bids before asks.
    if constexpr (std::is_same_v<R, L2Snapshot>) {
      good = good && take_entries(r.bids, Key::Bids) && take_entries(r.asks, Key::Asks);
    }
    // One object returned on every path, so the result is never moved out.
    if (!good) out = fail(std::move(error_));
    return out;
  }

  bool take_entries(std::vector<SnapshotEntry>& member, Key key) {
    EntryList& l = list(key);
    if (!l.error.empty()) {
      error_ = std::move(l.error);
      return false;
    }
    member = std::move(l.entries);
    return true;
  }

  template <const std::string_view& Name>
  static bool is_kind(std::string_view kind) {
    constexpr NameWords name = words_of(Name);
    return kind.size() == Name.size() && same(words_at<Name.size()>(kind.data()), name);
  }

  Decoded build(std::uint64_t seq, std::string_view kind) {
    if (is_kind<kDepthKind>(kind)) return record<L2Depth, kDepthFields>(seq);
    if (is_kind<kTradeKind>(kind)) return record<L2Trade, kTradeFields>(seq);
    if (is_kind<kRtVolumeKind>(kind)) return record<L2RtVolume, kRtVolumeFields>(seq);
    if (is_kind<kContractInfoKind>(kind)) return record<L2ContractInfo, kContractInfoFields>(seq);
    if (is_kind<kSnapshotKind>(kind)) return record<L2Snapshot, kSnapshotFields>(seq);
    if (is_kind<kDepthStatusKind>(kind)) return record<L2DepthStatus, kDepthStatusFields>(seq);
    if (is_kind<kLuldKind>(kind)) return record<L2Luld, kLuldFields>(seq);
    return fail(fmt::format("unknown message type {}, expected one of {}", quoted(kind), kKindList));
  }

  std::array<Slot, kKeys> slots_;
  std::array<EntryList, 2> lists_;  // bids, asks
  std::string error_;
};

}  // namespace

orvane::runtime::Result<L2Envelope, DecodeError> decode_l2_frame(std::span<const std::uint8_t> frame) {
  try {
    return FrameDecoder().decode(frame);
  } catch (const std::exception& e) {
    // The allocator reports its failures by throwing.
    return unexpected(DecodeError{fmt::format("cannot decode frame: {}", e.what())});
  }
}

}  // namespace orvane::depthscope
