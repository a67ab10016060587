// SPDX-License-Identifier: MIT
// Whether the process has been asked to end (SIGTERM or SIGINT): work that waits on something
// outside the process (a lock another process holds) asks, and stops waiting.
#pragma once

namespace nesk::platform {

// True once noteTerminationRequested() was called, or while SIGTERM or SIGINT is pending (they
// are blocked in every thread of the host until its loop reads them).
[[nodiscard]] bool terminationRequested();
void noteTerminationRequested();

}  // namespace nesk::platform
