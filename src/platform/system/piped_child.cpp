// SPDX-License-Identifier: MIT
// Starting a program on pipes with posix_spawn, and ending it.
#include "platform/system/piped_child.hpp"

#include "platform/system/file_system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nesk::platform {
namespace {

// Both ends close on exec: the child gets only the copies placed on its 0 and 1.
std::optional<std::pair<UniqueFd, UniqueFd>> makePipe(std::error_code& error) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = lastError();
        return std::nullopt;
    }
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

std::optional<PipedChild> PipedChild::start(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& workingDirectory,
                                            std::error_code& error) {
    auto input = makePipe(error);
    // When the first pipe fails the second is not tried, so `error` keeps the first reason; when
    // the second fails, the first pair closes itself on return.
    auto output = input ? makePipe(error) : std::nullopt;
    if (!output) {
        return std::nullopt;
    }
    // makePipe gives the read end first, so the child's end comes first for input and second for
    // output.
    auto& [childInput, ourInput] = *input;
    auto& [ourOutput, childOutput] = *output;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves its copy without close-on-exec, so 0 and 1 survive the exec while the pipe's
    // original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child changes directory before the exec, so a relative `program` is resolved against
    // `workingDirectory`.
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    std::string path = program.string();
    // argv takes non-const pointers, so the strings are copied; `words` must not change once its
    // pointers are taken.
    std::vector<std::string> words = args;
    std::vector<char*> argv{path.data()};
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns the error number itself, so lastError() would not do here.
        error = {spawned, std::generic_category()};
        return std::nullopt;
    }
    // The child's ends close in this process on return. If we kept the write end of its output
    // open, readOutput would never see end of file.
    return PipedChild(pid, std::move(ourInput), std::move(ourOutput));
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// the new object.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)) {}

PipedChild::OutputChunk PipedChild::readOutput(
    std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and time out
        // early. Once the deadline has passed, the result is timedOut without a poll, even if
        // output is waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output_.get(), POLLIN, 0};
        const int ready =
            left.count() <= 0 ? 0 : ::poll(&readable, 1, static_cast<int>(left.count()));
        // The remaining time is computed afresh on each turn, so interruptions do not extend the
        // deadline.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return {OutputChunk::Kind::timedOut, {}};
        }
        char chunk[4096];
        const ssize_t got = ::read(output_.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A closed pipe also wakes poll, and the read then returns 0 once buffered bytes are used
        // up. Read errors other than EINTR are reported as ended too.
        if (got <= 0) {
            return {OutputChunk::Kind::ended, {}};
        }
        return {OutputChunk::Kind::bytes, std::string(chunk, static_cast<std::size_t>(got))};
    }
}

PipedChild::~PipedChild() {
    // The guard is essential: kill with -1 would signal every process we may signal. waitpid then
    // reaps the child, so no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace nesk::platform
