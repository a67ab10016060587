// SPDX-License-Identifier: MIT
// An open connectNative port: one long-lived host process, its per-message cost and how many
// messages it carries with many in flight; against the C relay on the same pipes. Which process
// pair a figure happens to get decides it more than the host does on this machine, so each
// figure is the median of several fresh pairs, and the host against a second copy of itself
// (A/A) is printed beside it: the noise a reader should allow for.
#include "child_process.hpp"
#include "direct_http.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace nesk::bench {
namespace {

std::optional<OpenPort> openPort(const Setting& setting, const std::vector<std::string>& argv) {
    return OpenPort::start(argv, setting.environment, setting.errorDrain);
}

// The seconds one ping takes over the port, or none when its reply is wrong or missing.
std::optional<double> pingOverPort(OpenPort& port, const std::string& frame) {
    const double start = monotonicSeconds();
    if (!port.send(frame)) {
        return std::nullopt;
    }
    const auto reply = port.receive();
    const double elapsed = monotonicSeconds() - start;
    if (!reply || *reply != kPingReply) {
        return std::nullopt;
    }
    return elapsed;
}

std::optional<double> pingDirect(std::uint16_t portNumber) {
    const double start = monotonicSeconds();
    const auto body = directGet(portNumber);
    const double elapsed = monotonicSeconds() - start;
    if (!body || *body != kPingReply) {
        return std::nullopt;
    }
    return elapsed;
}

// The sides of a pair: the host, a second process of the same host (A/A), the C relay, and the
// Python host (a reference).
enum Side { kOurs, kOursAgain, kRelay, kPython, kSides };

struct Pair {
    std::array<std::optional<OpenPort>, kSides> ports;

    // The order of starting rotates with `index`: in two runs of three here the process
    // started first measured slower in every pair, whichever side it was, so no side may
    // always be it.
    static std::unique_ptr<Pair> start(const Setting& setting, int index) {
        auto pair = std::make_unique<Pair>();
        const std::vector<std::string>* argv[kSides] = {&setting.ours, &setting.ours,
                                                        &setting.floor, &setting.pythonHost};
        for (int turn = 0; turn < kSides; ++turn) {
            const int side = (turn + index) % kSides;
            pair->ports[side] = openPort(setting, *argv[side]);
            if (!pair->ports[side]) {
                return nullptr;
            }
        }
        return pair;
    }
    OpenPort& operator[](int side) { return *ports[side]; }
    ~Pair() {
        for (auto& port : ports) {
            if (port) {
                port->child().closeInput();
                port->child().wait();
            }
        }
    }
    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// "0.76 (0.71-0.80)": the median of per-pair values and their range.
std::string spread(const std::vector<double>& values, int decimals = 2) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fixed(median(values), decimals) + " (" + fixed(*low, decimals) + "-" +
           fixed(*high, decimals) + ")";
}

}  // namespace

void openPortLatency(const Setting& setting, Results& results) {
    const std::string figure = "open-port latency p50";
    const std::string goal = "<= 0.9";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    if (!server) {
        results.rows.push_back(notMeasured(figure, goal, "no bench server"));
        return;
    }
    const std::string frame = encodeFrame(kPingMessage);
    const int pairs = setting.quick ? 3 : 5;
    const int messages = setting.quick ? 500 : 2000;
    // Per pair: each side's p50 and p99, and the direct GET's p50.
    std::vector<double> oursP50, relayP50, pythonP50, directP50, ratio, again, p99Ratio,
        pythonRatio, oursP99, relayP99;
    for (int p = 0; p < pairs; ++p) {
        auto pair = Pair::start(setting, p);
        if (!pair) {
            results.rows.push_back(notMeasured(figure, goal, "cannot start a relay process"));
            return;
        }
        std::array<std::vector<double>, kSides + 1> times;  // the last: direct GETs
        for (int i = -100; i < messages; ++i) {             // the first 100 of each are warm-up
            // Rotate the order, so that no side always follows the same one.
            for (int turn = 0; turn <= kSides; ++turn) {
                const int side = (turn + i + 100) % (kSides + 1);
                const auto took =
                    side == kSides ? pingDirect(setting.port) : pingOverPort((*pair)[side], frame);
                if (!took) {
                    results.rows.push_back(
                        notMeasured(figure, goal,
                                    side == kSides ? "direct GET failed"
                                                   : "a reply over a port was wrong or missing"));
                    return;
                }
                if (i >= 0) {
                    times[side].push_back(*took);
                }
            }
        }
        const auto p50 = [&](int side) { return percentile(times[side], 50); };
        oursP50.push_back(p50(kOurs));
        relayP50.push_back(p50(kRelay));
        pythonP50.push_back(p50(kPython));
        directP50.push_back(p50(kSides));
        oursP99.push_back(percentile(times[kOurs], 99));
        relayP99.push_back(percentile(times[kRelay], 99));
        ratio.push_back(p50(kOurs) / p50(kRelay));
        again.push_back(p50(kOursAgain) / p50(kOurs));
        p99Ratio.push_back(oursP99.back() / relayP99.back());
        pythonRatio.push_back(p50(kPython) / p50(kRelay));
    }

    const double met = median(ratio);
    results.rows.push_back({figure + ", median of " + std::to_string(pairs) + " fresh pairs",
                            microseconds(median(oursP50)), microseconds(median(relayP50)),
                            spread(ratio), goal, yesNo(met <= 0.9)});
    results.rows.push_back({"open-port latency p50, A/A (a second host / the host)",
                            microseconds(median(oursP50)), "-", spread(again), "-", "-"});
    results.rows.push_back({"open-port latency p99", microseconds(median(oursP99)),
                            microseconds(median(relayP99)), spread(p99Ratio), "-", "-"});
    results.rows.push_back({"open-port latency p50, Python stdlib host (reference)",
                            microseconds(median(pythonP50)), microseconds(median(relayP50)),
                            spread(pythonRatio), "-", "-"});
    results.rows.push_back({"open-port latency p50, direct GET (reference)",
                            microseconds(median(oursP50)), microseconds(median(directP50)),
                            fixed(median(oursP50) / median(directP50), 2), "-", "-"});
    results.notes.push_back(
        "open-port latency: " + std::to_string(pairs) + " fresh process pairs, " +
        std::to_string(messages) +
        " pings each, one at a time, rotated over the host's port, a second host's port (A/A), "
        "the C relay's port (one process, one thread, no JSON, the same pipes, a new connection "
        "per request), the Python host's port and a direct GET from the bench (a connection per "
        "request); cells are medians over the pairs, ratios the median and range of per-pair "
        "ratios. The host keeps its connections to the server, so it goes below the per-request "
        "C relay: the floor says what a relay that connects per request costs, not the least a "
        "host can cost. The Python row is Python / the C relay");
}

void openPortThroughput(const Setting& setting, Results& results) {
    const std::string figure = "open-port throughput, 64 in flight";
    const std::string goal = ">= 1.5";
    constexpr std::size_t kWindow = 64;
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    if (!server) {
        results.rows.push_back(notMeasured(figure, goal, "no bench server"));
        return;
    }
    const std::string frame = encodeFrame(kPingMessage);
    const std::size_t messages = setting.quick ? 5000 : 20000;
    const std::size_t pythonMessages = messages / 4;
    const int pairs = setting.quick ? 3 : 5;
    const int rounds = setting.quick ? 2 : 3;
    std::vector<double> ours, floorRelay, python, direct, ratios, again, pythonRatios;
    std::string problem;
    for (int p = 0; p < pairs; ++p) {
        auto pair = Pair::start(setting, p);
        if (!pair) {
            results.rows.push_back(notMeasured(figure, goal, "cannot start a relay process"));
            return;
        }
        std::vector<double> pairRatios, pairAgain, pairOurs, pairRelay;
        for (int round = -1; round < rounds; ++round) {  // round -1 warms up
            std::array<std::optional<double>, kSides + 1> rate;
            for (int turn = 0; turn <= kSides; ++turn) {
                const int side = (turn + round + 1 + p) % (kSides + 1);
                if (side == kPython && round != 0) {
                    continue;  // slow: one round per pair is enough for a reference
                }
                const std::size_t count = side == kPython ? pythonMessages : messages;
                const auto took =
                    side == kSides ? directBurst(setting.port, messages, kWindow)
                                   : (*pair)[side].pump(frame, count, kWindow, kPingReply, problem);
                if (!took) {
                    results.rows.push_back(
                        notMeasured(figure, goal, side == kSides ? "direct GETs failed" : problem));
                    return;
                }
                rate[side] = static_cast<double>(count) / *took;
            }
            if (round < 0) {
                continue;
            }
            pairOurs.push_back(*rate[kOurs]);
            pairRelay.push_back(*rate[kRelay]);
            pairRatios.push_back(*rate[kOurs] / *rate[kRelay]);
            pairAgain.push_back(*rate[kOursAgain] / *rate[kOurs]);
            direct.push_back(*rate[kSides]);
            if (rate[kPython]) {
                python.push_back(*rate[kPython]);
                pythonRatios.push_back(*rate[kPython] / *rate[kRelay]);
            }
        }
        ours.push_back(median(pairOurs));
        floorRelay.push_back(median(pairRelay));
        ratios.push_back(median(pairRatios));
        again.push_back(median(pairAgain));
    }

    const double ratio = median(ratios);
    results.rows.push_back({figure + ", median of " + std::to_string(pairs) + " fresh pairs",
                            perSecond(median(ours), "msg/s"),
                            perSecond(median(floorRelay), "msg/s"), spread(ratios), goal,
                            yesNo(ratio >= 1.5)});
    results.rows.push_back({"open-port throughput, A/A (a second host / the host)",
                            perSecond(median(ours), "msg/s"), "-", spread(again), "-", "-"});
    results.rows.push_back(
        {"open-port throughput, Python stdlib host (reference)", perSecond(median(python), "msg/s"),
         perSecond(median(floorRelay), "msg/s"), spread(pythonRatios), "-", "-"});
    results.notes.push_back(
        "open-port throughput: " + std::to_string(pairs) + " fresh process pairs, " +
        std::to_string(rounds) + " rounds of " + std::to_string(messages) +
        " messages per side per pair, rotated (the Python host: one round of " +
        std::to_string(pythonMessages) +
        "); a pair's ratio is the median of its rounds' (ours / the C relay, which keeps at most "
        "6 exchanges in flight as the host does and connects per request), the figure the "
        "median and range over pairs; direct GETs with 64 connections in flight: " +
        perSecond(median(direct), "req/s"));
}

}  // namespace nesk::bench
