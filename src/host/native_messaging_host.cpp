// SPDX-License-Identifier: MIT
// The host's loop: reads the browser's input, runs the network, writes reply frames as the
// pipe takes them, and watches reply completions, the worker and the termination signals.
#include "host/native_messaging_host.hpp"

#include "host/native_messaging_context.hpp"
#include "host/reply_output.hpp"
#include "messaging/frame_reader.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/event_loop.hpp"
#include "platform/system/exit_status.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>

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

// SIGTERM and SIGINT, blocked in every thread, are read from this descriptor instead.
platform::UniqueFd terminationSignalFd() {
    const sigset_t set = terminationSignals();
    return platform::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// {"id": ..., "message": ...} without "action" asks for a reply tagged with the same id.
bool isCorrelated(const JsonValue& frame) {
    const auto* object = frame.if_object();
    return object != nullptr && object->contains("id") && object->contains("message") &&
           !object->contains("action");
}

// One thread does it all: the browser's input, the network (the HTTP client's sockets and
// timers share the I/O context) and the replies. Only work that may block leaves it, for the
// worker.
class Loop {
  public:
    Loop(int inputFd, platform::UniqueFd outputFd,
         std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler)
        : io_(platform::ioContext()),
          output_(std::make_shared<ReplyOutput>(std::move(outputFd))),
          handler_(std::move(handler)) {
        // A descriptor the kernel did not give is left unwatched rather than thrown over.
        error_code ignored;
        input_.assign(inputFd, ignored);
        replies_.assign(output_->fd(), ignored);
        completions_.assign(output_->completionFd(), ignored);
        workerIdle_.assign(platform::hostWorker().idleFd(), ignored);
        signalWatch_.assign(signals_.get(), ignored);
    }

    // The descriptors are the loop's to watch, not to close.
    ~Loop() {
        for (auto* watched : {&input_, &replies_, &completions_, &workerIdle_, &signalWatch_}) {
            watched->release();
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    int run() {
        platform::driveIoContextOnThisThread();

        signalWatch_.async_wait(Watched::wait_read, [this](error_code ec) {
            if (!ec) {
                stopOnSignal();
            }
        });
        watch(completions_, [this] { output_->drainCompletionFd(); });
        watch(workerIdle_, [] { platform::hostWorker().drainIdleFd(); });
        readInput();
        io_.run();
        return platform::kExitSuccess;
    }

  private:
    using Watched = boost::asio::posix::stream_descriptor;
    using error_code = boost::system::error_code;

    // Calls `drain` each time the descriptor becomes readable, then sees what is left to do.
    void watch(Watched& watched, std::function<void()> drain) {
        watched.async_wait(Watched::wait_read,
                           [this, &watched, drain = std::move(drain)](error_code ec) mutable {
                               if (ec) {
                                   return;
                               }
                               drain();
                               settle();
                               watch(watched, std::move(drain));
                           });
    }

    void readInput() {
        input_.async_read_some(boost::asio::buffer(chunk_),
                               [this](error_code ec, std::size_t bytes) {
                                   if (bytes > 0) {
                                       takeInput(std::string_view(chunk_.data(), bytes));
                                   }
                                   if (ec && !endOfInput_) {
                                       endInput();  // end of file, or the pipe failed
                                   }
                                   settle();
                                   if (!endOfInput_) {
                                       readInput();
                                   }
                               });
    }

    // Writes what the pipe takes, waits for room for the rest, and ends the loop once input
    // has ended and everything is answered, written and done.
    void settle() {
        const bool flushed = output_->flush();
        if (!flushed && !waitingForRoom_) {
            waitingForRoom_ = true;
            replies_.async_wait(Watched::wait_write, [this](error_code) {
                waitingForRoom_ = false;
                settle();
            });
        }
        if (endOfInput_ && flushed && output_->outstanding() == 0 &&
            platform::hostWorker().idle()) {
            io_.stop();
        }
    }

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

    boost::asio::io_context& io_;
    platform::UniqueFd signals_ = terminationSignalFd();
    std::shared_ptr<ReplyOutput> output_;
    std::shared_ptr<const endpoint::SafariWebExtensionHandler> handler_;
    Watched input_{io_};
    Watched replies_{io_};
    Watched completions_{io_};
    Watched workerIdle_{io_};
    Watched signalWatch_{io_};
    std::array<char, 64u * 1024> chunk_{};
    messaging::FrameReader reader_;
    bool endOfInput_ = false;
    bool waitingForRoom_ = false;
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
