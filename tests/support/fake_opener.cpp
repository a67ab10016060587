// SPDX-License-Identifier: MIT
#include "support/fake_opener.hpp"

#include "platform/desktop/helper_program.hpp"

#include "support/files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nesk::test {
namespace {

// A test process is not the binary: the handler is launched through the real one.
[[maybe_unused]] const bool helperIsTheBinary =
    (platform::setHelperProgram(NESK_BRIDGE_BINARY), true);

namespace fs = std::filesystem;

std::string currentPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
}

std::string dataDirsWith(const fs::path& dir) {
    const char* current = std::getenv("XDG_DATA_DIRS");
    return dir.string() + ":" +
           (current != nullptr && *current != '\0' ? current : "/usr/local/share:/usr/share");
}

// The handler's program beside the fake opener: the same recorder (or /bin/true).
constexpr const char* kHandlerName = "nesk-handler";

// The descriptors are listed before anything is redirected, so fds 0-2 show what we gave it.
// The record directory appears whole, by rename, only after the prints are done.
constexpr const char* kOpenerScript = R"sh(#!/bin/sh
here=$(dirname "$0")
fds=$(for fd in /proc/$$/fd/*; do printf '%s %s\n' "${fd##*/}" "$(readlink "$fd")"; done)
mkdir "$here/running/$$"
running=$(ls "$here/running" | wc -l)
echo "fake opener: on stdout"
echo "fake opener: on stderr" >&2
tmp="$here/records/.$$"
mkdir "$tmp"
printf '%s\n' "$#" > "$tmp/count"
printf '%s\0' "$@" > "$tmp/arguments"
printf '%s\n' "$fds" > "$tmp/descriptors"
printf '%s\n' "$running" > "$tmp/running"
mv "$tmp" "$here/records/$$"
sleep "$(cat "$here/run-for")"
while [ -e "$here/hold" ]; do sleep 0.02; done
rmdir "$here/running/$$"
)sh";

std::string xdgMimeScript(const fs::path& registered) {
    return "#!/bin/sh\n"
           "[ \"$1\" = query ] && [ \"$2\" = default ] || exit 0\n"
           "case \"$3\" in x-scheme-handler/nesk|x-scheme-handler/tovrek) ;; *) exit 0 ;; esac\n"
           "[ -e '" +
           registered.string() + "' ] && echo nesk-fake.desktop\nexit 0\n";
}

}  // namespace

FakeDesktop::FakeDesktop(const fs::path& dir, SchemeRegistration registration)
    : registered_(dir / "registered"), dataDirs_("XDG_DATA_DIRS", dataDirsWith(dir / "share")) {
    writeFile(dir / "xdg-mime", xdgMimeScript(registered_), fs::perms(0755));
    writeFile(dir / "share/applications/nesk-fake.desktop",
              "[Desktop Entry]\nType=Application\nName=Nesk (test)\nExec=" +
                  (dir / kHandlerName).string() + " %u\n"
              "MimeType=x-scheme-handler/nesk;x-scheme-handler/tovrek;\n");
    // Hosts run as another user read it too.
    for (const auto& sub : {dir / "share", dir / "share/applications"}) {
        fs::permissions(sub, fs::perms(0755));
    }
    setRegistration(registration);
}

void FakeDesktop::setRegistration(SchemeRegistration registration) {
    if (registration == SchemeRegistration::registered) {
        writeFile(registered_, "");
    } else {
        fs::remove(registered_);
    }
}

FakeOpener::FakeOpener(SchemeRegistration registration, std::chrono::milliseconds runFor)
    : records_(dir_.path() / "records"),
      holdFile_(dir_.path() / "hold"),
      path_("PATH", dir_.path().string() + ":" + currentPath()),
      desktop_(dir_.path(), registration) {
    fs::create_directory(records_);
    fs::create_directory(dir_.path() / "running");
    writeFile(dir_.path() / "run-for", std::to_string(runFor.count() / 1000.0) + "\n");
    writeFile(dir_.path() / "xdg-open", kOpenerScript, fs::perms::owner_all);
    fs::create_symlink("xdg-open", dir_.path() / kHandlerName);
}

void FakeOpener::hold() {
    std::ofstream(holdFile_).flush();
}

void FakeOpener::release() {
    fs::remove(holdFile_);
}

NullOpener::NullOpener()
    : path_("PATH", dir_.path().string() + ":" + currentPath()),
      desktop_(dir_.path(), SchemeRegistration::registered) {
    fs::create_symlink("/bin/true", dir_.path() / "xdg-open");
    fs::create_symlink("/bin/true", dir_.path() / kHandlerName);
    // Hosts run as another user must find it too, or they would go on down PATH.
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::vector<OpenerRun> FakeOpener::recordedRuns() const {
    std::vector<OpenerRun> runs;
    for (const auto& entry : fs::directory_iterator(records_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) {
            continue;
        }
        OpenerRun run;
        run.pid = std::stoi(name);
        const std::size_t count = std::stoul(contentsOf(entry.path() / "count"));
        const std::string arguments = contentsOf(entry.path() / "arguments");
        std::size_t start = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t end = arguments.find('\0', start);
            run.arguments.push_back(arguments.substr(start, end - start));
            start = end + 1;
        }
        std::istringstream descriptors(contentsOf(entry.path() / "descriptors"));
        int fd = -1;
        std::string target;
        while (descriptors >> fd && std::getline(descriptors >> std::ws, target)) {
            run.descriptors[fd] = target;
        }
        run.runningWithIt = std::stoul(contentsOf(entry.path() / "running"));
        runs.push_back(std::move(run));
    }
    return runs;
}

std::vector<OpenerRun> FakeOpener::waitForRuns(std::size_t count,
                                               std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto runs = recordedRuns();
        if (runs.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return runs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProcessState processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return ProcessState::gone;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return ProcessState::gone;
    }
    return line[close + 2] == 'Z' ? ProcessState::zombie : ProcessState::running;
}

ProcessState waitUntilGone(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ProcessState state = processState(pid);
        if (state == ProcessState::gone || std::chrono::steady_clock::now() >= deadline) {
            return state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace nesk::test
