// decode_l2_frame against msgpack's own readers on the same bytes: unpack into an object tree (what a
// decoder built on unpack pays before reading a field) and parse with a visitor that does nothing
// (the floor for any decoder on msgpack).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <msgpack.hpp>
#include <span>
#include <string>

#include "depthscope/l2_message.hpp"

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// The header from pack_str carries a length alone, so the same number of body bytes has to follow
// at once, or a reader takes the next value's bytes as text.
void str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// The 9 is written ahead of the fields and nothing here checks it: a key added or dropped below
// must change it too, or a reader stops short or runs past the end.
std::string depth_frame() {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(9);
  str(pk, "seq");
  pk.pack_uint64(123456);
  str(pk, "type");
  str(pk, "depth");
  str(pk, "symbol");
  str(pk, "AAPL");
  str(pk, "position");
  pk.pack_int32(3);
  str(pk, "operation");
  pk.pack_int32(1);
  str(pk, "side");
  str(pk, "bid");
  str(pk, "price");
  pk.pack_double(187.43);
  str(pk, "size");
  pk.pack_int64(1200);
  str(pk, "exchange");
  str(pk, "NSDQ");
  // Copies by pointer and length, since packed bytes may contain zeros and buf frees its memory on
  // return.
  return {buf.data(), buf.size()};
}

// Three of the five map entries are written before the loop; its two passes add the bids and asks
// arrays.
std::string snapshot_frame(int rows_per_side) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(5);
  str(pk, "seq");
  pk.pack_uint64(1);
  str(pk, "type");
  str(pk, "snapshot");
  str(pk, "symbol");
  str(pk, "AAPL");
  for (const char* side : {"bids", "asks"}) {
    str(pk, side);
    pk.pack_array(static_cast<std::uint32_t>(rows_per_side));
    for (int i = 0; i < rows_per_side; ++i) {
      pk.pack_map(5);
      str(pk, "position");
      pk.pack_int32(i);
      str(pk, "side");
      str(pk, side[0] == 'b' ? "bid" : "ask");
      str(pk, "price");
      // Prices move away from 187.43 on both sides: row 0 gives bid 187.42 and ask 187.44, row 29
      // gives 187.13 and 187.73.
      pk.pack_double(187.43 + (side[0] == 'b' ? -0.01 : 0.01) * (i + 1));
      str(pk, "size");
      pk.pack_int64(100 * (i + 1));
      str(pk, "exchange");
      str(pk, i % 2 ? "ARCA" : "NSDQ");
    }
  }
  return {buf.data(), buf.size()};
}

// A view without a copy, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void run_decode(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto r = orvane::depthscope::decode_l2_frame(bytes(frame));
    // A failed decode ends the run with its message, so that an early exit is not reported as a
    // fast decode.
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void run_unpack(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    // The handle owns the tree's memory and is destroyed within the iteration, so freeing it is
    // timed along with building it.
    msgpack::object_handle oh = msgpack::unpack(frame.data(), frame.size());
    benchmark::DoNotOptimize(oh.get());
  }
  state.SetItemsProcessed(state.iterations());
}

void run_null_parse(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    msgpack::null_visitor v;
    benchmark::DoNotOptimize(msgpack::parse(frame.data(), frame.size(), v));
  }
  state.SetItemsProcessed(state.iterations());
}

// Both frames are encoded once, during static initialization, which keeps packing out of the
// timings and gives the three readers identical bytes.
const std::string kDepth = depth_frame();
const std::string kSnapshot = snapshot_frame(30);

void BM_DecodeDepthFrame(benchmark::State& s) {
  run_decode(s, kDepth);
}
void BM_UnpackDepthFrame(benchmark::State& s) {
  run_unpack(s, kDepth);
}
void BM_NullParseDepthFrame(benchmark::State& s) {
  run_null_parse(s, kDepth);
}
void BM_DecodeSnapshot30x30(benchmark::State& s) {
  run_decode(s, kSnapshot);
}
void BM_UnpackSnapshot30x30(benchmark::State& s) {
  run_unpack(s, kSnapshot);
}
void BM_NullParseSnapshot30x30(benchmark::State& s) {
  run_null_parse(s, kSnapshot);
}

BENCHMARK(BM_DecodeDepthFrame);
BENCHMARK(BM_UnpackDepthFrame);
BENCHMARK(BM_NullParseDepthFrame);
BENCHMARK(BM_DecodeSnapshot30x30);
BENCHMARK(BM_UnpackSnapshot30x30);
BENCHMARK(BM_NullParseSnapshot30x30);

}  // namespace
