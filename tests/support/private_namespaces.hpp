// SPDX-License-Identifier: MIT
// Namespaces of the calling thread that keep a test's network and mounts to itself. What the
// thread starts afterwards (threads, processes) shares them; the rest of the machine, other
// people's test runs on the local server's port among it, sees none of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace nesk::test {

// A network of our own whose loopback is up and on which nothing listens until the test does.
// False when it is not permitted here (it needs CAP_SYS_ADMIN); nothing changed then.
bool enterPrivateNetwork();

// Mounts made from now on are seen by this thread and its children only, and vanish with the
// process even when it dies. False when it is not permitted here, or when "/" is no mount
// point (a chroot's root), so that mounts could not be kept from the machine: mount nothing then.
bool enterPrivateMounts();

// A tmpfs of `bytes` on `directory` for the object's life. Mount only after
// enterPrivateMounts() succeeded, so nothing leaks onto the machine.
class TmpfsMount {
  public:
    TmpfsMount(std::filesystem::path directory, std::size_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path directory_;
    bool mounted_ = false;
};

// Runs `body` on a thread of its own whose /run is a private tmpfs holding only
// /run/user/<uid>/bus, a link to `busSocket`: the user's bus where the session has no runtime
// directory. The real /run stays as it is for the rest of the run. False when mounting is not
// permitted here (then `body` did not run).
bool withOnlyTheUsersBusInRun(const std::filesystem::path& busSocket,
                              const std::function<void()>& body);

// `directory` made read-only in place by a read-only bind mount of itself, which stops root as
// well. The same rule as TmpfsMount applies.
class ReadOnlyBind {
  public:
    explicit ReadOnlyBind(std::filesystem::path directory);
    ~ReadOnlyBind();
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path directory_;
    bool mounted_ = false;
};

// Nothing serves on the local server's port (127.0.0.1:6543) for the object's life. In a
// private network that holds from the start. Where none can be had, the port on the shared
// loopback is taken (waiting while someone else has it) by a listener that resets every
// connection, so that nobody else's server can answer meanwhile.
class LocalServerDown {
  public:
    LocalServerDown();  // throws when the port cannot be had in time
    ~LocalServerDown();
    LocalServerDown(const LocalServerDown&) = delete;
    LocalServerDown& operator=(const LocalServerDown&) = delete;

    // "private network" or "shared loopback, port held"
    std::string how() const;

  private:
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread refuser_;
};

// A listening socket on 127.0.0.1:port, waiting while the port is in use (other test runs share
// it); -1 when it is still taken after `patience`.
int listenOnLoopback(std::uint16_t port, std::chrono::milliseconds patience);

}  // namespace nesk::test
