// SPDX-License-Identifier: MIT
// The shared I/O context, kept running while idle by a work guard, and who drives it.
#include "platform/system/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>

namespace nesk::platform {
namespace {

std::atomic<bool> driven{false};

}  // namespace

boost::asio::io_context& ioContext() {
    struct Context {
        boost::asio::io_context io{1};
        // run() waits for work rather than returning when nothing is in flight.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
            boost::asio::make_work_guard(io);
    };
    static Context* const context = new Context;
    return context->io;
}

void driveIoContextOnThisThread() {
    driven.store(true, std::memory_order_release);
}

bool ioContextIsDriven() {
    return driven.load(std::memory_order_acquire);
}

}  // namespace nesk::platform
