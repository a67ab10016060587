// SPDX-License-Identifier: MIT
// A burst on one open port against a small local server: Python's http.server, one request at
// a time, listen backlog 5. A relay that opens a connection for every message at once overflows
// the listen queue; the server is up all the while, so every error reply is a lie. Against the
// C relay on the same pipes, which keeps at most 6 exchanges in flight.
#include "child_process.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

#include <thread>

namespace nesk::bench {
namespace {

struct Burst {
    std::size_t errors = 0;
    std::size_t successes = 0;
    double seconds = 0;  // from the first write to the last reply
};

// Every message of the burst written at once, as an extension firing them off would.
std::optional<Burst> burst(const std::vector<std::string>& argv, const Setting& setting,
                           std::size_t messages, std::string& problem) {
    auto port = OpenPort::start(argv, setting.environment, setting.errorDrain);
    if (!port) {
        problem = "cannot start " + argv.front();
        return std::nullopt;
    }
    std::string frames;
    for (std::size_t i = 0; i < messages; ++i) {
        frames += encodeFrame(kPingMessage);
    }
    Burst result;
    const double start = monotonicSeconds();
    if (!port->send(frames)) {
        problem = argv.front() + " closed its input";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < messages; ++i) {
        // A queued request may wait for the ones before it and then its own timeout.
        const auto reply = port->receive();
        if (!reply) {
            problem = argv.front() + " gave " + std::to_string(i) + " replies of " +
                      std::to_string(messages);
            return std::nullopt;
        }
        ++(*reply == kPingReply ? result.successes : result.errors);
    }
    result.seconds = monotonicSeconds() - start;
    port->child().closeInput();
    port->child().wait();
    return result;
}

}  // namespace

void backlogBurst(const Setting& setting, Results& results) {
    const std::size_t messages = 300;
    const std::string errorFigure = "burst of 300, backlog-5 server: error replies";
    const std::string rateFigure = "burst of 300, backlog-5 server: successes";
    auto server = BenchServer::start(
        std::vector<std::string>{setting.python.string(), setting.slowServer.string()},
        setting.port, setting.environment);
    if (!server) {
        results.rows.push_back(notMeasured(errorFigure, "0", "the Python server did not start"));
        return;
    }
    const auto& ours = setting.ours;
    const auto& floor = setting.floor;
    const int rounds = setting.quick ? 2 : 6;
    std::size_t oursErrors = 0, floorErrors = 0;
    std::vector<double> oursRates, floorRates, ratios;
    std::string problem;
    for (int round = 0; round < rounds; ++round) {
        std::optional<Burst> a, b;
        for (int turn = 0; turn < 2; ++turn) {
            // The server takes up what a side left in its queue before the other side starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if ((turn + round) % 2 == 0) {
                a = burst(ours, setting, messages, problem);
            } else {
                b = burst(floor, setting, messages, problem);
            }
            if ((turn + round) % 2 == 0 ? !a : !b) {
                results.rows.push_back(notMeasured(errorFigure, "0", problem));
                return;
            }
        }
        oursErrors += a->errors;
        floorErrors += b->errors;
        oursRates.push_back(static_cast<double>(a->successes) / a->seconds);
        floorRates.push_back(static_cast<double>(b->successes) / b->seconds);
        ratios.push_back(oursRates.back() / floorRates.back());
    }
    const std::string total = " of " + std::to_string(messages * rounds);
    results.rows.push_back({errorFigure, std::to_string(oursErrors) + total,
                            std::to_string(floorErrors) + total, "-", "0", yesNo(oursErrors == 0)});
    results.rows.push_back({rateFigure, perSecond(median(oursRates), "msg/s"),
                            perSecond(median(floorRates), "msg/s"),
                            fixed(median(ratios), median(ratios) < 0.1 ? 3 : 2), "-", "-"});
    results.notes.push_back(
        "burst: " + std::to_string(rounds) + " rounds of " + std::to_string(messages) +
        " pings written at once to a fresh port, alternated, against Python's http.server "
        "(one request at a time, listen backlog 5); successes are successful replies per "
        "second of the burst, the ratio the median of per-round ratios");
}

}  // namespace nesk::bench
