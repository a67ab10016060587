// SPDX-License-Identifier: MIT
// The process's one I/O context: the HTTP client's sockets and timers, and the descriptors the
// host's loop watches. The host drives it from its main thread; a process that does not (the
// commands for people, the tests) gets a thread from the HTTP client instead.
#pragma once

#include <boost/asio/io_context.hpp>

namespace nesk::platform {

// Never destroyed: handlers may still be queued on it when the process exits.
boost::asio::io_context& ioContext();

// Says that the calling thread runs ioContext() from now on, so the HTTP client starts no
// thread of its own. Call it before the first request.
void driveIoContextOnThisThread();
[[nodiscard]] bool ioContextIsDriven();

}  // namespace nesk::platform
