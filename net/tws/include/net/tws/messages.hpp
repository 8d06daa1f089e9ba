#pragma once
// Decoding of the server's messages this system reads, and encoding of the requests it sends. Both depend on
// the server version that the handshake agreed on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/tws/records.hpp"
#include "net/tws/wire.hpp"

namespace orvane::net::tws {

using Message = std::variant<Notice, NextValidId, ManagedAccounts, PositionRow, PositionEnd, OpenOrder, OrderStatus,
                             OpenOrderEnd, ExecutionData, CommissionReport, AccountSummaryRow, AccountSummaryEnd, Pnl,
                             ContractDetails, ContractDetailsEnd, SymbolSamples, DepthRow, TickByTick, TickPrice,
                             TickSize, TickString>;

struct UnknownMessage {
  int id = 0;
};

// One payload (without its length prefix). An id this client does not read is UnknownMessage, not an error;
// a known message with fields missing or unreadable is an error naming the message.
runtime::Result<std::variant<Message, UnknownMessage>, TwsError> decode_message(std::string_view payload,
                                                                                int server_version);

// The handshake's answer: the server version and its connection time.
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
TwsResult<ServerHello> decode_server_hello(std::string_view payload);

// The first bytes a client sends: "API\0" then the framed version range.
std::string encode_handshake(int min_version, int max_version);

// Requests. Each answers the payload or refuses a text the protocol cannot carry.
TwsResult<std::string> encode_start_api(std::int32_t client_id, std::string_view optional_capabilities);
TwsResult<std::string> encode_req_managed_accounts();
TwsResult<std::string> encode_req_positions();
TwsResult<std::string> encode_cancel_positions();
TwsResult<std::string> encode_req_all_open_orders();
TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags);
TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id);
TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code);
TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id);
TwsResult<std::string> encode_place_order(std::int32_t order_id, const Contract& contract, const Order& order,
                                          int server_version);
TwsResult<std::string> encode_cancel_order(std::int32_t order_id, std::string_view manual_cancel_time);
TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
TwsResult<std::string> encode_req_contract_details(std::int32_t req_id, const Contract& contract, int server_version);
TwsResult<std::string> encode_req_mkt_depth(std::int32_t req_id, const Contract& contract, std::int32_t rows,
                                            bool smart_depth);
TwsResult<std::string> encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
TwsResult<std::string> encode_req_tick_by_tick(std::int32_t req_id, const Contract& contract,
                                               std::string_view tick_type, std::int32_t number_of_ticks,
                                               bool ignore_size);
TwsResult<std::string> encode_cancel_tick_by_tick(std::int32_t req_id);
TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                           std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot);
TwsResult<std::string> encode_cancel_mkt_data(std::int32_t req_id);

}  // namespace orvane::net::tws

namespace orvane::net::tws {

// The request id of a message that carries one, read without decoding the rest: lets the client end the
// request whose answer it could not read instead of leaving it waiting.
std::optional<std::int32_t> request_id_of(std::string_view payload);

}  // namespace orvane::net::tws
