// Decoding of market-data frames. msgpack's parse visitor records the frame as a flat tape of tokens
// (no object tree, no zone); a second pass over the tape applies the frame rules. Values are held back
// until "type" is known, which the tape gives for free: a kept entry is only the index of its value.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "depthscope/l2_message.hpp"
#include "utf8.hpp"

namespace depthscope {
namespace {

using orvane::runtime::unexpected;

enum class Tok : std::uint8_t { Nil, Bool, UInt, NegInt, Float32, Float64, Str, Bin, Ext, Array, Map };

struct Token {
  Tok kind = Tok::Nil;
  // A container whose contents lie deeper than any frame rule looks: its children are not on the tape.
  bool opaque = false;
  std::uint32_t size = 0;  // bytes of str/bin/ext, elements of an array, pairs of a map
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* p;
  };
};

// The deepest value a rule reads is a field of a snapshot entry: frame map (0) > list (1) > entry (2)
// > field (3). Anything below is skipped whole, so a deeply nested unlisted value costs no tape.
constexpr int kDeepestRecorded = 3;

class TapeBuilder {
 public:
  explicit TapeBuilder(std::vector<Token>& tape) : tape_(tape) {}

  bool visit_nil() { return push(Tok::Nil); }
  bool visit_boolean(bool v) { return push(Tok::Bool, [&](Token& t) { t.u = v ? 1 : 0; }); }
  bool visit_positive_integer(std::uint64_t v) { return push(Tok::UInt, [&](Token& t) { t.u = v; }); }
  // msgpack calls this for every signed encoding, whatever the sign of the value.
  bool visit_negative_integer(std::int64_t v) {
    if (v >= 0) return visit_positive_integer(static_cast<std::uint64_t>(v));
    return push(Tok::NegInt, [&](Token& t) { t.i = v; });
  }
  bool visit_float32(float v) { return push(Tok::Float32, [&](Token& t) { t.d = static_cast<double>(v); }); }
  bool visit_float64(double v) { return push(Tok::Float64, [&](Token& t) { t.d = v; }); }
  bool visit_str(const char* v, std::uint32_t size) { return push_bytes(Tok::Str, v, size); }
  bool visit_bin(const char* v, std::uint32_t size) { return push_bytes(Tok::Bin, v, size); }
  bool visit_ext(const char* v, std::uint32_t size) { return push_bytes(Tok::Ext, v, size); }
  bool start_array(std::uint32_t n) { return open(Tok::Array, n); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t n) { return open(Tok::Map, n); }
  bool start_map_key() { return true; }
  bool end_map_key() { return true; }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return close(); }
  void parse_error(std::size_t /*parsed*/, std::size_t /*error*/) { malformed_ = true; }
  void insufficient_bytes(std::size_t /*parsed*/, std::size_t /*error*/) { truncated_ = true; }
  bool referenced() const { return false; }
  void set_referenced(bool /*referenced*/) {}

  bool truncated() const { return truncated_; }

 private:
  template <class Fill>
  bool push(Tok kind, Fill fill) {
    if (depth_ <= kDeepestRecorded) {
      Token& t = tape_.emplace_back();
      t.kind = kind;
      t.u = 0;
      fill(t);
    }
    return true;
  }
  bool push(Tok kind) {
    return push(kind, [](Token&) {});
  }
  bool push_bytes(Tok kind, const char* v, std::uint32_t size) {
    return push(kind, [&](Token& t) {
      t.p = v;
      t.size = size;
    });
  }
  bool open(Tok kind, std::uint32_t n) {
    push(kind, [&](Token& t) {
      t.size = n;
      t.opaque = depth_ == kDeepestRecorded;
    });
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::vector<Token>& tape_;
  int depth_ = 0;
  bool malformed_ = false;
  bool truncated_ = false;
};

// Index just past the value that starts at `i`.
std::size_t skip(const std::vector<Token>& tape, std::size_t i) {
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

std::string_view bytes_of(const Token& t) { return {t.p, t.size}; }

// Map keys are texts; a key of any other kind matches no listed name and is therefore ignored.
std::optional<std::string_view> key_text(const Token& t) {
  if (t.kind == Tok::Str || t.kind == Tok::Bin) return bytes_of(t);
  return std::nullopt;
}

const char* kind_name(const Token& t) {
  switch (t.kind) {
    case Tok::Nil: return "nil";
    case Tok::Bool: return "boolean";
    case Tok::UInt: return "unsigned integer";
    case Tok::NegInt: return "negative integer";
    case Tok::Float32:
    case Tok::Float64: return "float";
    case Tok::Str: return "string";
    case Tok::Bin: return "binary";
    case Tok::Ext: return "extension";
    case Tok::Array: return "array";
    case Tok::Map: return "map";
  }
  return "value";
}

// Outside text goes into error messages: keep it short and escaped.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  if (!detail::valid_utf8(text)) return "(invalid UTF-8)";
  if (text.size() <= kShown) return fmt::format("{:?}", text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{:?}...", text.substr(0, cut));
}

enum class FieldType : std::uint8_t { Text, Float, I32, I64, OptText, List };

struct FieldDef {
  std::string_view name;
  FieldType type;
  bool required;
};

struct FieldValue {
  std::string_view text;
  double f = 0.0;
  std::int64_t i = 0;
  std::size_t list = 0;  // tape index of the array
  bool present = false;  // for OptText: a text was given (nil counts as absent)
};

const char* expected_name(FieldType type) {
  switch (type) {
    case FieldType::Text: return "a text";
    case FieldType::Float: return "a number";
    case FieldType::I32: return "a signed 32-bit integer";
    case FieldType::I64: return "a signed 64-bit integer";
    case FieldType::OptText: return "a text or nil";
    case FieldType::List: return "an array";
  }
  return "a value";
}

std::optional<std::string_view> read_text(const Token& t) {
  if (t.kind != Tok::Str && t.kind != Tok::Bin) return std::nullopt;
  const std::string_view s = bytes_of(t);
  if (!detail::valid_utf8(s)) return std::nullopt;
  return s;
}

// Reads one value by its field type; false when the value does not qualify.
bool read_field(const Token& t, std::size_t index, FieldType type, FieldValue& out) {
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
        case Tok::UInt: out.f = static_cast<double>(t.u); return true;
        case Tok::NegInt: out.f = static_cast<double>(t.i); return true;
        case Tok::Float32:
        case Tok::Float64: out.f = t.d; return true;
        default: return false;
      }
    case FieldType::I32:
      if (t.kind == Tok::UInt && t.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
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
      out.list = index;
      return true;
  }
  return false;
}

std::string wrong_value(std::string_view field, FieldType type, const Token& t) {
  std::string got = kind_name(t);
  if (t.kind == Tok::UInt) got = fmt::format("{}", t.u);
  if (t.kind == Tok::NegInt) got = fmt::format("{}", t.i);
  if ((t.kind == Tok::Str || t.kind == Tok::Bin) && !detail::valid_utf8(bytes_of(t))) got += " with invalid UTF-8";
  return fmt::format("invalid value for \"{}\": expected {}, got {}", field, expected_name(type), got);
}

// The fields of one map-like record: each listed key once, unlisted keys ignored, required keys present.
template <std::size_t N>
class FieldSet {
 public:
  explicit FieldSet(const std::array<FieldDef, N>& defs) : defs_(defs) {}

  // False with `error` set when the entry breaks a rule.
  bool take(std::string_view key, const std::vector<Token>& tape, std::size_t value, std::string& error) {
    for (std::size_t f = 0; f < N; ++f) {
      if (defs_[f].name != key) continue;
      if (seen_ & (1U << f)) {
        error = fmt::format("duplicate key \"{}\"", key);
        return false;
      }
      seen_ |= 1U << f;
      if (!read_field(tape[value], value, defs_[f].type, values_[f])) {
        error = wrong_value(key, defs_[f].type, tape[value]);
        return false;
      }
      return true;
    }
    return true;
  }

  bool take_positional(std::size_t f, const std::vector<Token>& tape, std::size_t value, std::string& error) {
    seen_ |= 1U << f;
    if (!read_field(tape[value], value, defs_[f].type, values_[f])) {
      error = wrong_value(defs_[f].name, defs_[f].type, tape[value]);
      return false;
    }
    return true;
  }

  bool finish(std::string& error) const {
    for (std::size_t f = 0; f < N; ++f) {
      if (defs_[f].required && !(seen_ & (1U << f))) {
        error = fmt::format("missing key \"{}\"", defs_[f].name);
        return false;
      }
    }
    return true;
  }

  const FieldValue& operator[](std::size_t f) const { return values_[f]; }
  std::string text(std::size_t f) const { return std::string(values_[f].text); }
  std::int32_t i32(std::size_t f) const { return static_cast<std::int32_t>(values_[f].i); }

 private:
  const std::array<FieldDef, N>& defs_;
  std::array<FieldValue, N> values_{};
  std::uint32_t seen_ = 0;
};

constexpr FieldDef kSymbol{"symbol", FieldType::Text, true};

constexpr std::array<FieldDef, 7> kDepthFields{{kSymbol,
                                                {"position", FieldType::I32, true},
                                                {"operation", FieldType::I32, true},
                                                {"side", FieldType::Text, true},
                                                {"price", FieldType::Float, true},
                                                {"size", FieldType::I64, true},
                                                {"exchange", FieldType::Text, false}}};
constexpr std::array<FieldDef, 5> kTradeFields{{kSymbol,
                                                {"time", FieldType::Text, true},
                                                {"price", FieldType::Float, true},
                                                {"size", FieldType::I64, true},
                                                {"exchange", FieldType::Text, false}}};
constexpr std::array<FieldDef, 3> kRtVolumeFields{
    {kSymbol, {"total_volume", FieldType::Float, true}, {"vwap", FieldType::Float, true}}};
constexpr std::array<FieldDef, 4> kContractInfoFields{{kSymbol,
                                                       {"long_name", FieldType::Text, true},
                                                       {"industry", FieldType::Text, true},
                                                       {"category", FieldType::Text, true}}};
constexpr std::array<FieldDef, 3> kSnapshotFields{
    {kSymbol, {"bids", FieldType::List, true}, {"asks", FieldType::List, true}}};
constexpr std::array<FieldDef, 2> kDepthStatusFields{{kSymbol, {"message", FieldType::Text, true}}};
constexpr std::array<FieldDef, 4> kLuldFields{{kSymbol,
                                               {"limit_up", FieldType::Float, true},
                                               {"limit_down", FieldType::Float, true},
                                               {"indicator", FieldType::OptText, false}}};
// In this order also the elements of an entry written as an array.
constexpr std::array<FieldDef, 5> kEntryFields{{{"position", FieldType::I32, true},
                                                {"side", FieldType::Text, true},
                                                {"price", FieldType::Float, true},
                                                {"size", FieldType::I64, true},
                                                {"exchange", FieldType::Text, false}}};

constexpr std::string_view kKindList = "depth, trade, rt_volume, contract_info, snapshot, depth_status, luld";

struct KeptEntry {
  std::string_view key;
  std::size_t value;
};

struct Scratch {
  std::vector<Token> tape;
  std::vector<KeptEntry> kept;
};

class FrameDecoder {
 public:
  explicit FrameDecoder(Scratch& scratch) : tape_(scratch.tape), kept_(scratch.kept) {}

  orvane::runtime::Result<L2Envelope, DecodeError> decode(std::span<const std::uint8_t> frame) {
    tape_.clear();
    kept_.clear();
    TapeBuilder builder(tape_);
    const bool parsed = msgpack::parse(reinterpret_cast<const char*>(frame.data()), frame.size(), builder);
    if (!parsed) {
      return fail(builder.truncated() ? "truncated MessagePack" : "malformed MessagePack");
    }
    const Token& root = tape_[0];
    if (root.kind != Tok::Map) return fail(fmt::format("frame is not a map but {}", kind_name(root)));

    std::optional<std::uint64_t> seq;
    std::size_t i = 1;
    for (std::uint32_t e = 0; e < root.size; ++e) {
      const std::size_t key_at = i;
      const std::size_t value_at = skip(tape_, key_at);
      i = skip(tape_, value_at);
      const auto key = key_text(tape_[key_at]);
      if (!key) continue;
      if (*key == "seq") {
        if (seq) return fail("duplicate key \"seq\"");
        const Token& v = tape_[value_at];
        if (v.kind != Tok::UInt) {
          return fail(fmt::format("invalid value for \"seq\": expected an unsigned 64-bit integer, got {}",
                                  v.kind == Tok::NegInt ? fmt::format("{}", v.i) : std::string(kind_name(v))));
        }
        seq = v.u;
        continue;
      }
      kept_.push_back({*key, value_at});
    }
    if (!seq) return fail("missing key \"seq\"");

    std::optional<std::size_t> type_at;
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key != "type") continue;
      if (type_at) return fail("duplicate key \"type\"");
      type_at = k;
    }
    if (!type_at) return fail("missing key \"type\"");
    const Token& type_token = tape_[kept_[*type_at].value];
    const auto type = read_text(type_token);
    if (!type) return fail(wrong_value("type", FieldType::Text, type_token));
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(*type_at));

    L2Envelope envelope;
    envelope.seq = *seq;
    if (!build_body(*type, envelope.body)) return unexpected(DecodeError{std::move(error_)});
    return envelope;
  }

 private:
  orvane::runtime::Unexpected<DecodeError> fail(std::string message) {
    return unexpected(DecodeError{std::move(message)});
  }

  template <std::size_t N>
  bool fill(FieldSet<N>& fields) {
    for (const KeptEntry& e : kept_) {
      if (!fields.take(e.key, tape_, e.value, error_)) return false;
    }
    return fields.finish(error_);
  }

  bool build_body(std::string_view type, L2Message& body) {
    if (type == "depth") {
      FieldSet fields(kDepthFields);
      if (!fill(fields)) return false;
      body = L2Depth{fields.text(0), fields.i32(1), fields.i32(2), fields.text(3),
                     fields[4].f,    fields[5].i,   fields.text(6)};
      return true;
    }
    if (type == "trade") {
      FieldSet fields(kTradeFields);
      if (!fill(fields)) return false;
      body = L2Trade{fields.text(0), fields.text(1), fields[2].f, fields[3].i, fields.text(4)};
      return true;
    }
    if (type == "rt_volume") {
      FieldSet fields(kRtVolumeFields);
      if (!fill(fields)) return false;
      body = L2RtVolume{fields.text(0), fields[1].f, fields[2].f};
      return true;
    }
    if (type == "contract_info") {
      FieldSet fields(kContractInfoFields);
      if (!fill(fields)) return false;
      body = L2ContractInfo{fields.text(0), fields.text(1), fields.text(2), fields.text(3)};
      return true;
    }
    if (type == "snapshot") {
      FieldSet fields(kSnapshotFields);
      if (!fill(fields)) return false;
      L2Snapshot snapshot{fields.text(0), {}, {}};
      if (!read_entries("bids", fields[1].list, snapshot.bids)) return false;
      if (!read_entries("asks", fields[2].list, snapshot.asks)) return false;
      body = std::move(snapshot);
      return true;
    }
    if (type == "depth_status") {
      FieldSet fields(kDepthStatusFields);
      if (!fill(fields)) return false;
      body = L2DepthStatus{fields.text(0), fields.text(1)};
      return true;
    }
    if (type == "luld") {
      FieldSet fields(kLuldFields);
      if (!fill(fields)) return false;
      std::optional<std::string> indicator;
      if (fields[3].present) indicator.emplace(fields[3].text);
      body = L2Luld{fields.text(0), fields[1].f, fields[2].f, std::move(indicator)};
      return true;
    }
    error_ = fmt::format("unknown message type {}, expected one of {}", quoted(type), kKindList);
    return false;
  }

  bool read_entries(std::string_view list_name, std::size_t list_at, std::vector<SnapshotEntry>& out) {
    const Token& list = tape_[list_at];
    // The parse succeeded, so every element the header announces is on the tape.
    out.reserve(list.size);
    std::size_t i = list_at + 1;
    for (std::uint32_t n = 0; n < list.size; ++n) {
      const std::size_t entry_at = i;
      i = skip(tape_, entry_at);
      if (!read_entry(entry_at, out.emplace_back())) {
        error_ = fmt::format("snapshot \"{}\" entry {}: {}", list_name, n, error_);
        return false;
      }
    }
    return true;
  }

  bool read_entry(std::size_t at, SnapshotEntry& entry) {
    const Token& t = tape_[at];
    FieldSet fields(kEntryFields);
    if (t.kind == Tok::Map) {
      std::size_t i = at + 1;
      for (std::uint32_t e = 0; e < t.size; ++e) {
        const std::size_t key_at = i;
        const std::size_t value_at = skip(tape_, key_at);
        i = skip(tape_, value_at);
        const auto key = key_text(tape_[key_at]);
        if (key && !fields.take(*key, tape_, value_at, error_)) return false;
      }
      if (!fields.finish(error_)) return false;
    } else if (t.kind == Tok::Array) {
      if (t.size < 4 || t.size > 5) {
        error_ = fmt::format("an array entry needs 4 or 5 elements, got {}", t.size);
        return false;
      }
      std::size_t i = at + 1;
      for (std::uint32_t f = 0; f < t.size; ++f) {
        if (!fields.take_positional(f, tape_, i, error_)) return false;
        i = skip(tape_, i);
      }
    } else {
      error_ = fmt::format("expected a map or an array, got {}", kind_name(t));
      return false;
    }
    entry.position = fields.i32(0);
    entry.side = fields.text(1);
    entry.price = fields[2].f;
    entry.size = fields[3].i;
    entry.exchange = fields.text(4);
    return true;
  }

  std::vector<Token>& tape_;
  std::vector<KeptEntry>& kept_;
  std::string error_;
};

// A frame is at most a megabyte; a tape that grew past this for one odd frame is not kept around.
constexpr std::size_t kTapeKept = 1U << 16;

}  // namespace

orvane::runtime::Result<L2Envelope, DecodeError> decode_l2_frame(std::span<const std::uint8_t> frame) {
  // The tape is reused frame after frame, so steady decoding allocates only the records themselves.
  thread_local Scratch scratch;
  struct Trim {
    Scratch& s;
    ~Trim() {
      if (s.tape.capacity() > kTapeKept) std::vector<Token>().swap(s.tape);
      if (s.kept.capacity() > kTapeKept) std::vector<KeptEntry>().swap(s.kept);
    }
  } trim{scratch};
  try {
    return FrameDecoder(scratch).decode(frame);
  } catch (const std::exception& e) {
    // msgpack reports a few malformed headers, and the allocator its failures, by throwing.
    return unexpected(DecodeError{fmt::format("cannot decode frame: {}", e.what())});
  }
}

}  // namespace depthscope
