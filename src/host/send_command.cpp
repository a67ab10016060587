// SPDX-License-Identifier: MIT
// `send`: one message through the handler, waited for until its reply is in.
#include "host/send_command.hpp"

#include "build_settings.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "host/native_messaging_context.hpp"
#include "platform/logs/journal_sink.hpp"
#include "platform/logs/log.hpp"
#include "platform/services.hpp"
#include "platform/services/main_queue.hpp"
#include "platform/services/work_queue.hpp"
#include "platform/system/descriptor.hpp"
#include "platform/system/exit_status.hpp"

#include <poll.h>

#include <array>
#include <mutex>

namespace nesk::host {
namespace {

// The log stays as private as ever; the person who typed the message sees, on their own
// terminal, why it failed: one line, which stands in for the log's own stderr line.
class ReasonEchoSink final : public platform::LogSink {
  public:
    ReasonEchoSink(platform::LogSink& log, int errorFd) : log_(log), errorFd_(errorFd) {}

    void write(const platform::LogEntry& entry) override {
        log_.write(entry);
        if (entry.level != platform::LogLevel::error) {
            return;
        }
        std::string line = std::string(settings::kProgramName) + " send: ";
        const auto slot = entry.format.find("%s");
        if (slot == std::string_view::npos) {
            line.append(entry.format);
        } else {
            line.append(entry.format.substr(0, slot))
                .append(entry.argument.value_or("(none)"))
                .append(entry.format.substr(slot + 2));
        }
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        platform::printTo(errorFd_, line);
    }
    bool showsPrivateArguments() const override { return log_.showsPrivateArguments(); }
    bool keepsDebugEntries() const override { return log_.keepsDebugEntries(); }

  private:
    platform::LogSink& log_;
    int errorFd_;
    std::mutex mutex_;
};

}  // namespace

int runSendCommand(std::string_view messageText, int outputFd, int errorFd) {
    ReasonEchoSink echo(platform::service<platform::LogSink>(), errorFd);
    const platform::ScopedService<platform::LogSink> reasons(echo);
    const platform::ScopedErrorsEchoed echoed;

    struct Outcome {
        std::mutex mutex;
        std::optional<JsonValue> reply;
        platform::EventCounter ready;
    };
    auto outcome = std::make_shared<Outcome>();

    auto context = std::make_shared<NativeMessagingContext>(
        platform::readJson(messageText, platform::TopLevel::anyValue), [outcome](JsonValue reply) {
            std::lock_guard lock(outcome->mutex);
            outcome->reply = std::move(reply);
            outcome->ready.signal();
        });
    endpoint::SafariWebExtensionHandler::init()->beginRequestWithExtensionContext(context);

    // Until the reply is in and the workers have stored the download and opened any link the
    // reply scheduled.
    auto& store = platform::storeWorker();
    auto& links = platform::linkWorker();
    std::array<pollfd, 3> fds{{{outcome->ready.fd(), POLLIN, 0},
                               {store.idleFd(), POLLIN, 0},
                               {links.idleFd(), POLLIN, 0}}};
    while (true) {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->reply && store.idle() && (links.idle() || links.stalled())) {
                break;
            }
        }
        poll(fds.data(), fds.size(), -1);
        outcome->ready.drain();
        store.drainIdleFd();
        links.drainIdleFd();
    }

    std::lock_guard lock(outcome->mutex);
    std::string text = platform::writeJsonPretty(*outcome->reply).value_or("{}");
    text.push_back('\n');
    platform::printTo(outputFd, text);
    const auto* object = outcome->reply->if_object();
    return object != nullptr && object->contains("error") ? platform::kExitFailure
                                                          : platform::kExitSuccess;
}

}  // namespace nesk::host
