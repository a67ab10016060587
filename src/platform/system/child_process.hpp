// SPDX-License-Identifier: MIT
// A program started with its standard input and output on pipes of ours, the way a browser
// starts a native host; killed and reaped when the object goes.
#pragma once

#include "platform/system/descriptor.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace nesk::platform {

class ChildProcess {
  public:
    // Starts `program` with `args` in `workingDirectory`, its stderr on /dev/null. None, with
    // `error` set, when no pipe could be made or the program could not be started.
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& workingDirectory,
                                             std::error_code& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Where its standard input is written; -1 once closed.
    int input() const { return input_.get(); }
    // Ends its input, as a browser does when a port closes.
    void closeInput() { input_.reset(); }
    // Where its standard output is read.
    int output() const { return output_.get(); }

    struct OutputChunk {
        enum class Kind { bytes, ended, timedOut } kind;
        std::string bytes;  // for Kind::bytes
    };
    // What its output holds next, waiting no later than `deadline`; ended once it closed it.
    OutputChunk readOutput(std::chrono::steady_clock::time_point deadline) const;

  private:
    ChildProcess(pid_t pid, UniqueFd input, UniqueFd output)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

}  // namespace nesk::platform
