// SPDX-License-Identifier: MIT
// A fake desktop opener on PATH that records each run instead of opening anything, and a fake
// desktop that registers (or not) an application for the nesk and tovrek schemes.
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
    std::size_t runningWithIt = 0;           // fake openers running when it started, itself too
};

// Whether the fake desktop names a handler for nesk:// and tovrek:// links.
enum class SchemeRegistration { registered, none };

// Places `xdg-mime` in `dir`, which must be on PATH, answering `query default
// x-scheme-handler/nesk` (and tovrek) with a desktop file it puts under `dir`/share, whose
// directory it adds to XDG_DATA_DIRS for the object's life; its Exec is `dir`/nesk-handler %u.
// The registration can change.
class FakeDesktop {
  public:
    FakeDesktop(const std::filesystem::path& dir, SchemeRegistration registration);
    void setRegistration(SchemeRegistration registration);

  private:
    std::filesystem::path registered_;
    ScopedEnvVar dataDirs_;
};

// An executable `xdg-open` in a fresh directory that is first on PATH for the object's life,
// with a FakeDesktop beside it whose handler (`nesk-handler`) is the same recorder: a run is
// the handler's launch or xdg-open's, whichever route the link took. Each run records its pid, arguments, open descriptors and how
// many runs were going on, then prints a line on stdout and one on stderr, and stays for
// `runFor`. While held, a run waits after recording until release() is called.
class FakeOpener {
  public:
    explicit FakeOpener(SchemeRegistration registration = SchemeRegistration::registered,
                        std::chrono::milliseconds runFor = std::chrono::milliseconds(0));
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    const std::filesystem::path& directory() const { return dir_.path(); }
    FakeDesktop& desktop() { return desktop_; }

    // The runs recorded once `count` have been, or those recorded when the wait ran out.
    std::vector<OpenerRun> waitForRuns(std::size_t count,
                                       std::chrono::seconds limit = std::chrono::seconds(10)) const;
    std::vector<OpenerRun> recordedRuns() const;

    void hold();
    void release();

  private:
    TempDir dir_;
    std::filesystem::path records_;
    std::filesystem::path holdFile_;
    ScopedEnvVar path_;
    FakeDesktop desktop_;
};

// An `xdg-open` that opens nothing and records nothing, first on PATH for the object's life, with
// the schemes registered: for runs that open thousands of links.
class NullOpener {
  public:
    NullOpener();

  private:
    TempDir dir_;
    ScopedEnvVar path_;
    FakeDesktop desktop_;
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
