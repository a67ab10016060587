// SPDX-License-Identifier: MIT
// The host's loop: reads the browser's input, runs the network, writes reply frames as the
// pipe takes them, and watches reply completions, the worker and the termination signals.
#include "host/native_messaging_host.hpp"

#include "host/native_messaging_context.hpp"
#include "host/reply_output.hpp"
#include "messaging/frame_reader.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/event_loop.hpp"
#include "platform/system/exit_status.hpp"
#include "platform/system/termination.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace nesk::host {
namespace {

// What the downloads already read may still take, once a termination signal has come, to be
// stored and answered: browsers give a host they end about 2 s before they kill it.
constexpr std::chrono::milliseconds kSignalGrace{1500};
// How long a reply frame half written when the rest is answered may wait for the pipe to take
// the rest of it: a browser that reads gets it whole; one that does not cannot be waited for.
constexpr std::chrono::milliseconds kTornFrameGrace{250};

// Input is read only while fewer messages than this wait for their replies, and fewer reply
// bytes than kMaxHeldReplyBytes wait for the browser's pipe: past either, the browser's own pipe
// holds what it sends until the host catches up.
constexpr std::size_t kMaxOutstandingMessages = 64;
constexpr std::size_t kMaxHeldReplyBytes = 16u * 1024 * 1024;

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

// Whether a message's request may end in a stored download (the actions that fall back when
// the local server cannot take them): after a termination signal the host waits for these.
bool mayBeStored(const std::optional<JsonValue>& message) {
    const auto* object = message ? message->if_object() : nullptr;
    const auto* action = object ? object->if_contains("action") : nullptr;
    if (action == nullptr || !action->is_string()) {
        return false;
    }
    const auto& name = action->get_string();
    return name == "download" || name == "sendURL" || name == "grab";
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
        storeIdle_.assign(platform::storeWorker().idleFd(), ignored);
        linksIdle_.assign(platform::linkWorker().idleFd(), ignored);
        signalWatch_.assign(signals_.get(), ignored);
    }

    // The descriptors are the loop's to watch, not to close.
    ~Loop() {
        for (auto* watched :
             {&input_, &replies_, &completions_, &storeIdle_, &linksIdle_, &signalWatch_}) {
            watched->release();
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    int run() {
        platform::driveIoContextOnThisThread();

        signalWatch_.async_wait(Watched::wait_read, [this](error_code ec) {
            if (!ec && !terminating_) {
                stopOnSignal();
            }
        });
        watch(completions_, [this] { output_->drainCompletionFd(); });
        watch(storeIdle_, [] { platform::storeWorker().drainIdleFd(); });
        watch(linksIdle_, [] { platform::linkWorker().drainIdleFd(); });
        readInput();
        // A handler's exception must not end the loop with messages unanswered.
        while (true) {
            try {
                io_.run();
                return platform::kExitSuccess;
            } catch (...) {
            }
        }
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

    // Whether the host may read more: the replies it owes and holds are under their bounds.
    bool roomForInput() const {
        return output_->outstanding() < kMaxOutstandingMessages &&
               output_->heldBytes() < kMaxHeldReplyBytes;
    }

    void readInput() {
        if (endOfInput_ || terminating_) {
            return;
        }
        if (!parked_.empty() || !roomForInput()) {
            inputPaused_ = true;  // settle() reads again once there is room
            return;
        }
        inputPaused_ = false;
        input_.async_read_some(boost::asio::buffer(chunk_),
                               [this](error_code ec, std::size_t bytes) {
                                   if (terminating_) {
                                       return;  // what came with the signal is not read
                                   }
                                   if (bytes > 0) {
                                       takeInput(std::string_view(chunk_.data(), bytes));
                                   }
                                   if (ec && !endOfInput_) {
                                       endInput();  // end of file, or the pipe failed
                                   }
                                   settle();
                                   readInput();
                               });
    }

    // Writes what the pipe takes, waits for room for the rest, reads again once there is room
    // for input, and ends the loop once input has ended and everything is answered, written and
    // done (or, after a termination signal, once what was read is stored and answered).
    void settle() {
        const bool flushed = output_->flush();
        if (!flushed && !waitingForRoom_) {
            waitingForRoom_ = true;
            replies_.async_wait(Watched::wait_write, [this](error_code) {
                waitingForRoom_ = false;
                settle();
            });
        }
        if (terminating_) {
            exitOnceSettled(flushed);
            return;
        }
        if (!parked_.empty()) {
            beginParked();
        }
        if (inputPaused_ && parked_.empty() && roomForInput()) {
            readInput();
        }
        if (endOfInput_ && parked_.empty() && flushed && output_->outstanding() == 0 &&
            platform::storeWorker().idle() &&
            (platform::linkWorker().idle() || platform::linkWorker().stalled())) {
            io_.stop();
        }
    }

    // After SIGTERM or SIGINT nothing more is read, and the links and change signals not yet
    // begun are dropped; what was read goes on (the network still runs here, and a wait for
    // the group lock ends at once, so the store worker writes what it holds unserialised)
    // until every download read is answered and stored, or kSignalGrace has passed; other
    // replies are written as the pipe takes them meanwhile. Then the
    // process ends at once with _exit rather than a return from main: the network and the
    // workers may be in the middle of a request, a lock wait or a D-Bus call, and no static
    // object may be destroyed under them. Nothing is lost by it that a return would have kept:
    // the stores are replaced whole by a rename, and the lock goes with the process.
    void stopOnSignal() {
        beginParked(true);
        terminating_ = true;
        platform::noteTerminationRequested();
        platform::linkWorker().discardQueued();
        error_code ignored;
        input_.cancel(ignored);
        graceTimer_.expires_after(kSignalGrace);
        graceTimer_.async_wait([](error_code ec) {
            if (!ec) {
                _exit(0);
            }
        });
        settle();
    }

    void exitOnceSettled(bool flushed) {
        if (*unansweredDownloads_ != 0 || !platform::storeWorker().idle()) {
            return;
        }
        if (flushed || !output_->partlyWritten()) {
            _exit(0);
        }
        // Only the rest of a frame the browser has begun to read is waited for, and briefly.
        if (!tornFrameWait_) {
            tornFrameWait_ = true;
            tornFrameTimer_.expires_after(kTornFrameGrace);
            tornFrameTimer_.async_wait([](error_code ec) {
                if (!ec) {
                    _exit(0);
                }
            });
        }
    }

    // Frames read wait here (none: a malformed one) until there is room to begin them: one read
    // may bring thousands of small frames, and they are begun only while under the bounds.
    void takeInput(std::string_view bytes) {
        const bool inStep = reader_.feed(
            bytes, [this](std::string frame) { parked_.emplace_back(std::move(frame)); });
        if (!inStep) {
            // A length over the cap: answer it as a malformed message, then read no further,
            // since what follows can no longer be told apart from frames.
            parked_.emplace_back(std::nullopt);
            endOfInput_ = true;
        }
        beginParked();
    }

    // Past the bounds only at a termination signal: every download read is to be stored.
    void beginParked(bool pastTheBounds = false) {
        while (!parked_.empty() && (pastTheBounds || roomForInput())) {
            auto frame = std::move(parked_.front());
            parked_.pop_front();
            if (frame) {
                dispatch(*frame);
            } else {
                dispatchMessage(std::nullopt);
            }
        }
    }

    void endInput() {
        if (reader_.hasPartialFrame()) {
            parked_.emplace_back(std::nullopt);  // the stream ended inside a frame
        }
        endOfInput_ = true;
        beginParked();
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
        std::shared_ptr<std::atomic<std::size_t>> storing;
        if (mayBeStored(message)) {
            storing = unansweredDownloads_;
            ++*storing;
        }
        auto context = std::make_shared<NativeMessagingContext>(
            std::move(message), [output = output_, slot, storing](JsonValue reply) {
                output->complete(slot, std::move(reply));
                if (storing) {
                    --*storing;
                }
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
    Watched storeIdle_{io_};
    Watched linksIdle_{io_};
    Watched signalWatch_{io_};
    boost::asio::steady_timer graceTimer_{io_};
    boost::asio::steady_timer tornFrameTimer_{io_};
    // Left uninitialised: only what a read wrote is looked at, and zeroing it costs a start.
    std::array<char, 64u * 1024> chunk_;
    messaging::FrameReader reader_;
    std::deque<std::optional<std::string>> parked_;
    bool endOfInput_ = false;
    bool waitingForRoom_ = false;
    // Messages read that may end in a stored download and are not answered yet.
    std::shared_ptr<std::atomic<std::size_t>> unansweredDownloads_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    bool inputPaused_ = false;
    bool terminating_ = false;
    bool tornFrameWait_ = false;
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
