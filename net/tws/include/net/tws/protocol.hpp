#pragma once
// Message ids and server versions of the TWS socket protocol that this client speaks.
#include <cstdint>

namespace orvane::net::tws {

// The range sent in the handshake. The server answers the highest version it shares with us. From server
// version 201 on the server may switch messages to protobuf, which this client does not read, so the range
// ends well below it; 169 is the first version whose cancelOrder carries the manual cancel time.
inline constexpr int kMinServerVersion = 169;
inline constexpr int kMaxServerVersion = 176;

// Versions inside the range at which a message we encode or decode changes shape.
namespace server_version {
inline constexpr int kPegBestPegMidOffsets = 170;  // placeOrder: offsets for PEG BEST / PEG MID, IBKRATS min qty
inline constexpr int kBondIssuerId = 176;          // symbolSamples: description, issuer id; contract issuer id
}  // namespace server_version

// Messages the client sends.
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
}  // namespace out

// Messages the server sends that this client reads.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
inline constexpr int kTickByTick = 99;
}  // namespace in

}  // namespace orvane::net::tws
