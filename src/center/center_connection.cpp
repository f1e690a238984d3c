// SPDX-License-Identifier: Apache-2.0
// The center's connection to the agent: made on demand, dropped when the
// agent goes away or when a caller forces it closed.
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/agent_disconnect_handler.h"
#include "center/log_patterns.h"
#include "orv/OrvFoundation.h"

using velk::center::log_event;

bool VelkMessageServicesCenter::_connect() {
    // A held connection is reused as it is: its health is the connection
    // layer's to report, through the disconnect handler.
    if (_connection != nullptr) return true;

    log_event(0, "Connecting to message services agent");
    const lumo_connection_t created = OrvLumoCreateConnectionForServiceWithQueue(
        0, 0, VelkMessageServicesAgentServiceName, lumo_get_main_queue(), 0, 0);
    _connection = created;
    // Configured also when creation failed: with a null connection the call
    // does nothing and keeps no copy of the handler.
    OrvLumoConfigureConnection(created, velk::center::make_agent_disconnect_handler(this), nullptr);
    return _connection != nullptr;
}

// Cancel first, so that the layer drops the disconnect handler and answers
// every request still in flight with its invalid error on the main queue
// (each caller hears exactly once); then drop the center's reference.
static void end_connection(lumo_connection_t& connection) {
    lumo_connection_cancel(connection);
    lumo_release(connection);
    connection = nullptr;
}

void VelkMessageServicesCenter::_disconnected() {
    log_event(1, "Clearing out _connection, we're disconnected");
    if (_connection != nullptr) end_connection(_connection);
}

bool VelkMessageServicesCenter::_disconnect() {
    if (_connection == nullptr) return true;
    log_event(1, "Forcing a disconnect, terminating connection");
    end_connection(_connection);
    return true;
}
