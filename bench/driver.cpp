// SPDX-License-Identifier: MIT
// nesk-bench: runs every figure, each side by side with its floor, and prints one table.
//
//   nesk-bench [--quick] [--bridge PATH] [--floor PATH] [--only NAME[,NAME...]]
//
// --floor puts another host binary where the C relay stands in the relay figures (one-shot,
// latency, throughput, burst): a change measured side by side with the build before it.
// NAME is one of oneshot, latency, throughput, burst, memory, pending, durability. The helper
// programs are looked for beside this one; the bridge defaults to ../nesk-bridge from here.
#include "child_process.hpp"
#include "figures.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace nesk::bench;

namespace {

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

// As nproc counts them: the CPUs this process may run on.
std::string machine() {
    utsname names{};
    uname(&names);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const long usable = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                            ? CPU_COUNT(&allowed)
                            : sysconf(_SC_NPROCESSORS_ONLN);
    return "nproc " + std::to_string(usable) + " (of " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " online), " + cpuModel() + ", Linux " +
           names.release;
}

void printTable(const std::vector<Row>& rows) {
    const std::vector<std::string> header = {"figure", "ours", "floor", "ratio", "goal", "met?"};
    std::vector<std::size_t> widths;
    for (const auto& title : header) {
        widths.push_back(title.size());
    }
    for (const auto& row : rows) {
        const std::string* cells[] = {&row.figure, &row.ours, &row.floor,
                                      &row.ratio,  &row.goal, &row.met};
        for (std::size_t i = 0; i < header.size(); ++i) {
            widths[i] = std::max(widths[i], cells[i]->size());
        }
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text = "|";
        for (std::size_t i = 0; i < cells.size(); ++i) {
            text += " " + cells[i] + std::string(widths[i] - cells[i].size(), ' ') + " |";
        }
        std::puts(text.c_str());
    };
    line(header);
    std::vector<std::string> rule;
    for (const auto width : widths) {
        rule.push_back(std::string(width, '-'));
    }
    line(rule);
    for (const auto& row : rows) {
        line({row.figure, row.ours, row.floor, row.ratio, row.goal, row.met});
    }
}

// posix_spawn takes a path, not a name to look up.
fs::path findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    Setting setting;
    setting.bridge = here.parent_path() / "nesk-bridge";
    std::set<std::string> only;
    fs::path floorHost;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            setting.quick = true;
        } else if (arg == "--bridge" && i + 1 < argc) {
            setting.bridge = fs::absolute(argv[++i]);
        } else if (arg == "--floor" && i + 1 < argc) {
            floorHost = fs::absolute(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) {
                only.insert(name);
            }
        } else {
            std::fputs(
                "usage: nesk-bench [--quick] [--bridge PATH] [--floor PATH] [--only "
                "oneshot,latency,"
                "throughput,burst,memory,pending]\n",
                stderr);
            return 2;
        }
    }
    setting.server = here / "nesk-bench-server";
    setting.floorRelay = here / "nesk-bench-floor-relay";
    setting.trivial = here / "nesk-bench-trivial";
    setting.storeFloor = here / "nesk-bench-store-floor";
    // Both take the caller's origin as a browser passes it; the C relay ignores it.
    setting.ours = {setting.bridge.string(), "chrome-extension://x/"};
    setting.floor = {(floorHost.empty() ? setting.floorRelay : floorHost).string(),
                     "chrome-extension://x/"};
    setting.python = findInPath("python3");
    setting.slowServer = here / "nesk-bench-slow-server.py";
    setting.pythonHost = {setting.python.string(), (here / "nesk-bench-python-host.py").string()};
    for (const auto& program :
         {setting.bridge, setting.server, setting.floorRelay, setting.trivial, setting.storeFloor,
          setting.python, fs::path(setting.floor.front())}) {
        if (access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "nesk-bench: %s is missing; build with -DNESK_BUILD_BENCH=ON\n",
                         program.c_str());
            return 2;
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nesk-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("nesk-bench: mkdtemp");
        return 1;
    }
    setting.work = pattern;
    // Links the fallback opens go to a no-op opener; nothing reaches a real bus or the user's
    // own data.
    const fs::path bin = setting.work / "bin";
    fs::create_directory(bin);
    fs::create_symlink("/bin/true", bin / "xdg-open");
    fs::create_directory(setting.work / "data");
    // A handler for nesk: links, as the Nesk application registers one: without it the host
    // opens no link, and the fallback the user waits on would be cheaper than theirs.
    const fs::path applications = setting.work / "data" / "applications";
    fs::create_directory(applications);
    std::ofstream(applications / "nesk.desktop")
        << "[Desktop Entry]\nType=Application\nName=Nesk\nExec=true %u\n"
           "MimeType=x-scheme-handler/nesk;\n";
    std::ofstream(applications / "mimeinfo.cache")
        << "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n";
    const char* path = std::getenv("PATH");
    setting.environment = environmentWith({
        {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"XDG_DATA_HOME", (setting.work / "data").string()},
        {"NESK_LOG_PRIVATE", "0"},
    });

    std::printf("nesk-bench%s: %s\nbridge: %s (build %s)\n", setting.quick ? " --quick" : "",
                machine().c_str(), setting.bridge.c_str(), NESK_BENCH_BUILD);
    if (!floorHost.empty()) {
        std::printf("floor of the relay figures: %s (another host, not the C relay)\n",
                    floorHost.c_str());
    }
    std::puts("");
    std::fflush(stdout);

    const std::vector<std::pair<std::string, std::function<void(const Setting&, Results&)>>>
        figures = {{"oneshot", oneShotRelay},
                   {"latency", openPortLatency},
                   {"throughput", openPortThroughput},
                   {"burst", backlogBurst},
                   {"memory", memory},
                   {"pending", pendingAppend},
                   {"durability", durability}};
    const ErrorDrain errors;
    setting.errorDrain = errors.writeEnd();
    Results results;
    const double start = monotonicSeconds();
    for (const auto& [name, run] : figures) {
        if (only.empty() || only.contains(name)) {
            std::fprintf(stderr, "nesk-bench: %s...\n", name.c_str());
            run(setting, results);
        }
    }
    printTable(results.rows);
    std::puts("");
    for (const auto& note : results.notes) {
        std::printf("- %s\n", note.c_str());
    }
    std::printf(
        "- the measured programs' stderr is a pipe the bench reads, as a browser has "
        "it; they wrote %zu bytes to it\n",
        errors.bytesRead());
    std::printf("- whole run: %.0f s\n", monotonicSeconds() - start);
    std::error_code ignored;
    fs::remove_all(setting.work, ignored);
    return 0;
}
