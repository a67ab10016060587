// The workspace service on a desktop: the link goes to `xdg-open`, which hands it to the
// application registered for its scheme.
#include "platform/workspace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace nesk::platform {
namespace {

class SpawnFileActions {
  public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // The host's stdout is the native-messaging pipe: nothing the opener prints may reach it,
    // and no descriptor of ours (that pipe's saved copy among them) may outlive us in the
    // opener or in the application it starts.
    bool isolate() {
        return ok_ &&
               posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Blocked and ignored signals survive exec; the opener starts with neither. Its own session
    // keeps it (and what it launches) alive when a browser kills the host's process group.
    bool detach() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ok_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF |
                                                          POSIX_SPAWN_SETSID) == 0;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// A detached waiter reaps the child whenever it ends, so a slow opener never holds up the
// host's exit. The waiter blocks every signal, leaving them to the threads that handle them.
void reapInBackground(pid_t pid) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a waiter the child stays a zombie until we exit, which is soon.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

class XdgOpenWorkspace final : public Workspace {
  public:
    bool openURL(boost::urls::url_view url) override {
        // Only absolute URLs: a relative reference such as "--help" would read as an option.
        if (!url.has_scheme()) {
            return false;
        }
        SpawnFileActions actions;
        SpawnAttributes attributes;
        if (!actions.isolate() || !attributes.detach()) {
            return false;
        }
        std::string program = "xdg-open";
        std::string target(url.buffer());
        char* argv[] = {program.data(), target.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ) !=
            0) {
            return false;
        }
        reapInBackground(pid);
        return true;
    }
};

}  // namespace

Workspace& Workspace::systemDefault() {
    static XdgOpenWorkspace workspace;
    return workspace;
}

}  // namespace nesk::platform
