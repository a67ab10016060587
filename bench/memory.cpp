// SPDX-License-Identifier: MIT
// Peak resident memory: of the one-shot relay, and of an open port over 100,000 messages;
// against a trivial C++ program linked statically as the host is. Peaks are read from /proc
// while each program still runs (VmHWM), since a spawned child's rusage also counts what its parent
// had before exec.
#include "child_process.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

#include <unistd.h>

namespace nesk::bench {
namespace {

// The peak of the host answering one message, read after the reply and before its input ends.
std::optional<double> oneShotPeak(const Setting& setting) {
    SpawnSpec launch;
    launch.argv = {setting.bridge.string(), "chrome-extension://x/"};
    launch.environment = setting.environment;
    launch.errorsTo = setting.errorDrain;
    auto child = Child::spawn(launch);
    if (!child) {
        return std::nullopt;
    }
    OpenPort port(std::move(*child));
    const bool answered = port.send(encodeFrame(kPingMessage)) && port.receive() == kPingReply;
    const auto peak = port.child().statusKiB("VmHWM");
    port.child().closeInput();
    port.child().wait();
    if (!answered || !peak) {
        return std::nullopt;
    }
    return static_cast<double>(*peak);
}

std::optional<double> trivialPeak(const Setting& setting) {
    SpawnSpec launch;
    launch.argv = {setting.trivial.string()};
    launch.environment = setting.environment;
    launch.errorsTo = setting.errorDrain;
    auto child = Child::spawn(launch);
    if (!child) {
        return std::nullopt;
    }
    char said[6];
    const bool ready = read(child->output(), said, sizeof(said)) == sizeof(said);
    const auto peak = child->statusKiB("VmHWM");
    child->closeInput();
    child->wait();
    if (!ready || !peak) {
        return std::nullopt;
    }
    return static_cast<double>(*peak);
}

}  // namespace

void memory(const Setting& setting, Results& results) {
    const std::string oneShotFigure = "memory: one-shot relay peak";
    const std::string portFigure = "memory: open port peak, 100,000 msgs";
    const std::string growthFigure = "memory: open port RSS, 10k -> 100k msgs";
    const std::string goal = "<= 2.0";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    if (!server) {
        for (const auto& figure : {oneShotFigure, portFigure, growthFigure}) {
            results.rows.push_back(notMeasured(figure, goal, "bench server did not start"));
        }
        return;
    }

    std::vector<double> ours, trivial;
    const int runs = setting.quick ? 7 : 21;
    for (int i = 0; i < runs; ++i) {
        const auto a = oneShotPeak(setting);
        const auto b = trivialPeak(setting);
        if (!a || !b) {
            results.rows.push_back(notMeasured(oneShotFigure, goal, "a peak could not be read"));
            return;
        }
        ours.push_back(*a);
        trivial.push_back(*b);
    }
    const double trivialKiB = median(trivial);
    const double oneShotRatio = median(ours) / trivialKiB;
    results.rows.push_back({oneShotFigure, mebibytes(median(ours)), mebibytes(trivialKiB),
                            fixed(oneShotRatio, 2), goal, yesNo(oneShotRatio <= 2.0)});

    // The long port: RSS after the first tenth and at the end, each read with nothing in flight.
    const std::size_t total = 100000;
    const std::size_t early = total / 10;
    SpawnSpec launch;
    launch.argv = {setting.bridge.string(), "chrome-extension://x/"};
    launch.environment = setting.environment;
    launch.errorsTo = setting.errorDrain;
    auto child = Child::spawn(launch);
    if (!child) {
        results.rows.push_back(notMeasured(portFigure, goal, "cannot start nesk-bridge"));
        return;
    }
    OpenPort port(std::move(*child));
    const std::string frame = encodeFrame(kPingMessage);
    std::string problem;
    const bool earlyDone = port.pump(frame, early, 64, kPingReply, problem).has_value();
    const auto earlyRss = port.child().statusKiB("VmRSS");
    const bool lateDone =
        earlyDone && port.pump(frame, total - early, 64, kPingReply, problem).has_value();
    const auto lateRss = port.child().statusKiB("VmRSS");
    const auto peak = port.child().statusKiB("VmHWM");
    port.child().closeInput();
    port.child().wait();
    if (!lateDone || !earlyRss || !lateRss || !peak) {
        results.rows.push_back(notMeasured(portFigure, goal, problem));
        return;
    }
    const double portRatio = static_cast<double>(*peak) / trivialKiB;
    results.rows.push_back({portFigure, mebibytes(static_cast<double>(*peak)),
                            mebibytes(trivialKiB), fixed(portRatio, 2), goal,
                            yesNo(portRatio <= 2.0)});
    // Growth: the resident set at the end against after the first 10,000; a page or two of
    // allocator slack is not growth.
    const double growth = static_cast<double>(*lateRss) / static_cast<double>(*earlyRss);
    results.rows.push_back({growthFigure, mebibytes(static_cast<double>(*lateRss)),
                            mebibytes(static_cast<double>(*earlyRss)) + " (10k)", fixed(growth, 3),
                            "<= 1.02", yesNo(growth <= 1.02)});
    results.notes.push_back("memory: peaks are VmHWM read while the program runs; medians of " +
                            std::to_string(runs) +
                            " runs each; the growth row compares the open port's VmRSS after "
                            "100,000 messages with that after 10,000");
}

}  // namespace nesk::bench
