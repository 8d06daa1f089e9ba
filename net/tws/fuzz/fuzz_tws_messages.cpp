// Feeds arbitrary bytes to what the reader thread does with a frame it has cut from the stream: the message
// decoder at the server version the handshake agreed on, and the request-id look-up it falls back on when a
// message cannot be read. The handshake's answer and the field reader itself are driven too.
//
// The first byte chooses: its low three bits the server version (169 + 0..7), the rest what to read —
//   0  a message of the kind the second byte picks (its id is written in front of the remaining bytes), so
//      that every decoder is reached without the fuzzer having to spell an id;
//   1  the remaining bytes as a whole payload, id included (unknown and unreadable ids);
//   2  the remaining bytes as the server's hello;
//   3  a field-reader script: the second byte says how many of the next bytes are read operations, the rest
//      is the payload they read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "net/tws/messages.hpp"
#include "net/tws/protocol.hpp"
#include "net/tws/wire.hpp"

namespace {

namespace tws = orvane::net::tws;

constexpr int kIds[] = {
    tws::in::kTickPrice,       tws::in::kTickSize,        tws::in::kOrderStatus,    tws::in::kErrMsg,
    tws::in::kOpenOrder,       tws::in::kNextValidId,     tws::in::kContractData,   tws::in::kExecutionData,
    tws::in::kMarketDepth,     tws::in::kMarketDepthL2,   tws::in::kManagedAccts,   tws::in::kTickString,
    tws::in::kContractDataEnd, tws::in::kOpenOrderEnd,    tws::in::kCommissionReport, tws::in::kPositionData,
    tws::in::kPositionEnd,     tws::in::kAccountSummary,  tws::in::kAccountSummaryEnd, tws::in::kSymbolSamples,
    tws::in::kPnl,             tws::in::kTickByTick,
};

void read_message(std::string_view payload, int server_version) {
  auto decoded = tws::decode_message(payload, server_version);
  // The reader thread looks up the request of every message it could not read.
  if (!decoded) (void)tws::request_id_of(payload);
}

// Once a read has failed, every later read answers its empty value and the first error stays: a decoder
// reads straight through and checks once, so a read after the failure that returned data would go unseen.
void run_script(std::string_view ops, std::string_view payload) {
  tws::FieldReader r(payload);
  std::optional<std::string> first_error;
  for (const char op : ops) {
    const bool failed_before = !r.ok();
    bool empty = true;
    switch (static_cast<unsigned char>(op) % 8) {
      case 0: empty = r.text().empty(); break;
      case 1: empty = r.integer() == 0; break;
      case 2: empty = !r.optional_integer(); break;
      case 3: empty = r.number() == 0; break;
      case 4: empty = !r.optional_number(); break;
      case 5: empty = !r.decimal(); break;
      case 6: empty = !r.boolean(); break;
      default: r.skip(static_cast<unsigned char>(op) / 8 % 4); break;
    }
    if (failed_before) {
      if (!empty || r.ok() || r.error() != *first_error) std::abort();
    } else if (!r.ok()) {
      first_error = r.error();
      if (first_error->empty()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int server_version = tws::kMinServerVersion + (data[0] & 7);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] >> 3) % 4) {
    case 0: {
      if (rest.empty()) return 0;
      const int id = kIds[static_cast<unsigned char>(rest[0]) % std::size(kIds)];
      read_message(std::to_string(id) + '\0' + std::string(rest.substr(1)), server_version);
      break;
    }
    case 1: read_message(rest, server_version); break;
    case 2: (void)tws::decode_server_hello(rest); break;
    default: {
      if (rest.empty()) return 0;
      const std::size_t ops = std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
      run_script(rest.substr(1, ops), rest.substr(1 + ops));
      break;
    }
  }
  return 0;
}
