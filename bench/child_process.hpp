// SPDX-License-Identifier: MIT
// Programs the benchmarks start: their pipes, their environment, their exit and their memory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nesk::bench {

double monotonicSeconds();

// The benchmark's own environment with some variables replaced or added.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);

struct SpawnSpec {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    // Written into the child's stdin before it starts, and stdin then closed: the child finds
    // its whole input waiting, and the end of it.
    std::optional<std::string> preloadedInput;
    // Otherwise stdin is a pipe that stays open (Child::input).
    int passFd = -1;    // kept open in the child under the same number
    int errorsTo = -1;  // the child's stderr: this descriptor, or ours when -1
};

class Child {
  public:
    Child() = default;
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;

    static std::optional<Child> spawn(const SpawnSpec& launch);

    pid_t pid() const { return pid_; }
    int input() const { return input_; }
    int output() const { return output_; }
    void closeInput();

    struct Exit {
        int status = -1;  // as waitpid reports it
        rusage usage{};
    };
    // Waits for the child to end; kills it first when it is still running after the timeout.
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Resident-set figures from /proc/PID/status, in KiB: "VmRSS" now, "VmHWM" the peak of the
    // program image (what it used before exec is not counted).
    std::optional<long> statusKiB(const char* field) const;

  private:
    void release();
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// A pipe for the children's stderr that a thread of ours reads and drops, as a browser reads
// its hosts' stderr: a write there costs what it costs under a browser, not a write to
// /dev/null.
class ErrorDrain {
  public:
    ErrorDrain();
    ~ErrorDrain();
    ErrorDrain(const ErrorDrain&) = delete;
    ErrorDrain& operator=(const ErrorDrain&) = delete;

    int writeEnd() const { return write_; }
    std::size_t bytesRead() const { return bytes_.load(); }

  private:
    int read_ = -1;
    int write_ = -1;
    int stop_ = -1;  // an eventfd: ends the reader even while a child still holds the pipe
    std::atomic<std::size_t> bytes_{0};
    std::thread reader_;
};

// Reads until end of file or the timeout; none on timeout.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout);

}  // namespace nesk::bench
