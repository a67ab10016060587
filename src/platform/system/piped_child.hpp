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

class PipedChild {
  public:
    // Starts `program` with `args` in `workingDirectory`, its stderr on /dev/null. None, with
    // `error` set, when no pipe could be made or the program could not be started.
    [[nodiscard]] static std::optional<PipedChild> start(
        const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& workingDirectory, std::error_code& error);

    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&&) = delete;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild();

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
    [[nodiscard]] OutputChunk readOutput(std::chrono::steady_clock::time_point deadline) const;

  private:
    PipedChild(pid_t pid, UniqueFd input, UniqueFd output)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

}  // namespace nesk::platform
