// A program run with arguments and environment changes, its output read over pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// Variables to set, or (none) to remove, on top of this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
  public:
    // program is looked up on PATH when it holds no slash; stdin is the file at inputPath, or
    // /dev/null.
    ChildProcess(std::string program, std::vector<std::string> args,
                 const EnvironmentChanges& env = {}, const std::string& inputPath = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of stdout (without its newline), or none at end of output or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // All stdout and stderr until both end; false when the timeout passed first.
    bool readToEnd(std::chrono::milliseconds timeout);
    void signal(int number);
    // The exit status (128 + signal when killed), or none on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

  private:
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string output_;
    std::string errors_;
    std::size_t lineStart_ = 0;
    std::optional<int> status_;
};

struct CommandResult {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs nesk-bridge with args to its end (stdin is /dev/null, not a terminal).
CommandResult runBridge(std::vector<std::string> args, const EnvironmentChanges& env = {});

}  // namespace nesk::test
