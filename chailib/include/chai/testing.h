// Hooks for tests: make the library's creations fail, raise notifications the in-process network never sends
// on its own, take an instance off the network and back, and wait until the library has delivered what is
// queued. Not part of a shipped product.
#pragma once

#include <chrono>

#include "chai/export.h"
#include "chai/objects.h"

namespace CPNS::Testing {

enum class Fault {
    CreateCHAI,
    CreateLocalDevice,
    CreateSubDevice,
    CreateInput,
    CreateTimer,
};

// From now on, after `skip` more successful calls of that operation, the next `count` calls fail (return
// null).
CHAI_API void InjectFault(Fault fault, int count = 1, int skip = 0);
CHAI_API void ClearFaults();

// Deliver OnCHAI_Notification(code) to the instance's handler, or OnBaseLocalDevice_Notification(code) to the
// device's handler, on the network thread with the usual checks.
CHAI_API bool RaiseNotification(ICHAI* chai, int code);
CHAI_API bool RaiseDeviceNotification(IBaseLocalDevice* device, int code);
// Deliver OnCHAI_Error(code) to the instance's handler.
CHAI_API bool RaiseError(ICHAI* chai, int code);

// Take a started instance off the network (NC_Disconnected, DN_Deactivated per declared device, its devices
// leave the controllers' view) and back (NC_Connected, a declaration, DN_Activated, NC_NetworkStable).
CHAI_API bool Disconnect(ICHAI* chai);
CHAI_API bool Reconnect(ICHAI* chai);

// Waits until every callback queued for the network thread before this call has been delivered. False on
// time-out, or when the library's threads do not run (no instance).
CHAI_API bool WaitIdle(std::chrono::milliseconds timeout);

// The number of live instances, and whether the library's threads run.
CHAI_API int LiveInstances();
CHAI_API bool ThreadsRunning();

}  // namespace CPNS::Testing
