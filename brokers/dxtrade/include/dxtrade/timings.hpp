#pragma once
// Every wait of the DXtrade session in one place. The defaults are the ones the server's own web client
// keeps; tests shorten them so that a connect or a silent stream runs in milliseconds.
#include <chrono>

namespace orvane::dxtrade {

using std::chrono::milliseconds;

struct DxTradeTimings {
  milliseconds request_timeout{30'000};  // every REST request of a connection, and its connection set-up
  // First burst of a push connection.
  milliseconds accounts_wait{12'000};    // for the account list
  milliseconds settle{3'000};            // what follows the account list
  milliseconds burst_read{15'000};       // one read of the burst (also the read limit after the drain)
  // Account switch at connect.
  milliseconds switch_wait{2'000};       // the server pushes the switched account's state meanwhile
  milliseconds drain{2'000};
  milliseconds drain_read{500};
  milliseconds settings_wait{500};       // after the default-route settings went out on the socket
  // Reader thread.
  milliseconds tick{5'000};              // a read this long without a message gives a Tick
  milliseconds keepalive{15'000};
  // Liveness of the push socket: a websocket Ping every ping_interval; a server from which no frame at all (no
  // Pong, no message) has come for silence_limit has stopped answering, and the stream ends.
  milliseconds ping_interval{15'000};
  milliseconds silence_limit{45'000};
  milliseconds refresh_interval{120'000};
  milliseconds first_refresh{105'000};   // the first login-cookie refresh comes earlier than the rest
  milliseconds refresh_timeout{10'000};
};

}  // namespace orvane::dxtrade
