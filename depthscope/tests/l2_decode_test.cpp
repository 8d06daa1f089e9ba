/*
 * Checks that decode_l2_frame turns a MessagePack map into a typed envelope and answers faulty
 * input with an error text that points at the fault. Two tables drive most of it: each row holds a
 * frame built from test Values, which decode packs to bytes and hands to the decoder, and the
 * row's outcome is compared with an expected envelope or searched for a piece of error text. Rows
 * are mostly one-key edits of a good base frame, so a failure points at one rule. The single tests
 * at the end cover what needs raw bytes or a loop: trailing data, truncation, deep nesting,
 * non-finite prices and message length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "depthscope/l2_message.hpp"
#include "msgpack_value.hpp"
#include "printers.hpp"

namespace orvane::depthscope {
namespace {

using test::Array;
using test::Bin;
using test::kNil;
using test::Map;
using test::plus;
using test::Raw;
using test::Value;
using test::with;
using test::without;

// The good depth frame the tables edit. It must stay in step with kDepthBody and with the default
// seq of depth_envelope, because rows change one key here and one field there and expect
// everything else to match. The edits work on copies, so no row affects another.
const Map kDepth{{"seq", 7u},     {"type", "depth"}, {"symbol", "AAPL"}, {"position", 0},     {"operation", 1},
                 {"side", "bid"}, {"price", 10.5},   {"size", 200},      {"exchange", "NSDQ"}};

// Wraps a body with seq 7, the value kDepth carries; only the rows that change the frame's seq
// pass another one.
L2Envelope depth_envelope(L2Depth d, std::uint64_t seq = 7) {
  return L2Envelope{seq, std::move(d)};
}
// The fields are filled by position, in the order symbol, position, operation, side, price, size,
// exchange. A reordering of the struct's members would silently swap neighbours of compatible
// types, such as position and operation.
const L2Depth kDepthBody{"AAPL", 0, 1, "bid", 10.5, 200, "NSDQ"};

// Gives the expected body for a one-field edit of kDepth. The parameter is a plain function
// pointer, so a lambda passed here must not capture anything.
L2Depth depth_with(void (*edit)(L2Depth&)) {
  L2Depth d = kDepthBody;
  edit(d);
  return d;
}

// Packs the frame and decodes it in one step. The bytes need a named string because as_bytes
// returns only a view, which must stay valid during the call. They are gone once this returns, so
// a result that kept views into its input would dangle in the tests.
orvane::runtime::Result<L2Envelope, DecodeError> decode(const Value& frame) {
  const std::string bytes = test::packed(frame);
  return decode_l2_frame(test::as_bytes(bytes));
}

// A frame and the envelope it must give. The name becomes the suffix of the test's name, so it has
// to be unique within the table and made of letters, digits and underscores, or GoogleTest refuses
// it.
struct GoodFrame {
  const char* name;
  Value frame;
  L2Envelope expected;
};

class DecodesFrame : public testing::TestWithParam<GoodFrame> {};

// The assertion stops the test before the result is dereferenced, since a failed decode holds no
// envelope; the decoder's own message is printed instead.
TEST_P(DecodesFrame, IntoTheExpectedEnvelope) {
  const auto result = decode(GetParam().frame);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, GetParam().expected);
}

// Lacks both lists on purpose. As neither key is present, with() appends bids and asks rather than
// replacing them, and a row can leave one out to get a missing-key error.
const Map kSnapshotBase{{"seq", 3u}, {"type", "snapshot"}, {"symbol", "AAPL"}};

// The numeric rows fix the edges of each conversion. The largest uint64, 18446744073709551615, has
// no exact double and rounds to 18446744073709551616.0, while 10.25 is exact in float32 and so
// widens unchanged. A size of 9223372036854775807 sent as unsigned still fits int64. The
// unlisted-key row holds "extra" twice, an integer key, and limit_up, which has a meaning in luld
// frames but none in depth: duplicates and wrong types count only for keys the frame's own type
// reads.
INSTANTIATE_TEST_SUITE_P(
    L2Frames, DecodesFrame,
    testing::Values(
        GoodFrame{"depth", kDepth, depth_envelope(kDepthBody)},
        GoodFrame{"depth_without_exchange", without(kDepth, "exchange"),
                  depth_envelope(depth_with([](L2Depth& d) { d.exchange.clear(); }))},
        GoodFrame{"keys_in_any_order",
                  Map{{"exchange", "NSDQ"}, {"size", 200}, {"price", 10.5}, {"side", "bid"}, {"operation", 1},
                      {"position", 0}, {"symbol", "AAPL"}, {"type", "depth"}, {"seq", 7u}},
                  depth_envelope(kDepthBody)},
        GoodFrame{"integer_price_widens", with(kDepth, "price", 10),
                  depth_envelope(depth_with([](L2Depth& d) { d.price = 10.0; }))},
        GoodFrame{"negative_integer_price", with(kDepth, "price", -3),
                  depth_envelope(depth_with([](L2Depth& d) { d.price = -3.0; }))},
        GoodFrame{"float32_price_widens", with(kDepth, "price", 10.25f),
                  depth_envelope(depth_with([](L2Depth& d) { d.price = 10.25; }))},
        GoodFrame{"uint64_max_price", with(kDepth, "price", std::numeric_limits<std::uint64_t>::max()),
                  depth_envelope(depth_with([](L2Depth& d) { d.price = 18446744073709551616.0; }))},
        GoodFrame{"position_limits_low", with(kDepth, "position", std::int64_t{-2147483648}),
                  depth_envelope(depth_with([](L2Depth& d) { d.position = std::numeric_limits<std::int32_t>::min(); }))},
        GoodFrame{"position_limits_high", with(kDepth, "position", std::int64_t{2147483647}),
                  depth_envelope(depth_with([](L2Depth& d) { d.position = std::numeric_limits<std::int32_t>::max(); }))},
        GoodFrame{"size_int64_min", with(kDepth, "size", std::numeric_limits<std::int64_t>::min()),
                  depth_envelope(depth_with([](L2Depth& d) { d.size = std::numeric_limits<std::int64_t>::min(); }))},
        GoodFrame{"size_int64_max_as_uint64",
                  with(kDepth, "size", std::uint64_t{9223372036854775807ULL}),
                  depth_envelope(depth_with([](L2Depth& d) { d.size = std::numeric_limits<std::int64_t>::max(); }))},
        // int8 and int64 formats holding non-negative values: the value counts, not the encoding.
        GoodFrame{"signed_encoding_of_positive_size", with(kDepth, "size", Raw{"\xd0\x05"}),
                  depth_envelope(depth_with([](L2Depth& d) { d.size = 5; }))},
        GoodFrame{"signed_encoding_of_seq", with(kDepth, "seq", Raw{std::string("\xd3\0\0\0\0\0\0\0\x09", 9)}),
                  depth_envelope(kDepthBody, 9)},
        GoodFrame{"seq_max", with(kDepth, "seq", std::numeric_limits<std::uint64_t>::max()),
                  depth_envelope(kDepthBody, std::numeric_limits<std::uint64_t>::max())},
        GoodFrame{"texts_as_utf8_binaries",
                  with(with(kDepth, "symbol", Bin{"AAPL"}), "exchange", Bin{"B\xc3\xb6rse"}),
                  depth_envelope(depth_with([](L2Depth& d) { d.exchange = "B\xc3\xb6rse"; }))},
        GoodFrame{"unlisted_keys_ignored_whatever_their_value",
                  plus(plus(plus(plus(kDepth, "limit_up", "not a number"), "extra", Array{Map{{"a", Array{1, 2}}}}),
                            42, "an integer key"),
                       "extra", kNil),
                  depth_envelope(kDepthBody)},
        GoodFrame{"map16_frame",
                  [] {
                    // Nine keys plus twenty make 29. The one-byte map header holds at most 15
                    // entries, so the packer has to move to the 16-bit count.
                    Map m = kDepth;
                    for (int i = 0; i < 20; ++i) m = plus(m, "pad" + std::to_string(i), i);
                    return Value(m);
                  }(),
                  depth_envelope(kDepthBody)},
        GoodFrame{"trade",
                  Map{{"seq", 1u}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:00.123"}, {"price", 10.5},
                      {"size", 100}, {"exchange", "ARCA"}},
                  L2Envelope{1, L2Trade{"AAPL", "09:30:00.123", 10.5, 100, "ARCA"}}},
        GoodFrame{"trade_without_exchange",
                  Map{{"seq", 1u}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "t"}, {"price", 1}, {"size", 1}},
                  L2Envelope{1, L2Trade{"AAPL", "t", 1.0, 1, ""}}},
        GoodFrame{"rt_volume",
                  Map{{"seq", 2u}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 1000000},
                      {"vwap", 10.25}},
                  L2Envelope{2, L2RtVolume{"AAPL", 1000000.0, 10.25}}},
        GoodFrame{"contract_info",
                  Map{{"seq", 2u}, {"type", "contract_info"}, {"symbol", "AAPL"}, {"long_name", "Apple Inc"},
                      {"industry", "Technology"}, {"category", "Computers"}},
                  L2Envelope{2, L2ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"}}},
        GoodFrame{"depth_status",
                  Map{{"seq", 2u}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", "Depth subscribed"}},
                  L2Envelope{2, L2DepthStatus{"AAPL", "Depth subscribed"}}},
        GoodFrame{"luld_indicator_left_out",
                  Map{{"seq", 4u}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 11.0}, {"limit_down", 9}},
                  L2Envelope{4, L2Luld{"AAPL", 11.0, 9.0, std::nullopt}}},
        GoodFrame{"luld_indicator_nil",
                  Map{{"seq", 4u}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 11.0}, {"limit_down", 9.0},
                      {"indicator", kNil}},
                  L2Envelope{4, L2Luld{"AAPL", 11.0, 9.0, std::nullopt}}},
        GoodFrame{"luld_indicator_text",
                  Map{{"seq", 4u}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 11.0}, {"limit_down", 9.0},
                      {"indicator", "A"}},
                  L2Envelope{4, L2Luld{"AAPL", 11.0, 9.0, "A"}}},
        GoodFrame{"snapshot_of_maps_and_arrays",
                  with(with(kSnapshotBase, "bids",
                            Array{Map{{"position", 0}, {"side", "bid"}, {"price", 10.0}, {"size", 100},
                                      {"exchange", "NSDQ"}},
                                  Array{1, "bid", 9.99, 50}}),
                       "asks",
                       Array{Array{0, "ask", 10.01, 70, "ARCA"},
                             Map{{"size", 5}, {"price", 10.02}, {"side", "ask"}, {"position", 1}, {"note", 1}}}),
                  L2Envelope{3, L2Snapshot{"AAPL",
                                           {{0, "bid", 10.0, 100, "NSDQ"}, {1, "bid", 9.99, 50, ""}},
                                           {{0, "ask", 10.01, 70, "ARCA"}, {1, "ask", 10.02, 5, ""}}}}},
        GoodFrame{"snapshot_empty_lists", with(with(kSnapshotBase, "bids", Array{}), "asks", Array{}),
                  L2Envelope{3, L2Snapshot{"AAPL", {}, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame and a fragment of the error it must cause. Most fragments include the quotes around the
// key, so that the bare word elsewhere in a message does not satisfy the row.
struct BadFrame {
  const char* name;
  Value frame;
  const char* names;  // what the error text must mention
};

class RejectsFrame : public testing::TestWithParam<BadFrame> {};

// Looks for a substring rather than the full text, which leaves the wording free to change around
// the named fault. The first assertion guards error(), which has nothing to give when decoding
// succeeded.
TEST_P(RejectsFrame, WithAnErrorNamingTheFault) {
  const auto result = decode(GetParam().frame);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(GetParam().names), std::string::npos) << result.error().message;
}

// A complete snapshot with empty lists, which the accepting table shows to be good, so a row built
// on it is refused only for its own edit. It must be defined after kSnapshotBase: namespace-scope
// objects in one source file are initialised in order of definition.
const Map kSnapshotOk = with(with(kSnapshotBase, "bids", Array{}), "asks", Array{});

// Some rows also settle which fault wins. In the faulty-snapshot row the first entry already has
// too few elements, yet the invalid byte in the second must be reported, so broken MessagePack
// outranks a broken rule. The limits are one step outside what the accepting table takes:
// 2147483648 and -2147483649 for position, 9223372036854775808 for size. Entry numbers count from
// zero, so a scalar after one good entry is "entry 1".
INSTANTIATE_TEST_SUITE_P(
    L2Frames, RejectsFrame,
    testing::Values(
        BadFrame{"array_frame", Array{7u, "depth"}, "not a map"},
        BadFrame{"integer_frame", 5, "not a map"},
        BadFrame{"malformed", Raw{"\xc1"}, "malformed"},
        BadFrame{"truncated_map", Raw{"\x82\xa3seq\x07"}, "truncated"},
        BadFrame{"empty", Raw{""}, "truncated"},
        // Values nobody reads are still read as MessagePack, down to the last byte.
        BadFrame{"malformed_deep_in_an_unlisted_value", plus(kDepth, "extra", Raw{"\x91\x81\xa1k\x92\x01\xc1"}),
                 "malformed"},
        BadFrame{"truncated_string_in_an_unlisted_value", plus(kDepth, "extra", Raw{"\xd9\x40short"}), "truncated"},
        BadFrame{"ext_whose_size_overflows", plus(kDepth, "extra", Raw{"\xc9\xff\xff\xff\xff\x01"}),
                 "ext size overflow"},
        BadFrame{"malformed_inside_a_faulty_snapshot_entry",
                 with(kSnapshotOk, "bids", Array{Value(Array{0, "bid"}), Value(Array{Raw{"\xc1"}})}), "malformed"},
        BadFrame{"without_seq", without(kDepth, "seq"), "\"seq\""},
        BadFrame{"negative_seq", with(kDepth, "seq", -1), "\"seq\""},
        BadFrame{"float_seq", with(kDepth, "seq", 7.0), "\"seq\""},
        BadFrame{"seq_twice", plus(kDepth, "seq", 8u), "duplicate key \"seq\""},
        BadFrame{"without_type", without(kDepth, "type"), "\"type\""},
        BadFrame{"type_twice", plus(kDepth, "type", "depth"), "duplicate key \"type\""},
        BadFrame{"type_not_text", with(kDepth, "type", 1), "\"type\""},
        BadFrame{"unknown_type_named_and_kinds_listed", with(kDepth, "type", "quote"),
                 "\"quote\", expected one of depth, trade, rt_volume, contract_info, snapshot, depth_status, luld"},
        BadFrame{"type_differs_in_case", with(kDepth, "type", "Depth"), "\"Depth\""},
        BadFrame{"without_size", without(kDepth, "size"), "missing key \"size\""},
        BadFrame{"without_symbol", without(kDepth, "symbol"), "missing key \"symbol\""},
        BadFrame{"price_twice", plus(kDepth, "price", 10.6), "duplicate key \"price\""},
        BadFrame{"size_as_float", with(kDepth, "size", 200.0), "\"size\""},
        BadFrame{"size_above_int64", with(kDepth, "size", std::uint64_t{9223372036854775808ULL}), "\"size\""},
        BadFrame{"position_above_int32", with(kDepth, "position", std::int64_t{2147483648}), "\"position\""},
        BadFrame{"position_below_int32", with(kDepth, "position", std::int64_t{-2147483649}), "\"position\""},
        BadFrame{"price_nil", with(kDepth, "price", kNil), "\"price\""},
        BadFrame{"price_text", with(kDepth, "price", "10.5"), "\"price\""},
        BadFrame{"price_boolean", with(kDepth, "price", true), "\"price\""},
        BadFrame{"side_integer", with(kDepth, "side", 0), "\"side\""},
        BadFrame{"exchange_nil", with(kDepth, "exchange", kNil), "\"exchange\""},
        BadFrame{"string_with_invalid_utf8", with(kDepth, "exchange", "\xff\xfe"), "\"exchange\""},
        BadFrame{"binary_with_invalid_utf8", with(kDepth, "symbol", Bin{"\xc3\x28"}), "\"symbol\""},
        BadFrame{"luld_indicator_integer",
                 Map{{"seq", 4u}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 11.0}, {"limit_down", 9.0},
                     {"indicator", 1}},
                 "\"indicator\""},
        BadFrame{"trade_without_time",
                 Map{{"seq", 1u}, {"type", "trade"}, {"symbol", "AAPL"}, {"price", 1.0}, {"size", 1}}, "\"time\""},
        BadFrame{"contract_info_without_category",
                 Map{{"seq", 1u}, {"type", "contract_info"}, {"symbol", "A"}, {"long_name", "x"}, {"industry", "y"}},
                 "\"category\""},
        BadFrame{"snapshot_without_asks", with(kSnapshotBase, "bids", Array{}), "\"asks\""},
        BadFrame{"snapshot_bids_not_a_list", with(kSnapshotOk, "bids", Map{}), "\"bids\""},
        BadFrame{"snapshot_entry_of_six", with(kSnapshotOk, "asks", Array{Value(Array{0, "ask", 1.0, 1, "X", 0})}),
                 "4 or 5 elements, got 6"},
        BadFrame{"snapshot_entry_of_three", with(kSnapshotOk, "bids", Array{Value(Array{0, "bid", 1.0})}),
                 "4 or 5 elements, got 3"},
        BadFrame{"snapshot_entry_scalar", with(kSnapshotOk, "bids", Array{Array{0, "bid", 1.0, 1}, 5}),
                 "\"bids\" entry 1"},
        BadFrame{"snapshot_array_entry_wrong_type", with(kSnapshotOk, "bids", Array{Value(Array{0, "bid", 1.0, 1.5})}),
                 "\"size\""},
        BadFrame{"snapshot_map_entry_missing_price",
                 with(kSnapshotOk, "asks", Array{Map{{"position", 0}, {"side", "ask"}, {"size", 1}}}),
                 "missing key \"price\""},
        BadFrame{"key_repeated_past_any_small_counter",
                 [] {
                   // kDepth already has one price, so 256 more make 257. A count kept in eight
                   // bits would wrap to 1 and the key would look as if it had come once.
                   Map m = kDepth;
                   for (int i = 0; i < 256; ++i) m = plus(m, "price", 1.5);
                   return Value(m);
                 }(),
                 "duplicate key \"price\""},
        BadFrame{"snapshot_entry_key_repeated_past_any_small_counter",
                 [] {
                   // This entry starts without a size, so exactly 256 are added. An eight-bit
                   // count would wrap to 0 and the error would wrongly be a missing key instead of
                   // a duplicate one.
                   Map entry{{"position", 0}, {"side", "ask"}, {"price", 1.0}};
                   for (int i = 0; i < 256; ++i) entry = plus(entry, "size", 1);
                   return Value(with(kSnapshotOk, "asks", Array{entry}));
                 }(),
                 "duplicate key \"size\""},
        BadFrame{"snapshot_map_entry_key_twice",
                 with(kSnapshotOk, "asks",
                      Array{Map{{"position", 0}, {"side", "ask"}, {"size", 1}, {"price", 1.0}, {"size", 2}}}),
                 "duplicate key \"size\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The tail starts with 0xc1, a byte MessagePack leaves unused and the rejecting table reports as
// malformed. Success here therefore shows that reading stops at the end of the map.
TEST(DecodeL2Frame, IgnoresBytesAfterTheMap) {
  const std::string bytes = test::packed(kDepth) + "\xc1 trailing garbage";
  const auto result = decode_l2_frame(test::as_bytes(bytes));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, depth_envelope(kDepthBody));
}

// Cuts each frame at every length from zero to one byte short. The message is compared in full,
// because a cut frame must be reported as truncated and not as, say, lacking a key that was still
// to come.
TEST(DecodeL2Frame, RejectsEveryTruncationOfAGoodFrame) {
  const Map snapshot =
      with(with(kSnapshotBase, "bids",
                Array{Map{{"position", 0}, {"side", "bid"}, {"price", 10.0}, {"size", 100}, {"exchange", "NSDQ"}}}),
           // Value first: compilers differ on whether braces around one vector copy or nest it.
           "asks", Array{Value{Array{0, "ask", 10.01, 70, "ARCA"}}});
  for (const Map& frame : {kDepth, snapshot}) {
    const std::string bytes = test::packed(frame);
    // Decoding the whole frame first proves that the cut alone causes the failures below.
    const auto whole = decode_l2_frame(test::as_bytes(bytes));
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The shortened string is a temporary that lives until the end of this statement, long
      // enough for the call; the result is read after it has gone.
      const auto result = decode_l2_frame(test::as_bytes(bytes.substr(0, n)));
      ASSERT_FALSE(result.has_value()) << n << " bytes";
      EXPECT_EQ(result.error().message, "truncated MessagePack") << n << " bytes";
    }
  }
}

TEST(DecodeL2Frame, SkipsDeeplyNestedUnlistedValues) {
  // An unlisted value nested far below anything a rule reads.
  std::string nested(10000, '\x91');
  // Each of the 10000 bytes before this one opens an array of one element, so the innermost array
  // still needs a value. This nil supplies it; without it the frame would be truncated.
  nested += '\xc0';
  // "padding" is not in kDepth, so with() appends it and its value comes last in the bytes. Zero
  // packs into a single byte, which makes it easy to replace.
  const std::string head = test::packed(with(kDepth, "padding", 0));
  // Dropping that final byte leaves the key without a value, and the nested arrays take its place.
  // The map's entry count stays right, so no header has to be patched.
  const std::string bytes = head.substr(0, head.size() - 1) + nested;
  const auto result = decode_l2_frame(test::as_bytes(bytes));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, depth_envelope(kDepthBody));
}

TEST(DecodeL2Frame, KeepsNaNAndInfinityPrices) {
  for (const double price : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const auto result = decode(with(kDepth, "price", price));
    ASSERT_TRUE(result.has_value());
    const double got = std::get<L2Depth>(result->body).price;
    // NaN is unequal even to itself, so it needs isnan; infinity can be compared directly.
    EXPECT_TRUE(std::isnan(price) ? std::isnan(got) : got == price);
  }
}

// An unknown type is quoted in the error, so its length comes from the sender. The fixed list of
// kinds alone takes over 80 characters, which leaves the 5000-character name little of the 200
// allowed.
TEST(DecodeL2Frame, ShortensLongOutsideTextInErrors) {
  const auto result = decode(with(kDepth, "type", std::string(5000, 'x')));
  ASSERT_FALSE(result.has_value());
  EXPECT_LT(result.error().message.size(), 200U);
}

}  // namespace
}  // namespace orvane::depthscope
