// SPDX-License-Identifier: MIT
// One fallback with the local server down, while both stores of the pending list already hold
// N records; against the floor of the stores' format (read, parse, append, serialise, replace
// atomically). Each run starts from the same pre-filled stores.
#include "child_process.hpp"
#include "figures.hpp"
#include "local_server.hpp"
#include "native_port.hpp"
#include "pending_lists.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>

namespace nesk::bench {
namespace fs = std::filesystem;
namespace {

std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const std::string& value) {
    std::erase_if(environment, [&](const std::string& entry) {
        return entry.compare(0, name.size() + 1, name + "=") == 0;
    });
    environment.push_back(name + "=" + value);
    return environment;
}

std::size_t countRecords(const fs::path& file) {
    const auto text = readWholeFile(file);
    std::size_t count = 0;
    for (auto at = text ? text->find("\"url\"") : std::string::npos; at != std::string::npos;
         at = text->find("\"url\"", at + 1)) {
        ++count;
    }
    return count;
}

struct Stores {
    fs::path dataHome;  // XDG_DATA_HOME
    fs::path container;
    fs::path pristineDefaults;
    fs::path pristineList;
    struct stat defaultsStatus {};
    struct stat listStatus {};
};

bool writePlain(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    return ::close(fd) == 0 && written;
}

std::optional<Stores> prefill(const fs::path& work, std::size_t records) {
    Stores stores;
    stores.dataHome = work / ("data-" + std::to_string(records));
    stores.container = stores.dataHome / "group.app.nesk";
    const fs::path pristine = work / ("pristine-" + std::to_string(records));
    for (const auto& directory :
         {stores.dataHome, stores.container, stores.container / "Preferences", pristine}) {
        if (::mkdir(directory.c_str(), 0700) != 0) {
            return std::nullopt;
        }
    }
    boost::json::array list;
    list.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        list.emplace_back(sampleRecord(i));
    }
    stores.pristineList = pristine / "list.json";
    stores.pristineDefaults = pristine / "defaults.json";
    const std::string listText = prettyJson(list);
    if (!writePlain(stores.pristineList, listText)) {
        return std::nullopt;
    }
    const boost::json::object suite{{kDefaultsKey, std::move(list)}};
    if (!writePlain(stores.pristineDefaults, prettyJson(suite)) ||
        ::stat(stores.pristineDefaults.c_str(), &stores.defaultsStatus) != 0 ||
        ::stat(stores.pristineList.c_str(), &stores.listStatus) != 0) {
        return std::nullopt;
    }
    return stores;
}

bool unchanged(const fs::path& file, const struct stat& before) {
    struct stat now {};
    return ::stat(file.c_str(), &now) == 0 && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Both stores back to the pre-filled lists, without copying: a hard link to the pristine file.
// Both sides replace a store by renaming a new file over it, so the pristine file itself is
// never written (checked after every run).
bool restore(const Stores& stores) {
    const fs::path defaults = defaultsFile(stores.container);
    const fs::path list = listFile(stores.container);
    ::unlink(defaults.c_str());
    ::unlink(list.c_str());
    return ::link(stores.pristineDefaults.c_str(), defaults.c_str()) == 0 &&
           ::link(stores.pristineList.c_str(), list.c_str()) == 0;
}

struct Run {
    std::optional<double> seconds;
    std::string reply;
};

// The time the user waits: until the whole "queued" reply is read, with stdin still open as a
// browser keeps it. The record is in both stores by then (the reply follows the append); what
// the host does after it, such as handing the link to the opener, is not on the user's path.
// The run still waits for the exit, so that no host outlives its run.
Run runOurs(const Setting& setting, const std::vector<std::string>& environment,
            const std::string& url) {
    SpawnSpec launch;
    launch.argv = {setting.bridge.string(), "chrome-extension://x/"};
    launch.environment = environment;
    launch.errorsTo = setting.errorDrain;
    const std::string frame = encodeFrame(R"({"action":"download","url":")" + url + "\"}");
    const double start = monotonicSeconds();
    auto child = Child::spawn(launch);
    if (!child) {
        return {};
    }
    OpenPort port(std::move(*child));
    const auto reply = port.send(frame) ? port.receive() : std::nullopt;
    const double elapsed = monotonicSeconds() - start;
    port.child().closeInput();
    port.child().wait(std::chrono::seconds(60));
    Run run;
    run.reply = reply.value_or("");
    boost::json::error_code ec;
    const auto parsed = boost::json::parse(run.reply, ec);
    const auto* object = ec ? nullptr : parsed.if_object();
    const auto* status = object != nullptr ? object->if_contains("status") : nullptr;
    if (status != nullptr && status->is_string() && status->get_string() == "queued") {
        run.seconds = elapsed;
    }
    return run;
}

std::optional<double> runFloor(const Setting& setting, const Stores& stores,
                               const std::string& url) {
    SpawnSpec launch;
    launch.argv = {setting.storeFloor.string(), stores.container.string(), url};
    launch.environment = setting.environment;
    launch.errorsTo = setting.errorDrain;
    launch.preloadedInput = "";
    const double start = monotonicSeconds();
    auto child = Child::spawn(launch);
    if (!child) {
        return std::nullopt;
    }
    // Timed to its one byte of "done", as ours is to its reply; then it must exit cleanly.
    char done = 0;
    ssize_t got = 0;
    while ((got = ::read(child->output(), &done, 1)) < 0 && errno == EINTR) {
    }
    const double elapsed = monotonicSeconds() - start;
    const auto exit = child->wait(std::chrono::seconds(60));
    if (got != 1 || !WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
        return std::nullopt;
    }
    return elapsed;
}

std::string sizeName(std::size_t records) {
    return records >= 1000 ? std::to_string(records / 1000) + "k" : std::to_string(records);
}

}  // namespace

void pendingAppend(const Setting& setting, Results& results) {
    const std::vector<std::size_t> sizes = {1000, 10000, 100000};
    const std::map<std::size_t, int> pairs =
        setting.quick ? std::map<std::size_t, int>{{1000, 9}, {10000, 5}, {100000, 3}}
                      : std::map<std::size_t, int>{{1000, 31}, {10000, 21}, {100000, 11}};
    const std::string goal = "<= 2.0";
    const std::string growthFigure = "pending append growth, 10k -> 100k";
    const std::string growthGoal = "slope <= floor + 0.1";
    const auto allNotMeasured = [&](const std::string& why) {
        for (const auto size : sizes) {
            results.rows.push_back(
                notMeasured("pending append, " + sizeName(size) + " records", goal, why));
        }
        results.rows.push_back(notMeasured(growthFigure, growthGoal, why));
    };

    auto closed = ClosedPort::hold(setting.port);
    if (!closed) {
        allNotMeasured("port " + std::to_string(setting.port) + " could not be held closed");
        return;
    }
    // Is there a fallback at all? With an empty container, one download must come back queued
    // and land once in each store.
    {
        const fs::path dataHome = setting.work / "data-probe";
        ::mkdir(dataHome.c_str(), 0700);
        const Run probe =
            runOurs(setting, withVariable(setting.environment, "XDG_DATA_HOME", dataHome.string()),
                    "https://example.com/probe");
        if (!probe.seconds) {
            allNotMeasured("fallback not built");
            results.notes.push_back(
                "pending append: with the server down a download was answered " +
                (probe.reply.empty() ? std::string("with nothing") : probe.reply) +
                ", not queued: the download fallback is not on this build");
            return;
        }
        const fs::path container = dataHome / "group.app.nesk";
        if (countRecords(defaultsFile(container)) != 1 || countRecords(listFile(container)) != 1) {
            allNotMeasured("queue not built");
            results.notes.push_back(
                "pending append: the download was answered queued, but the stores did not each "
                "take one record");
            return;
        }
    }

    std::map<std::size_t, double> oursMedian, floorMedian;
    int counter = 0;
    for (const auto size : sizes) {
        const std::string figure = "pending append, " + sizeName(size) + " records";
        const auto stores = prefill(setting.work, size);
        if (!stores) {
            results.rows.push_back(notMeasured(figure, goal, "cannot pre-fill the stores"));
            continue;
        }
        const auto environment =
            withVariable(setting.environment, "XDG_DATA_HOME", stores->dataHome.string());
        std::vector<double> ours, floor, ratios;
        std::string problem;
        for (int i = -1; i < pairs.at(size) && problem.empty(); ++i) {  // pair -1 warms up
            std::optional<double> a, b;
            for (const bool oursTurn : {i % 2 == 0, i % 2 != 0}) {
                const std::string url = "https://example.com/" + std::to_string(++counter);
                if (!restore(*stores)) {
                    problem = "cannot restore the stores";
                    break;
                }
                if (oursTurn) {
                    const Run run = runOurs(setting, environment, url);
                    a = run.seconds;
                    if (!a) {
                        problem = "a download was answered " + run.reply;
                    }
                } else {
                    b = runFloor(setting, *stores, url);
                    if (!b) {
                        problem = "the floor program failed";
                    }
                }
                if (problem.empty() && i == -1 &&
                    (countRecords(defaultsFile(stores->container)) != size + 1 ||
                     countRecords(listFile(stores->container)) != size + 1)) {
                    problem = std::string(oursTurn ? "nesk-bridge" : "the floor") +
                              " did not append exactly one record to each store";
                }
                if (problem.empty() &&
                    (!unchanged(stores->pristineDefaults, stores->defaultsStatus) ||
                     !unchanged(stores->pristineList, stores->listStatus))) {
                    problem = "a store was written in place";
                }
                if (!problem.empty()) {
                    break;
                }
            }
            if (problem.empty() && i >= 0) {
                ours.push_back(*a);
                floor.push_back(*b);
                ratios.push_back(*a / *b);
            }
        }
        if (!problem.empty()) {
            results.rows.push_back(notMeasured(figure, goal, problem));
            continue;
        }
        const double ratio = median(ratios);
        oursMedian[size] = median(ours);
        floorMedian[size] = median(floor);
        results.rows.push_back({figure, milliseconds(oursMedian[size]),
                                milliseconds(floorMedian[size]), fixed(ratio, 2), goal,
                                yesNo(ratio <= 2.0)});
        fs::remove_all(stores->dataHome);
        fs::remove_all(stores->pristineList.parent_path());
    }

    if (!oursMedian.contains(10000) || !oursMedian.contains(100000)) {
        results.rows.push_back(notMeasured(growthFigure, growthGoal, "sizes missing"));
        return;
    }
    // The slope of time against size on a log-log scale: 1 is linear, 2 quadratic. Even the
    // floor's linear work comes out a little above 1 once the lists outgrow the caches, so ours
    // is held to the floor's slope.
    const auto slope = [](double small, double large) { return std::log10(large / small); };
    const double ours = slope(oursMedian[10000], oursMedian[100000]);
    const double floor = slope(floorMedian[10000], floorMedian[100000]);
    results.rows.push_back({growthFigure, "x" + fixed(oursMedian[100000] / oursMedian[10000], 1),
                            "x" + fixed(floorMedian[100000] / floorMedian[10000], 1),
                            "slope " + fixed(ours, 2) + " (floor " + fixed(floor, 2) + ")",
                            growthGoal, yesNo(ours <= floor + 0.1)});
    results.notes.push_back(
        "pending append: start to the whole reply of one download (the floor: to its byte of done) "
        "with the port held closed, each run on "
        "the same pre-filled stores; growth is the log-log slope of the median time from 10k "
        "to 100k records (1.0 = linear), held to the floor's own slope");
}

}  // namespace nesk::bench
