// A new host process per message, as sendNativeMessage starts one: start, one frame, one GET,
// one reply, exit; against a plain C relay doing the same with a raw socket.
#include "child_process.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

#include <sys/wait.h>

namespace nesk::bench {
namespace {

// Seconds from start to exit, or none when the reply is not the relayed ping body.
std::optional<double> runOnce(const std::vector<std::string>& argv, const Setting& setting,
                              std::string& problem) {
    SpawnSpec launch;
    launch.argv = argv;
    launch.environment = setting.environment;
    launch.preloadedInput = encodeFrame(kPingMessage);
    const double start = monotonicSeconds();
    auto child = Child::spawn(launch);
    if (!child) {
        problem = "cannot start " + argv.front();
        return std::nullopt;
    }
    const auto output = readToEnd(child->output(), std::chrono::seconds(10));
    const auto exit = child->wait();
    const double elapsed = monotonicSeconds() - start;
    if (!output || *output != encodeFrame(kPingReply)) {
        problem = argv.front() + " replied " + (output ? "'" + *output + "'" : "nothing");
        return std::nullopt;
    }
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
        problem = argv.front() + " did not exit with 0";
        return std::nullopt;
    }
    return elapsed;
}

}  // namespace

void oneShotRelay(const Setting& setting, Results& results) {
    const std::string figure = "one-shot relay (start to exit)";
    const std::string goal = "<= 1.5";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    if (!server) {
        results.rows.push_back(notMeasured(figure, goal, "bench server did not start"));
        return;
    }
    const std::vector<std::string> ours = {setting.bridge.string(), "chrome-extension://x/"};
    const std::vector<std::string> floor = {setting.floorRelay.string(),
                                            std::to_string(setting.port)};
    const int pairs = setting.quick ? 60 : 300;
    std::vector<double> oursTimes, floorTimes, ratios;
    std::string problem;
    for (int i = -10; i < pairs; ++i) {  // the first ten pairs warm the caches and are dropped
        // Alternate which side goes first, so neither always runs on the other's warm caches.
        const bool oursFirst = i % 2 == 0;
        std::optional<double> a, b;
        if (oursFirst) {
            a = runOnce(ours, setting, problem);
            b = runOnce(floor, setting, problem);
        } else {
            b = runOnce(floor, setting, problem);
            a = runOnce(ours, setting, problem);
        }
        if (!a || !b) {
            results.rows.push_back(notMeasured(figure, goal, problem));
            return;
        }
        if (i >= 0) {
            oursTimes.push_back(*a);
            floorTimes.push_back(*b);
            ratios.push_back(*a / *b);
        }
    }
    const double ratio = median(ratios);
    results.rows.push_back({figure, milliseconds(median(oursTimes)),
                            milliseconds(median(floorTimes)), fixed(ratio, 2), goal,
                            yesNo(ratio <= 1.5)});
    results.notes.push_back("one-shot relay: " + std::to_string(pairs) +
                            " alternated pairs; ratio is the median of per-pair ratios; p90 ours " +
                            milliseconds(percentile(oursTimes, 90)) + ", floor " +
                            milliseconds(percentile(floorTimes, 90)));
}

}  // namespace nesk::bench
