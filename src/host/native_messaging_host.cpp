// The host's loop: reads the browser's input, writes reply frames as the pipe takes them,
// and watches reply completions, the worker and the termination signals, one turn at a time.
#include "host/native_messaging_host.hpp"

#include "host/frame_reader.hpp"
#include "host/native_messaging_context.hpp"
#include "host/reply_output.hpp"
#include "platform/descriptor.hpp"
#include "platform/work_queue.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace nesk::host {
namespace {

// What replies and queued links may still take once a termination signal has come.
constexpr std::chrono::milliseconds kSignalGrace{400};

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// {"id": ..., "message": ...} without "action" asks for a reply tagged with the same id.
bool isCorrelated(const JsonValue& frame) {
    const auto* object = frame.if_object();
    return object != nullptr && object->contains("id") && object->contains("message") &&
           !object->contains("action");
}

class Loop {
  public:
    Loop(int inputFd, platform::UniqueFd outputFd,
         std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler)
        : inputFd_(inputFd),
          output_(std::make_shared<ReplyOutput>(std::move(outputFd))),
          handler_(std::move(handler)) {}

    int run() {
        const sigset_t terminationSignalSet = terminationSignals();
        const platform::UniqueFd signals(
            signalfd(-1, &terminationSignalSet, SFD_CLOEXEC | SFD_NONBLOCK));
        auto& worker = platform::hostWorker();
        std::array<pollfd, 5> fds{{{inputFd_, POLLIN, 0},
                                   {output_->fd(), POLLOUT, 0},
                                   {output_->completionFd(), POLLIN, 0},
                                   {worker.idleFd(), POLLIN, 0},
                                   {signals.get(), POLLIN, 0}}};
        std::array<char, 64u * 1024> chunk{};

        while (true) {
            const bool flushed = output_->flush();
            if (endOfInput_ && flushed && output_->outstanding() == 0 && worker.idle()) {
                return 0;
            }
            fds[0].fd = endOfInput_ ? -1 : inputFd_;
            fds[1].fd = flushed ? -1 : output_->fd();
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return 0;
            }
            if (fds[4].revents != 0) {
                stopOnSignal();
            }
            if (fds[2].revents != 0) {
                output_->drainCompletionFd();
            }
            if (fds[3].revents != 0) {
                worker.drainIdleFd();
            }
            if (fds[0].revents != 0) {
                const ssize_t n = read(inputFd_, chunk.data(), chunk.size());
                if (n > 0) {
                    takeInput(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    endInput();
                }
            }
        }
    }

  private:
    // After SIGTERM or SIGINT the replies already made and the work already queued (links to
    // open) get a short grace, then the process ends at once, whatever is still under way. It
    // ends with _exit rather than a return from main: the network and the worker may be in the
    // middle of a request, a lock wait or a D-Bus call, and no static object may be destroyed
    // under them. Nothing is lost by it that a return would have kept: the stores are replaced
    // whole by a rename, and the lock goes with the process.
    [[noreturn]] void stopOnSignal() {
        auto& worker = platform::hostWorker();
        const auto deadline = std::chrono::steady_clock::now() + kSignalGrace;
        while (true) {
            const bool flushed = output_->flush();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if ((flushed && worker.idle()) || left.count() <= 0) {
                break;
            }
            std::array<pollfd, 3> fds{{{flushed ? -1 : output_->fd(), POLLOUT, 0},
                                       {output_->completionFd(), POLLIN, 0},
                                       {worker.idleFd(), POLLIN, 0}}};
            poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            output_->drainCompletionFd();
            worker.drainIdleFd();
        }
        _exit(0);
    }

    void takeInput(std::string_view bytes) {
        const bool inStep = reader_.feed(bytes, [this](std::string frame) { dispatch(frame); });
        if (!inStep) {
            // A length over the cap: answer it as a malformed message, then read no further,
            // since what follows can no longer be told apart from frames.
            dispatchMessage(std::nullopt);
            endOfInput_ = true;
        }
    }

    void endInput() {
        if (reader_.hasPartialFrame()) {
            dispatchMessage(std::nullopt);  // the stream ended inside a frame
        }
        endOfInput_ = true;
    }

    void dispatch(const std::string& frame) {
        auto value = platform::readJson(frame, platform::TopLevel::anyValue);
        if (value && isCorrelated(*value)) {
            auto& object = value->get_object();
            const std::uint64_t slot = output_->reserveImmediate(object["id"]);
            begin(std::move(object["message"]), slot);
            return;
        }
        dispatchMessage(std::move(value));
    }

    void dispatchMessage(std::optional<JsonValue> message) {
        begin(std::move(message), output_->reserveOrdered());
    }

    void begin(std::optional<JsonValue> message, std::uint64_t slot) {
        auto context = std::make_shared<NativeMessagingContext>(
            std::move(message), [output = output_, slot](JsonValue reply) {
                output->complete(slot, std::move(reply));
            });
        handler_->beginRequestWithExtensionContext(context);
    }

    int inputFd_;
    std::shared_ptr<ReplyOutput> output_;
    std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler_;
    FrameReader reader_;
    bool endOfInput_ = false;
};

}  // namespace

void prepareSignals() {
    const sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int runNativeMessaging(int inputFd, platform::UniqueFd outputFd,
                       std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler) {
    return Loop(inputFd, std::move(outputFd), std::move(handler)).run();
}

}  // namespace nesk::host
