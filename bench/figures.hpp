// SPDX-License-Identifier: MIT
// The benchmark figures: each measures our side and its floor in one run, alternating them,
// and reports medians and their ratio.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nesk::bench {

struct Setting {
    std::filesystem::path bridge;
    std::filesystem::path server;
    std::filesystem::path floorRelay;
    // The command lines of the two sides of the relay figures: the host, and the C relay or,
    // with --floor, another build of the host (to measure a change side by side).
    std::vector<std::string> ours;
    std::vector<std::string> floor;
    std::filesystem::path trivial;
    std::filesystem::path storeFloor;
    std::filesystem::path python;
    std::filesystem::path slowServer;  // a Python script
    // A native-messaging host in Python's standard library: a reference row, not a floor.
    std::vector<std::string> pythonHost;
    std::filesystem::path work;            // a private temporary directory
    std::vector<std::string> environment;  // every program's environment
    int errorDrain = -1;                   // the measured programs' stderr (ErrorDrain)
    std::uint16_t port = 6543;
    bool quick = false;
};

struct Row {
    std::string figure;
    std::string ours;
    std::string floor;
    std::string ratio;
    std::string goal;
    std::string met;
};

struct Results {
    std::vector<Row> rows;
    std::vector<std::string> notes;
};

void oneShotRelay(const Setting& setting, Results& results);
void openPortLatency(const Setting& setting, Results& results);
void openPortThroughput(const Setting& setting, Results& results);
void backlogBurst(const Setting& setting, Results& results);
void memory(const Setting& setting, Results& results);
void pendingAppend(const Setting& setting, Results& results);
void durability(const Setting& setting, Results& results);

// A row for a figure that could not be measured.
Row notMeasured(std::string figure, std::string goal, std::string why);

double median(std::vector<double> values);
// Nearest-rank percentile, p in [0, 100].
double percentile(std::vector<double> values, double p);

std::string milliseconds(double seconds);
std::string microseconds(double seconds);
std::string mebibytes(double kib);
std::string perSecond(double rate, const char* unit);
std::string fixed(double value, int decimals);
inline std::string yesNo(bool met) {
    return met ? "yes" : "NO";
}

// The reply the bench server's /ping body becomes, relayed.
inline constexpr std::string_view kPingReply = R"({"status":"ok","app":"nesk","version":"bench"})";
inline constexpr std::string_view kPingMessage = R"({"action":"ping"})";

}  // namespace nesk::bench
