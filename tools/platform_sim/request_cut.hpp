// Cutting an incoming request short on one of the simulator's TLS connections, to play a
// connection reset part-way through an upload: a prefix of the request's body is read straight
// off the connection, below the HTTP library, and the connection is then aborted so that the
// client sees a reset rather than an answer.
//
// Both functions must run before the library reads the body (from a pre-routing handler), on
// the worker thread that serves the request; they touch only that request's connection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace platform_sim {

// Reads at most `limit` bytes of the request's body (never past its announced Content-Length;
// a request that announces neither a length nor chunks has no body) and returns what arrived,
// waiting at most `wait` for each piece.
std::string read_request_body_prefix(const httplib::Request& request, std::size_t limit,
                                     std::chrono::milliseconds wait);

// Aborts the request's connection: the client receives a TCP reset. The library keeps its
// descriptor and writes its answer later, which then fails at once without reaching anyone.
void reset_request_connection(const httplib::Request& request);

}  // namespace platform_sim
