// Stands in for the Windows service control manager's status reports: the
// systemd notification protocol (a datagram to $NOTIFY_SOCKET), so a user unit
// of Type=notify is "started" only once the program really serves.
//
// Thread safety: reentrant; any thread.
#pragma once

#include <string>

namespace parvel {

/// True when the process was started by a service manager that listens for
/// notifications ($NOTIFY_SOCKET is set).
bool ServiceManagerListens();

/// Sends `state` ("READY=1", "STOPPING=1", ...) to the service manager.
/// Answers false when nobody listens or the datagram could not be sent.
bool NotifyServiceManager(const std::string& state);

}  // namespace parvel
