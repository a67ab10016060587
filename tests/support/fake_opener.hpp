// A fake desktop opener on PATH that records each run instead of opening anything.
#pragma once

#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace nesk::test {

// One run of the fake opener, as it recorded itself.
struct OpenerRun {
    pid_t pid = -1;
    std::vector<std::string> arguments;
    std::map<int, std::string> descriptors;  // each open fd and what it points at
};

// An executable `xdg-open` in a fresh directory that is first on PATH for the object's life.
// Each run records its pid, arguments and open descriptors, then prints a line on stdout and
// one on stderr. While held, a run waits after recording until release() is called.
class FakeOpener {
  public:
    FakeOpener();
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    const std::filesystem::path& directory() const { return dir_.path(); }

    // The runs recorded once `count` have been, or those recorded when the wait ran out.
    std::vector<OpenerRun> waitForRuns(std::size_t count,
                                       std::chrono::seconds limit = std::chrono::seconds(10)) const;

    void hold();
    void release();

  private:
    std::vector<OpenerRun> recordedRuns() const;

    TempDir dir_;
    std::filesystem::path records_;
    std::filesystem::path holdFile_;
    ScopedEnvVar path_;
};

// An `xdg-open` that opens nothing and records nothing, first on PATH for the object's life: for
// runs that open thousands of links.
class NullOpener {
  public:
    NullOpener();

  private:
    TempDir dir_;
    ScopedEnvVar path_;
};

enum class ProcessState { running, zombie, gone };
inline std::ostream& operator<<(std::ostream& out, ProcessState state) {
    constexpr const char* kNames[] = {"running", "zombie", "gone"};
    return out << kNames[static_cast<int>(state)];
}
ProcessState processState(pid_t pid);

// Waits until the process has ended and been reaped; the state it was left in.
ProcessState waitUntilGone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace nesk::test
