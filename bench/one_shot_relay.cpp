// SPDX-License-Identifier: MIT
// A new host process per message, as sendNativeMessage starts one: start, one frame, one GET,
// one reply; against the static C relay doing the same with a raw socket. The browser waits
// for the reply with the host's stdin still open, so the time to reply is the figure; the time
// to exit (stdin closed once the reply is read) is what the process costs the machine.
#include "child_process.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

#include <sys/wait.h>

namespace nesk::bench {
namespace {

struct OneShot {
    double reply = 0;  // seconds from the start to the whole reply frame read
    double exit = 0;   // seconds from the start to the exit
};

std::optional<OneShot> runOnce(const std::vector<std::string>& argv, const Setting& setting,
                               std::string& problem) {
    SpawnSpec launch;
    launch.argv = argv;
    launch.environment = setting.environment;
    launch.errorsTo = setting.errorDrain;
    const std::string frame = encodeFrame(kPingMessage);
    const double start = monotonicSeconds();
    auto child = Child::spawn(launch);
    if (!child) {
        problem = "cannot start " + argv.front();
        return std::nullopt;
    }
    OpenPort port(std::move(*child));
    const bool sent = port.send(frame);
    const auto reply = sent ? port.receive() : std::nullopt;
    OneShot times;
    times.reply = monotonicSeconds() - start;
    port.child().closeInput();
    const auto exit = port.child().wait();
    times.exit = monotonicSeconds() - start;
    if (reply != kPingReply) {
        problem = argv.front() + " replied " + (reply ? "'" + *reply + "'" : "nothing");
        return std::nullopt;
    }
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
        problem = argv.front() + " did not exit with 0";
        return std::nullopt;
    }
    return times;
}

}  // namespace

void oneShotRelay(const Setting& setting, Results& results) {
    const std::string replyFigure = "one-shot: time to reply";
    const std::string exitFigure = "one-shot: time to exit";
    const std::string goal = "<= 1.2";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    if (!server) {
        results.rows.push_back(notMeasured(replyFigure, goal, "bench server did not start"));
        return;
    }
    const auto& ours = setting.ours;
    const auto& floor = setting.floor;
    const int pairs = setting.quick ? 60 : 300;
    std::vector<double> oursReply, floorReply, replyRatios, oursExit, floorExit, exitRatios;
    std::string problem;
    for (int i = -10; i < pairs; ++i) {  // the first ten pairs warm the caches and are dropped
        // Alternate which side goes first, so neither always runs on the other's warm caches.
        const bool oursFirst = i % 2 == 0;
        std::optional<OneShot> a, b;
        if (oursFirst) {
            a = runOnce(ours, setting, problem);
            b = runOnce(floor, setting, problem);
        } else {
            b = runOnce(floor, setting, problem);
            a = runOnce(ours, setting, problem);
        }
        if (!a || !b) {
            results.rows.push_back(notMeasured(replyFigure, goal, problem));
            return;
        }
        if (i >= 0) {
            oursReply.push_back(a->reply);
            floorReply.push_back(b->reply);
            replyRatios.push_back(a->reply / b->reply);
            oursExit.push_back(a->exit);
            floorExit.push_back(b->exit);
            exitRatios.push_back(a->exit / b->exit);
        }
    }
    const double replyRatio = median(replyRatios);
    results.rows.push_back({replyFigure, milliseconds(median(oursReply)),
                            milliseconds(median(floorReply)), fixed(replyRatio, 2), goal,
                            yesNo(replyRatio <= 1.2)});
    results.rows.push_back({exitFigure, milliseconds(median(oursExit)),
                            milliseconds(median(floorExit)), fixed(median(exitRatios), 2), "-",
                            "-"});

    // The Python host, a reference: fewer runs, it takes tens of milliseconds each.
    std::vector<double> pythonRatios, pythonReply;
    for (int i = 0; i < pairs / 5; ++i) {
        const auto a = runOnce(setting.pythonHost, setting, problem);
        const auto b = runOnce(floor, setting, problem);
        if (!a || !b) {
            results.rows.push_back(
                notMeasured("one-shot, Python stdlib host (reference)", "-", problem));
            return;
        }
        pythonReply.push_back(a->reply);
        pythonRatios.push_back(a->reply / b->reply);
    }
    results.rows.push_back({"one-shot, Python stdlib host (reference)",
                            milliseconds(median(pythonReply)), milliseconds(median(floorReply)),
                            fixed(median(pythonRatios), 2), "-", "-"});
    results.notes.push_back(
        "one-shot: " + std::to_string(pairs) +
        " alternated pairs against the C relay (static, serves until the end of its input as "
        "a host must); ratios are medians of per-pair ratios; time to reply p90 ours " +
        milliseconds(percentile(oursReply, 90)) + ", floor " +
        milliseconds(percentile(floorReply, 90)) + "; the Python row (" +
        std::to_string(pairs / 5) + " pairs) is Python / the C relay");
}

}  // namespace nesk::bench
