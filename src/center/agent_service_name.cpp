// SPDX-License-Identifier: Apache-2.0
// The only address of the agent that the library knows.
#include "VelkMessageServices/VelkMessageServicesCenter.h"

extern "C" const char VelkMessageServicesAgentServiceName[] = "org.velk.velkmessageservices.VelkMessageServicesAgent";
