// SPDX-License-Identifier: Apache-2.0
// The client side of the round-trip benchmarks, shared by the benchmark
// program and by the plain loop that callgrind and strace measure.
//
// Everything here runs on the main queue's thread: the calls below run the
// main queue themselves until their replies are in, and every reply handler
// and completion callback they pass runs there, during those calls.
#pragma once

#include <cstddef>
#include <memory>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_process.h"
#include "lumo/lumo.h"

namespace velk::bench {

// Who serves the agent's service name for the library's benchmarks.
enum class agent_kind {
    real_agent,    // VelkMessageServicesAgent with a policy giving the typical answer
    reply_server,  // velk_bench_server: the same answer, no policy matching
};

// The processes and the connection the benchmarks use, made on first use and
// kept for the process's life: a private service directory, velk_bench_server
// under its own name for the message-service benchmarks, and one of the two
// agent kinds under the agent's name for the library's.
class bench_world {
public:
    static bench_world& get();

    // A connection to velk_bench_server, made on first use (borrowed).
    lumo_connection_t reply_server_connection();

    // The shared center, with `kind` serving the agent's name. Switching
    // kinds closes the center's connection and replaces the process.
    VelkMessageServicesCenter* center_served_by(agent_kind kind);

    ~bench_world();

private:
    bench_world();
    void stop_agent();

    service_directory directory_;
    std::unique_ptr<served_process> reply_server_;
    lumo_connection_t reply_connection_ = nullptr;
    std::unique_ptr<served_process> agent_;
    agent_kind agent_kind_ = agent_kind::real_agent;
};

// `count` requests one after another on `connection`, each sent when the
// previous reply is in. False when a reply was not the typical answer; a
// reply that does not come within a hang guard aborts the process.
bool lumo_sequential(lumo_connection_t connection, lumo_object_t request, size_t count);
// `count` requests with `in_flight` of them outstanding at any time: each
// reply handler sends the next request.
bool lumo_pipelined(lumo_connection_t connection, lumo_object_t request, size_t count, size_t in_flight);

// The same through the library: requestRoutingForMessageGuid with a
// completion callback, the center building each request anew.
bool library_sequential(VelkMessageServicesCenter* center, size_t count);
// The same through the outcome form, and through the C entry point that
// stands on it (velk_center.h, the shared center): what the C path costs
// beside the C++ one.
bool library_outcome_sequential(VelkMessageServicesCenter* center, size_t count);
bool library_c_sequential(size_t count);
bool library_pipelined(VelkMessageServicesCenter* center, size_t count, size_t in_flight);

}  // namespace velk::bench
