// SPDX-License-Identifier: MIT
// Starting a program from a test: the one way every test helper starts a child (the host, a
// bus daemon, a journal, a script), and the child whose output is read over pipes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// Variables to set, or (none) to remove, on top of this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The descriptors that become the child's stdin, stdout and stderr; -1 gives it /dev/null.
struct StandardStreams {
    int input = -1;
    int output = -1;
    int error = -1;
};

// A started program, as a browser starts one: no signal blocked, SIGPIPE at its default. When it
// goes it sends the child `stopSignal` and reaps it, unless the child was seen to exit.
class Child {
  public:
    // program is looked up on PATH when it holds no slash; throws when it cannot be started.
    Child(const std::string& program, const std::vector<std::string>& args,
          const EnvironmentChanges& env = {}, StandardStreams streams = {},
          int stopSignal = SIGKILL);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int number);
    // The exit status (128 + signal when killed), or none on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stopSignal_;
    std::optional<int> status_;
};

// A child whose stdout and stderr are read over pipes.
class CapturedChild {
  public:
    // stdin is the file at inputPath, or /dev/null.
    CapturedChild(std::string program, std::vector<std::string> args,
                  const EnvironmentChanges& env = {}, const std::string& inputPath = "/dev/null",
                  int stopSignal = SIGKILL);
    ~CapturedChild();
    CapturedChild(const CapturedChild&) = delete;
    CapturedChild& operator=(const CapturedChild&) = delete;

    // The next line of stdout (without its newline), or none at end of output or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // All stdout and stderr until both end; false when the timeout passed first.
    bool readToEnd(std::chrono::milliseconds timeout);
    void signal(int number) { child_->signal(number); }
    // The exit status (128 + signal when killed), or none on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        return child_->waitForExit(timeout);
    }

    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

  private:
    bool pump(std::chrono::steady_clock::time_point deadline);

    int out_ = -1;
    int err_ = -1;
    std::optional<Child> child_;
    std::string output_;
    std::string errors_;
    std::size_t lineStart_ = 0;
};

struct CommandResult {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs nesk-bridge with args to its end (stdin is /dev/null, not a terminal).
CommandResult runBridge(std::vector<std::string> args, const EnvironmentChanges& env = {});

}  // namespace nesk::test
