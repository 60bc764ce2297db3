// A free TCP port on the loopback address, for the local servers that the
// tests start (stream servers, brokers, the service's web page).
#pragma once

namespace support {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it
// for a socket that is closed again); 0 when no socket could be bound.
int FreePort();

}  // namespace support
