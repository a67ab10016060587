// SPDX-License-Identifier: MIT
// Durable first, never blocked, bounded: how many list rewrites a burst of downloads costs,
// how long a ping waits behind downloads on a session bus that never answers, how many of the
// downloads read before a SIGTERM are stored for each list size, and the host's memory under a
// stalled server and a browser that never reads. Figures, not goals: these have no floor.
#include "child_process.hpp"
#include "figures.hpp"
#include "native_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nesk::bench {
namespace {

namespace fs = std::filesystem;

// A data home of its own for each run, with the bench's environment otherwise.
struct DataHome {
    explicit DataHome(const Setting& setting, const std::string& name)
        : path(setting.work / ("durability-" + name)) {
        fs::remove_all(path);
        fs::create_directories(path / "group.app.nesk");
    }
    ~DataHome() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path container() const { return path / "group.app.nesk"; }
    fs::path list() const { return container() / "pending_safari_downloads.json"; }
    fs::path path;
};

std::vector<std::string> environmentFor(const Setting& setting, const DataHome& home,
                                        const std::string& bus = "unix:path=/nonexistent") {
    std::vector<std::string> environment;
    for (const auto& entry : setting.environment) {
        if (!entry.starts_with("XDG_DATA_HOME=") &&
            !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            environment.push_back(entry);
        }
    }
    environment.push_back("XDG_DATA_HOME=" + home.path.string());
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return environment;
}

std::optional<OpenPort> startHost(const Setting& setting, std::vector<std::string> environment,
                                  std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(setting.bridge.string());
    argv.push_back("chrome-extension://durability/");
    return OpenPort::start(argv, environment, setting.errorDrain);
}

std::string downloadFrame(int n) {
    return encodeFrame(R"({"action":"download","url":"https://bench.example/)" + std::to_string(n) +
                       R"("})");
}

std::size_t recordsIn(const fs::path& list) {
    std::ifstream in(list);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("\"url\"", at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

void writeList(const fs::path& list, int records) {
    std::ofstream out(list);
    out << "[";
    for (int n = 0; n < records; ++n) {
        out << (n == 0 ? "" : ",") << R"({"url":"https://old.example/)" << n
            << R"(","timestamp":1,"cookies":")" << std::string(200, 'c') << R"("})";
    }
    out << "]";
}

// A socket that takes connections and never says a word: a hung bus, or a stalled server.
class SilentListener {
  public:
    explicit SilentListener(const fs::path& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(fd_, 4096) == 0;
    }
    explicit SilentListener(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(fd_, 4096) == 0;
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// A server on the port that answers every request with a body of `bodyBytes`.
class BigAnswers {
  public:
    BigAnswers(std::uint16_t port, std::size_t bodyBytes) : listener_(port) {
        const std::string body = R"({"big":")" + std::string(bodyBytes, 'b') + R"("})";
        response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        thread_ = std::thread([this] { serve(); });
    }
    ~BigAnswers() {
        stop_ = true;
        shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    bool ok() const { return listener_.ok(); }

  private:
    void serve() {
        while (!stop_) {
            const int client = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            char request[8192];
            std::string seen;
            while (seen.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(client, request, sizeof request);
                if (got <= 0) {
                    break;
                }
                seen.append(request, static_cast<std::size_t>(got));
            }
            std::size_t sent = 0;
            while (sent < response_.size()) {
                const ssize_t n =
                    send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            close(client);
        }
    }
    SilentListener listener_;
    std::string response_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Writes `count` copies of `frame` to the host until done or told to stop; the pipe holds the
// writer back once the host stops reading.
class Writer {
  public:
    Writer(int fd, std::string frame, std::size_t count)
        : thread_([this, fd, frame = std::move(frame), count] {
              const int flags = fcntl(fd, F_GETFL);
              fcntl(fd, F_SETFL, flags | O_NONBLOCK);
              std::size_t offset = 0;
              while (written_ < count && !stop_) {
                  const ssize_t n = write(fd, frame.data() + offset, frame.size() - offset);
                  if (n > 0) {
                      offset += static_cast<std::size_t>(n);
                      if (offset == frame.size()) {
                          offset = 0;
                          ++written_;
                      }
                  } else if (n < 0 && errno == EAGAIN) {
                      pollfd room{fd, POLLOUT, 0};
                      poll(&room, 1, 50);
                  } else {
                      return;
                  }
              }
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    std::size_t written() const { return written_; }

  private:
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts the renames onto one name in a folder (each atomic rewrite is one), reading the events
// as they come.
class RenameCounter {
  public:
    RenameCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (poll(&ready, 1, 50) == 1) {
                    drain();
                }
            }
            drain();
        });
    }
    ~RenameCounter() {
        if (thread_.joinable()) {
            stop();
        }
    }
    RenameCounter(const RenameCounter&) = delete;
    RenameCounter& operator=(const RenameCounter&) = delete;
    int stop() {
        stop_ = true;
        thread_.join();
        close(fd_);
        return count_;
    }

  private:
    void drain() {
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name_ == event->name) {
                    ++count_;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void rewritesPerBurst(const Setting& setting, Results& results) {
    const std::string figure = "durability: 1,000 downloads in one burst, list rewrites";
    DataHome home(setting, "burst");
    RenameCounter renames(home.container(), "pending_safari_downloads.json");
    auto port = startHost(setting, environmentFor(setting, home));
    if (!port) {
        results.rows.push_back(notMeasured(figure, "", "cannot start nesk-bridge"));
        return;
    }
    constexpr int kDownloads = 1000;
    std::string burst;
    for (int n = 0; n < kDownloads; ++n) {
        burst += downloadFrame(n);
    }
    const double start = monotonicSeconds();
    port->send(burst);
    int replies = 0;
    while (replies < kDownloads && port->receive()) {
        ++replies;
    }
    const double seconds = monotonicSeconds() - start;
    port->child().closeInput();
    port->child().wait();
    const int rewrites = renames.stop();
    results.rows.push_back(
        {figure, std::to_string(rewrites) + " rewrites",
         std::to_string(kDownloads) + " (one a download)",
         fixed(static_cast<double>(kDownloads) / std::max(rewrites, 1), 0) + " a batch", "", ""});
    results.notes.push_back("durability: the burst of " + std::to_string(kDownloads) +
                            " downloads (server down) was answered in " + milliseconds(seconds) +
                            "; " + std::to_string(replies) + " replies; " +
                            std::to_string(recordsIn(home.list())) + " records in the list");
}

void pingBehindHungBus(const Setting& setting, Results& results) {
    const std::string figure = "durability: ping behind 10 downloads, hung bus";
    std::vector<double> waits;
    const int runs = setting.quick ? 3 : 7;
    for (int run = 0; run < runs; ++run) {
        DataHome home(setting, "bus");
        const SilentListener bus(home.path / "bus");
        auto port = startHost(
            setting, environmentFor(setting, home, "unix:path=" + (home.path / "bus").string()));
        if (!port || !bus.ok()) {
            results.rows.push_back(notMeasured(figure, "", "cannot start"));
            return;
        }
        std::string burst;
        for (int n = 0; n < 10; ++n) {
            burst += downloadFrame(n);
        }
        burst += encodeFrame(kPingMessage);
        const double start = monotonicSeconds();
        port->send(burst);
        int replies = 0;
        while (replies < 11 && port->receive()) {
            ++replies;
        }
        waits.push_back(monotonicSeconds() - start);
        port->child().closeInput();
        port->child().wait(std::chrono::seconds(60));
        if (replies != 11) {
            results.rows.push_back(notMeasured(figure, "", "a reply was missing"));
            return;
        }
    }
    results.rows.push_back({figure, milliseconds(median(waits)), "10 s (a second each, before)", "",
                            "well under 1 s", yesNo(median(waits) < 0.5)});
}

void storedAtSignal(const Setting& setting, Results& results) {
    constexpr int kDownloads = 40;
    const std::vector<int> sizes =
        setting.quick ? std::vector<int>{0, 150000} : std::vector<int>{0, 150000, 300000, 600000};
    for (const int size : sizes) {
        for (const int afterMs : {0, 100, 300}) {
            const std::string figure = "durability: SIGTERM " + std::to_string(afterMs) +
                                       " ms into 40 downloads, list of " + std::to_string(size);
            DataHome home(setting, "signal");
            writeList(home.list(), size);
            auto port = startHost(setting, environmentFor(setting, home));
            if (!port) {
                results.rows.push_back(notMeasured(figure, "", "cannot start nesk-bridge"));
                return;
            }
            std::string burst;
            for (int n = 0; n < kDownloads; ++n) {
                burst += downloadFrame(n);
            }
            port->send(burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            const double start = monotonicSeconds();
            kill(port->child().pid(), SIGTERM);
            int queued = 0;
            while (const auto reply = port->receive()) {
                queued += reply->find("\"queued\"") != std::string::npos;
            }
            port->child().wait();
            const double exitSeconds = monotonicSeconds() - start;
            const std::size_t stored = recordsIn(home.list()) - static_cast<std::size_t>(size);
            results.rows.push_back({figure, std::to_string(stored) + " of 40 stored",
                                    std::to_string(queued) + " answered queued",
                                    "exit " + milliseconds(exitSeconds), "all read",
                                    yesNo(stored == kDownloads)});
        }
    }
}

std::string mib(std::optional<long> kib) {
    return kib ? mebibytes(static_cast<double>(*kib)) : "?";
}

void memoryBounds(const Setting& setting, Results& results) {
    {
        const std::string figure = "bounded: 1,000,000 pings offered to a stalled server, 10 s";
        DataHome home(setting, "stalled");
        const SilentListener stalled(setting.port);
        auto port = startHost(setting, environmentFor(setting, home));
        if (!port || !stalled.ok()) {
            results.rows.push_back(notMeasured(figure, "", "port or host not to be had"));
        } else {
            Writer writer(port->child().input(), encodeFrame(kPingMessage), 1'000'000);
            std::this_thread::sleep_for(std::chrono::seconds(setting.quick ? 4 : 10));
            const auto peak = port->child().statusKiB("VmHWM");
            const std::size_t taken = writer.written();
            kill(port->child().pid(), SIGKILL);
            port->child().wait();
            results.rows.push_back({figure, mib(peak) + " peak",
                                    std::to_string(taken) + " frames written", "", "bounded", ""});
        }
    }
    for (const bool limited : {false, true}) {
        const std::string figure = std::string("bounded: 3,000 replies of 500 KB, browser not ") +
                                   "reading" + (limited ? ", under a 400 MiB limit" : "");
        DataHome home(setting, "unread");
        const BigAnswers server(setting.port, 500 * 1024);
        std::vector<std::string> prefix;
        if (limited) {
            prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(400u << 20), "--"};
        }
        auto port = startHost(setting, environmentFor(setting, home), prefix);
        if (!port || !server.ok()) {
            results.rows.push_back(notMeasured(figure, "", "port or host not to be had"));
            continue;
        }
        constexpr int kPings = 3000;
        Writer writer(port->child().input(), encodeFrame(kPingMessage), kPings);
        std::this_thread::sleep_for(std::chrono::seconds(setting.quick ? 3 : 6));
        const auto stalledPeak = port->child().statusKiB("VmHWM");
        const std::size_t takenWhileStalled = writer.written();
        int replies = 0;
        while (replies < kPings && port->receive()) {
            ++replies;
        }
        const auto peak = port->child().statusKiB("VmHWM");
        port->child().closeInput();
        const auto exit = port->child().wait();
        results.rows.push_back(
            {figure, mib(stalledPeak) + " peak unread",
             std::to_string(replies) + " replies, peak " + mib(peak),
             std::to_string(takenWhileStalled) + " frames taken unread", "bounded, no abort",
             yesNo(replies == kPings && WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0)});
    }
}

}  // namespace

void durability(const Setting& setting, Results& results) {
    // A host ended under a writer must not end the bench with it.
    signal(SIGPIPE, SIG_IGN);
    rewritesPerBurst(setting, results);
    pingBehindHungBus(setting, results);
    storedAtSignal(setting, results);
    memoryBounds(setting, results);
}

}  // namespace nesk::bench
