// An open connectNative port: one long-lived host process, its per-message cost and how many
// messages it carries with many in flight; against direct HTTP to the same server.
#include "child_process.hpp"
#include "direct_http.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"

namespace nesk::bench {
namespace {

std::optional<OpenPort> openPort(const Setting& setting, std::vector<std::string> argv = {}) {
    SpawnSpec launch;
    launch.argv = argv.empty()
                      ? std::vector<std::string>{setting.bridge.string(), "chrome-extension://x/"}
                      : std::move(argv);
    launch.environment = setting.environment;
    auto child = Child::spawn(launch);
    if (!child) {
        return std::nullopt;
    }
    return OpenPort(std::move(*child));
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
    const std::string goal = "<= 1.2";
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    auto port = server ? openPort(setting) : std::nullopt;
    // The same pipes served by the C floor relay: what any relay process pays for them here.
    auto relay = port ? openPort(setting, {setting.floorRelay.string(), "--loop",
                                           std::to_string(setting.port)})
                      : std::nullopt;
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

    const double p50 = percentile(ours, 50) / percentile(direct, 50);
    const double p99 = percentile(ours, 99) / percentile(direct, 99);
    results.rows.push_back({figure, microseconds(percentile(ours, 50)),
                            microseconds(percentile(direct, 50)), fixed(p50, 2), goal,
                            yesNo(p50 <= 1.2)});
    results.rows.push_back({"open-port latency p99", microseconds(percentile(ours, 99)),
                            microseconds(percentile(direct, 99)), fixed(p99, 2), "-", "-"});
    results.notes.push_back(
        "open-port latency: " + std::to_string(messages) +
        " pings each, one at a time, port and direct GET alternated; the direct GET opens a "
        "connection per request, as the host does. The same pipes served by the C floor relay "
        "(one process, no threads, no JSON): p50 " +
        microseconds(percentile(floorRelay, 50)) + ", " +
        fixed(percentile(floorRelay, 50) / percentile(direct, 50), 2) +
        " of direct: the share of any relay process on this machine");
}

void openPortThroughput(const Setting& setting, Results& results) {
    const std::string figure = "open-port throughput, 64 in flight";
    const std::string goal = ">= 0.8";
    constexpr std::size_t kWindow = 64;
    auto server = BenchServer::start(setting.server, setting.port, setting.environment);
    auto port = server ? openPort(setting) : std::nullopt;
    if (!port) {
        results.rows.push_back(
            notMeasured(figure, goal, server ? "cannot start nesk-bridge" : "no bench server"));
        return;
    }
    const std::string frame = encodeFrame(kPingMessage);
    const std::size_t messages = setting.quick ? 5000 : 20000;
    const int rounds = setting.quick ? 3 : 7;
    std::vector<double> ours, direct, ratios;
    std::string problem;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up
        std::optional<double> a, b;
        if (round % 2 == 0) {
            a = port->pump(frame, messages, kWindow, kPingReply, problem);
            b = directBurst(setting.port, messages, kWindow);
        } else {
            b = directBurst(setting.port, messages, kWindow);
            a = port->pump(frame, messages, kWindow, kPingReply, problem);
        }
        if (!a || !b) {
            results.rows.push_back(notMeasured(figure, goal, !a ? problem : "direct GETs failed"));
            return;
        }
        if (round >= 0) {
            ours.push_back(static_cast<double>(messages) / *a);
            direct.push_back(static_cast<double>(messages) / *b);
            ratios.push_back(*b / *a);
        }
    }
    port->child().closeInput();
    port->child().wait();

    const double ratio = median(ratios);
    results.rows.push_back({figure, perSecond(median(ours), "msg/s"),
                            perSecond(median(direct), "req/s"), fixed(ratio, 2), goal,
                            yesNo(ratio >= 0.8)});
    results.notes.push_back("open-port throughput: " + std::to_string(rounds) + " rounds of " +
                            std::to_string(messages) +
                            " messages per side, alternated; ratio is the median of per-round "
                            "ratios (ours / direct)");
}

}  // namespace nesk::bench
