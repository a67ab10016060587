// SPDX-License-Identifier: MIT
// An open connectNative port: one long-lived host process, its per-message cost and how many
// messages it carries with many in flight; against the C relay on the same pipes.
#include "child_process.hpp"
#include "direct_http.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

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

}  // namespace

void openPortLatency(const Setting& setting, Results& results) {
    const std::string figure = "open-port latency p50";
    const std::string goal = "<= 1.15";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    auto port = server ? openPort(setting, setting.ours) : std::nullopt;
    // The floor: the C relay on the same pipes, what any relay process pays for them here.
    auto relay = port ? openPort(setting, setting.floor) : std::nullopt;
    if (!relay) {
        results.rows.push_back(
            notMeasured(figure, goal, server ? "cannot start a relay process" : "no bench server"));
        return;
    }
    const std::string frame = encodeFrame(kPingMessage);
    const int messages = setting.quick ? 1000 : 5000;
    std::vector<double> ours, direct, floorRelay;
    for (int i = -200; i < messages; ++i) {  // the first 200 of each are warm-up
        // Rotate the order, so that no side always follows the same one.
        std::optional<double> a, b, c;
        for (int turn = 0; turn < 3; ++turn) {
            switch ((turn + i + 200) % 3) {
                case 0:
                    a = pingOverPort(*port, frame);
                    break;
                case 1:
                    b = pingDirect(setting.port);
                    break;
                default:
                    c = pingOverPort(*relay, frame);
                    break;
            }
        }
        if (!a || !b || !c) {
            results.rows.push_back(notMeasured(figure, goal,
                                               !a   ? "a reply over the port was wrong or missing"
                                               : !b ? "direct GET failed"
                                                    : "the C relay failed"));
            return;
        }
        if (i >= 0) {
            ours.push_back(*a);
            direct.push_back(*b);
            floorRelay.push_back(*c);
        }
    }
    for (auto* open : {&*port, &*relay}) {
        open->child().closeInput();
        open->child().wait();
    }

    const double p50 = percentile(ours, 50) / percentile(floorRelay, 50);
    const double p99 = percentile(ours, 99) / percentile(floorRelay, 99);
    results.rows.push_back({figure, microseconds(percentile(ours, 50)),
                            microseconds(percentile(floorRelay, 50)), fixed(p50, 2), goal,
                            yesNo(p50 <= 1.15)});
    results.rows.push_back({"open-port latency p99", microseconds(percentile(ours, 99)),
                            microseconds(percentile(floorRelay, 99)), fixed(p99, 2), "-", "-"});
    // Not a relay, so no floor for one: what the pipes and a second process add here.
    results.rows.push_back({"open-port latency p50, direct GET", microseconds(percentile(ours, 50)),
                            microseconds(percentile(direct, 50)),
                            fixed(percentile(ours, 50) / percentile(direct, 50), 2), "-", "-"});
    results.notes.push_back(
        "open-port latency: " + std::to_string(messages) +
        " pings each, one at a time, over the host's port, over the C relay's port (one "
        "process, one thread, no JSON, the same pipes) and as a direct GET from the bench (a "
        "connection per request), rotated; the C relay is " +
        fixed(percentile(floorRelay, 50) / percentile(direct, 50), 2) +
        " of the direct GET at p50: the share of the pipes and a second process");
}

void openPortThroughput(const Setting& setting, Results& results) {
    const std::string figure = "open-port throughput, 64 in flight";
    const std::string goal = ">= 0.9";
    constexpr std::size_t kWindow = 64;
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    auto port = server ? openPort(setting, setting.ours) : std::nullopt;
    auto relay = port ? openPort(setting, setting.floor) : std::nullopt;
    if (!relay) {
        results.rows.push_back(
            notMeasured(figure, goal, server ? "cannot start a relay process" : "no bench server"));
        return;
    }
    const std::string frame = encodeFrame(kPingMessage);
    const std::size_t messages = setting.quick ? 5000 : 20000;
    const int rounds = setting.quick ? 3 : 7;
    std::vector<double> ours, floorRelay, direct, ratios;
    std::string problem;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up
        // Rotate the order, so that no side always follows the same one.
        std::optional<double> a, b, c;
        for (int turn = 0; turn < 3; ++turn) {
            switch ((turn + round + 1) % 3) {
                case 0:
                    a = port->pump(frame, messages, kWindow, kPingReply, problem);
                    break;
                case 1:
                    b = relay->pump(frame, messages, kWindow, kPingReply, problem);
                    break;
                default:
                    c = directBurst(setting.port, messages, kWindow);
                    break;
            }
        }
        if (!a || !b || !c) {
            results.rows.push_back(notMeasured(figure, goal, !c ? "direct GETs failed" : problem));
            return;
        }
        if (round >= 0) {
            ours.push_back(static_cast<double>(messages) / *a);
            floorRelay.push_back(static_cast<double>(messages) / *b);
            direct.push_back(static_cast<double>(messages) / *c);
            ratios.push_back(*b / *a);
        }
    }
    for (auto* open : {&*port, &*relay}) {
        open->child().closeInput();
        open->child().wait();
    }

    const double ratio = median(ratios);
    results.rows.push_back({figure, perSecond(median(ours), "msg/s"),
                            perSecond(median(floorRelay), "msg/s"), fixed(ratio, 2), goal,
                            yesNo(ratio >= 0.9)});
    results.notes.push_back(
        "open-port throughput: " + std::to_string(rounds) + " rounds of " +
        std::to_string(messages) +
        " messages per side, rotated; ratio is the median of per-round ratios (ours / the C "
        "relay, which keeps at most 6 exchanges in flight as the host does); direct GETs with "
        "64 connections in flight: " +
        perSecond(median(direct), "req/s"));
}

}  // namespace nesk::bench
