#include "setup/doctor.hpp"

#include "platform/journal_sink.hpp"

#include "build_settings.hpp"
#include "endpoint/safari_web_extension_handler.hpp"
#include "platform/dbus_connection.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_store.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "setup/browser_catalog.hpp"
#include "setup/host_files.hpp"
#include "setup/host_manifest.hpp"

#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPendingFileName = "pending_safari_downloads.json";
constexpr std::string_view kPendingKey = "pending_safari_downloads";

enum class Status { ok, problem, note };

struct Check {
    std::string id;
    Status status;
    std::string subject;
    std::string detail;
    std::string hint;
};

std::string_view statusText(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::problem:
            return "problem";
        case Status::note:
            return "note";
    }
    return "";
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Server bodies are shown, not trusted: short, printable ASCII only.
std::string excerpt(std::string_view text, std::size_t limit = 120) {
    std::string shown;
    for (const unsigned char c : text.substr(0, limit)) {
        shown.push_back(c >= ' ' && c < 127 ? static_cast<char>(c) : '?');
    }
    if (text.size() > limit) {
        shown.append("...");
    }
    return shown;
}

std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return fs::path(value);
}

// Starts target as a browser would, sends one ping frame, and waits for one reply frame.
// Returns why it failed, or none.
std::optional<std::string> nativeRoundTripFailure(const fs::path& target,
                                                  std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return "cannot make a pipe";
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return "cannot make a pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Browsers start hosts in the binary's folder.
    posix_spawn_file_actions_addchdir_np(&actions, target.parent_path().c_str());
    std::string program = target.string();
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        return std::string("it cannot be started (") + std::strerror(spawned) + ")";
    }

    constexpr std::string_view kPing = R"({"action":"ping"})";
    std::string frame(sizeof(std::uint32_t), '\0');
    const auto length = static_cast<std::uint32_t>(kPing.size());
    std::memcpy(frame.data(), &length, sizeof(length));
    frame.append(kPing);
    const bool sent = platform::writeAll(in[1], frame);
    close(in[1]);

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<std::string> failure;
    while (true) {
        if (received.size() >= sizeof(std::uint32_t)) {
            std::uint32_t replyLength = 0;
            std::memcpy(&replyLength, received.data(), sizeof(replyLength));
            if (replyLength > 1024 * 1024) {
                failure = "its reply is not a native-messaging frame";
                break;
            }
            if (received.size() >= sizeof(replyLength) + replyLength) {
                if (!platform::readJson(received.substr(sizeof(replyLength), replyLength),
                                        platform::TopLevel::anyValue)) {
                    failure = "its reply is not JSON";
                }
                break;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            failure = "it gave no reply within 5 seconds";
            break;
        }
        char chunk[4096];
        const ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) {
            // A program that ends at once may or may not have taken the ping first:
            // which of the two happened is timing, the fault is the same.
            failure = sent ? "it exited without replying"
                           : "it exited without replying (it did not read its input)";
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return failure;
}

struct PingOutcome {
    std::optional<std::string> body;
    std::optional<platform::HttpResponse> response;
    std::optional<platform::TransportError> error;
};

std::optional<PingOutcome> pingLocalServer() {
    const std::string address =
        std::string(endpoint::SafariWebExtensionHandler::kLocalServerURL) + "/ping";
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) {
        return std::nullopt;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<PingOutcome> outcome;
    };
    auto shared = std::make_shared<Shared>();
    platform::HttpRequest request(boost::urls::url(*parsed), 1.0);
    platform::HttpClient::sharedSession()
        .dataTaskWithRequest(std::move(request),
                             [shared](auto body, auto response, auto error) {
                                 std::lock_guard lock(shared->mutex);
                                 shared->outcome = PingOutcome{std::move(body), std::move(response),
                                                               std::move(error)};
                                 shared->done.notify_all();
                             })
        .resume();
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, 10s, [&] { return shared->outcome.has_value(); });
    return shared->outcome;
}

// Connects to a bus and asks the bus itself for its id: a socket that accepts but is not a
// bus fails here too. Returns why it failed, or none.
std::optional<std::string> busFailure(const std::vector<platform::DBusSocketAddress>& addresses) {
    if (addresses.empty()) {
        return "no unix:path= or unix:abstract= address in it";
    }
    auto bus = platform::DBusConnection::open(addresses, std::chrono::steady_clock::now() + 2s);
    if (!bus) {
        return "nothing there accepts a connection and authenticates us in time";
    }
    platform::DBusMethodCall getId;
    getId.destination = "org.freedesktop.DBus";
    getId.path = "/org/freedesktop/DBus";
    getId.interface = "org.freedesktop.DBus";
    getId.member = "GetId";
    const auto reply = bus->awaitReply(bus->queueCall(getId));
    if (!reply) {
        return "no answer from the bus in time";
    }
    if (reply->isError) {
        return reply->errorName;
    }
    return std::nullopt;
}

std::optional<fs::path> findOnPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto end = rest.find(':');
        const auto dir = rest.substr(0, end);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / program;
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(end + 1);
    }
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// A store's records: none when its text is not a JSON array of objects.
std::optional<std::size_t> countRecords(const JsonValue& value) {
    const auto* array = value.if_array();
    if (array == nullptr) {
        return std::nullopt;
    }
    for (const auto& element : *array) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    return array->size();
}

class Doctor {
  public:
    Doctor() : binary_(thisExecutable()), dirs_(userDirsFromEnvironment()) {}

    std::vector<Check> run() {
        checkBinary();
        checkBrowsers();
        checkServer();
        checkStores();
        checkSessionBus();
        checkJournal();
        checkOpener();
        return std::move(checks_);
    }

    std::string binaryText() const { return binary_ ? binary_->string() : ""; }

  private:
    void add(std::string id, Status status, std::string subject, std::string detail,
             std::string hint = {}) {
        checks_.push_back(
            {std::move(id), status, std::move(subject), std::move(detail), std::move(hint)});
    }

    void checkBinary() {
        const std::string version = "nesk-bridge " + std::string(settings::kVersion);
        if (!binary_) {
            add("binary", Status::problem, "binary",
                version + ", but where it lives cannot be told (was it deleted?)",
                "reinstall it, then run nesk-bridge install");
            return;
        }
        add("binary", Status::ok, "binary", binary_->string() + " (" + version + ")");
    }

    void checkBrowsers() {
        if (!dirs_) {
            add("browsers", Status::problem, "browsers",
                "no home directory (HOME is unset or not absolute)", "run it with HOME set");
            return;
        }
        bool any = false;
        for (const auto& entry : browserCatalog()) {
            if (foundForUser(entry, *dirs_)) {
                any = true;
                checkBrowser(entry);
            }
        }
        if (!any) {
            add("browsers", Status::note, "browsers",
                "no supported browser found under " + dirs_->home.string(),
                "start your browser once, or run: nesk-bridge install --browser NAME");
        }
    }

    void checkBrowser(const BrowserEntry& entry) {
        const std::string id = "manifest:" + std::string(entry.id);
        const std::string subject(entry.displayName);
        const std::string reinstall = "run: nesk-bridge install --browser " + std::string(entry.id);
        if (entry.access == HostAccess::none) {
            add(id, Status::problem, subject,
                "a strictly confined Snap cannot start a native host at all",
                "use a .deb or Flatpak build of it, then run: nesk-bridge install");
            return;
        }
        const fs::path dir = userManifestDir(entry, *dirs_);
        fs::path path = dir / manifestFileName();
        auto existing = inspectManifest(path);
        if (existing.state == ExistingManifest::State::missing) {
            for (const auto& systemDir : systemManifestDirs(entry, "/")) {
                auto systemWide = inspectManifest(systemDir / manifestFileName());
                if (systemWide.state != ExistingManifest::State::missing) {
                    path = systemDir / manifestFileName();
                    existing = std::move(systemWide);
                    break;
                }
            }
        }
        switch (existing.state) {
            case ExistingManifest::State::missing:
                add(id, Status::problem, subject, "no manifest at " + path.string(), reinstall);
                return;
            case ExistingManifest::State::unreadable:
                add(id, Status::problem, subject,
                    path.string() + " cannot be read (" + existing.detail + ")",
                    "make it readable (chmod 644 " + path.string() + ")");
                return;
            case ExistingManifest::State::invalid:
                add(id, Status::problem, subject,
                    path.string() + " is not valid JSON, so the browser ignores it",
                    "remove it, then " + reinstall);
                return;
            case ExistingManifest::State::foreign:
                add(id, Status::problem, subject,
                    path.string() + " is not our manifest (" + existing.detail +
                        "), so the browser finds no host by our name",
                    "move it away, then " + reinstall);
                return;
            case ExistingManifest::State::ours:
                break;
        }
        checkOurManifest(entry, id, subject, dir, path, *existing.object, reinstall);
        if (entry.access == HostAccess::flatpakSpawn) {
            if (flatpakAllowsHostSpawn(entry, *dirs_)) {
                add("flatpak:" + std::string(entry.id), Status::ok, subject,
                    std::string(entry.appId) +
                        " may talk to org.freedesktop.Flatpak, so its wrapper can start the host");
            } else {
                add("flatpak:" + std::string(entry.id), Status::problem, subject,
                    std::string(entry.appId) +
                        " may not talk to org.freedesktop.Flatpak, so the wrapper cannot start "
                        "the host outside the sandbox",
                    "run: " + flatpakOverrideCommand(entry));
            }
        } else if (entry.access == HostAccess::portal) {
            add("portal:" + std::string(entry.id), Status::note, subject,
                "reaches the host through the desktop's WebExtensions portal",
                "if the extension cannot reach it, set "
                "widget.use-xdg-desktop-portal.native-messaging to 1 in about:config");
        }
    }

    void checkOurManifest(const BrowserEntry& entry, const std::string& id,
                          const std::string& subject, const fs::path& dir, const fs::path& path,
                          const JsonObject& manifest, const std::string& reinstall) {
        std::vector<std::string> issues;
        std::vector<std::string> remarks;
        const auto* type = manifest.if_contains("type");
        if (type == nullptr || !type->is_string() || type->as_string() != "stdio") {
            issues.emplace_back("its type is not \"stdio\"");
        }

        std::size_t allowed = 0;
        const bool chromium = entry.family == BrowserFamily::chromium;
        const char* allowedKey = chromium ? "allowed_origins" : "allowed_extensions";
        if (const auto* list = manifest.if_contains(allowedKey); list && list->is_array()) {
            for (const auto& item : list->as_array()) {
                const bool valid =
                    item.is_string() &&
                    (chromium ? idOfChromiumOrigin(item.as_string()).has_value()
                              : classifyExtensionId(item.as_string()) == ExtensionIdKind::firefox);
                if (valid) {
                    ++allowed;
                } else {
                    issues.push_back(
                        std::string(allowedKey) + " has an entry that is not " +
                        (chromium ? "chrome-extension://ID/" : "a Firefox extension id") + ": " +
                        excerpt(platform::writeJson(item).value_or("?"), 60));
                }
            }
        }
        if (allowed == 0) {
            issues.push_back(std::string("it allows no extension (") + allowedKey +
                             " is missing or empty)");
        }

        const auto* pathValue = manifest.if_contains("path");
        std::optional<fs::path> target;
        if (pathValue == nullptr || !pathValue->is_string()) {
            issues.emplace_back("it has no path");
        } else if (const fs::path named(std::string(pathValue->as_string()));
                   !named.is_absolute()) {
            issues.push_back("its path " + named.string() + " is not absolute");
        } else if (entry.access == HostAccess::flatpakSpawn) {
            target = wrappedTarget(dir, named, issues);
        } else {
            target = named;
        }

        if (target) {
            checkTarget(entry, *target, path, manifest, issues, remarks);
        }
        if (!issues.empty()) {
            std::string detail = path.string() + ": ";
            for (std::size_t i = 0; i < issues.size(); ++i) {
                detail.append(i == 0 ? "" : "; ").append(issues[i]);
            }
            add(id, Status::problem, subject, detail, reinstall);
            return;
        }
        std::string detail = path.string() + " allows " +
                             plural(allowed, "extension", "extensions") + " and starts " +
                             (remarks.empty() ? "this binary" : target->string());
        for (const auto& remark : remarks) {
            detail.append("; ").append(remark);
        }
        add(id, remarks.empty() ? Status::ok : Status::note, subject, detail,
            remarks.empty() ? "" : "if you mean this binary, " + reinstall);
    }

    std::optional<fs::path> wrappedTarget(const fs::path& dir, const fs::path& named,
                                          std::vector<std::string>& issues) {
        const fs::path wrapper = dir / wrapperFileName();
        if (!sameFile(named, wrapper) && named != wrapper) {
            issues.push_back("its path " + named.string() +
                             " is not the wrapper a Flatpak browser needs to start the host");
            return std::nullopt;
        }
        std::error_code ec;
        const auto script = platform::readWholeFile(wrapper, ec);
        if (!script) {
            issues.push_back("its wrapper " + wrapper.string() + " cannot be read (" +
                             ec.message() + ")");
            return std::nullopt;
        }
        auto target = wrapperTarget(*script);
        if (!target) {
            issues.push_back("its wrapper " + wrapper.string() + " is not ours");
        } else if (!isExecutableFile(wrapper)) {
            issues.push_back("its wrapper " + wrapper.string() + " is not executable");
        }
        return target;
    }

    void checkTarget(const BrowserEntry& entry, const fs::path& target,
                     const fs::path& manifestPath, const JsonObject& manifest,
                     std::vector<std::string>& issues, std::vector<std::string>& remarks) {
        std::error_code ec;
        if (!fs::exists(target, ec)) {
            issues.push_back("it points at " + target.string() + ", which does not exist");
            return;
        }
        if (!isExecutableFile(target)) {
            issues.push_back("it points at " + target.string() + ", which is not executable");
            return;
        }
        if (binary_ && sameFile(target, *binary_)) {
            return;
        }
        // Another binary: see whether it answers as a host does, as the browser would start it.
        auto cached = roundTrips_.find(target);
        if (cached == roundTrips_.end()) {
            cached =
                roundTrips_.emplace(target, roundTrip(entry, target, manifestPath, manifest)).first;
        }
        if (cached->second) {
            issues.push_back("it points at " + target.string() +
                             ", which does not work as a native host: " + *cached->second);
        } else {
            remarks.push_back("that is another nesk-bridge than this one");
        }
    }

    static std::optional<std::string> roundTrip(const BrowserEntry& entry, const fs::path& target,
                                                const fs::path& manifestPath,
                                                const JsonObject& manifest) {
        std::string allowed;
        const char* key =
            entry.family == BrowserFamily::chromium ? "allowed_origins" : "allowed_extensions";
        if (const auto* list = manifest.if_contains(key); list && list->is_array() &&
                                                          !list->as_array().empty() &&
                                                          list->as_array().front().is_string()) {
            allowed = std::string(list->as_array().front().as_string());
        }
        if (entry.family == BrowserFamily::chromium) {
            return nativeRoundTripFailure(target, {allowed});
        }
        return nativeRoundTripFailure(target, {manifestPath.string(), allowed});
    }

    void checkServer() {
        const std::string subject = "local server";
        const std::string where = "127.0.0.1:6543";
        const auto outcome = pingLocalServer();
        if (!outcome) {
            add("server", Status::problem, subject, "GET /ping on " + where + " never completed",
                "start the Nesk application");
            return;
        }
        if (outcome->error || !outcome->response) {
            add("server", Status::problem, subject,
                "no answer on " + where + " (" +
                    (outcome->error ? outcome->error->localizedDescription : "no response") + ")",
                "start the Nesk application");
            return;
        }
        const int status = outcome->response->statusCode;
        const std::string body = outcome->body.value_or("");
        const std::string http = "HTTP " + std::to_string(status);
        if (status == 503) {
            add("server", Status::note, subject,
                where + " answers GET /ping, but is busy (" + http + ")");
            return;
        }
        const auto value = platform::readJson(body);
        if (body.empty() || (value && value->is_object())) {
            const std::string shown = body.empty() ? "no body" : excerpt(body);
            add("server", status >= 200 && status < 300 ? Status::ok : Status::note, subject,
                where + " answers GET /ping: " + http + ", " + shown);
            return;
        }
        add("server", Status::problem, subject,
            "something answers on " + where + ", but not as the Nesk application (" + http +
                ", body " + excerpt(body, 60) + ")",
            "is another program using port 6543? See: ss -ltnp 'sport = :6543'");
    }

    void checkStores() {
        std::optional<fs::path> dataHome = absoluteFromEnvironment("XDG_DATA_HOME");
        if (!dataHome) {
            if (auto home = absoluteFromEnvironment("HOME")) {
                dataHome = *home / ".local/share";
            }
        }
        const std::string subject = "pending downloads";
        if (!dataHome) {
            add("container", Status::problem, subject,
                "neither XDG_DATA_HOME nor HOME is an absolute path, so a download the server "
                "cannot take cannot be recorded",
                "start the browser with HOME set");
            return;
        }
        const fs::path container = *dataHome / settings::kAppGroupIdentifier;
        struct stat info {};
        if (lstat(container.c_str(), &info) != 0) {
            add("container", Status::note, subject,
                container.string() + " does not exist yet; it is made when a download is queued");
            return;
        }
        if (!S_ISDIR(info.st_mode)) {
            add("container", Status::problem, subject,
                container.string() + " is not a directory, so no download can be queued",
                "move it away");
            return;
        }
        if (access(container.c_str(), R_OK | W_OK | X_OK) != 0) {
            add("container", Status::problem, subject,
                container.string() + " is not readable and writable by you",
                "chmod u+rwx " + container.string() + " (and check its owner)");
        } else {
            char mode[8];
            std::snprintf(mode, sizeof(mode), "%04o", info.st_mode & 07777);
            add("container", Status::ok, subject, container.string() + " (mode " + mode + ")");
        }
        checkStore("pendingFile", "pending list file", container / kPendingFileName, false);
        checkStore(
            "defaults", "pending list defaults",
            container / "Preferences" / (std::string(settings::kAppGroupIdentifier) + ".json"),
            true);
    }

    // The file holds the list itself; the defaults file an object with the list under its key.
    void checkStore(std::string id, std::string subject, const fs::path& path, bool defaults) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            add(std::move(id), Status::note, std::move(subject),
                path.string() + " does not exist yet: no download has been queued");
            return;
        }
        const auto text = platform::readWholeFile(path, ec);
        if (!text) {
            add(std::move(id), Status::problem, std::move(subject),
                path.string() + " cannot be read (" + ec.message() + ")",
                ec == std::errc::is_a_directory ? "move it away"
                                                : "make it readable: chmod u+rw " + path.string());
            return;
        }
        const auto value = platform::readJson(*text);
        std::optional<std::size_t> count;
        std::string shape = "a JSON list of records";
        if (defaults) {
            shape = "a JSON object with a \"" + std::string(kPendingKey) + "\" list of records";
            if (value && value->is_object()) {
                const auto* list = value->as_object().if_contains(kPendingKey);
                count = list == nullptr ? std::optional<std::size_t>(0) : countRecords(*list);
            }
        } else if (value) {
            count = countRecords(*value);
        }
        if (!count) {
            add(std::move(id), Status::problem, std::move(subject),
                path.string() + " is not " + shape +
                    ", so its entries are lost to the Nesk "
                    "application",
                "move it away; the next queued download starts a new list");
            return;
        }
        std::string detail =
            path.string() + " holds " + plural(*count, "pending download", "pending downloads");
        if (access(path.c_str(), W_OK) != 0) {
            add(std::move(id), Status::note, std::move(subject),
                detail + "; it is read-only, so the Nesk application may not clear it",
                "chmod u+w " + path.string());
            return;
        }
        add(std::move(id), Status::ok, std::move(subject), detail);
    }

    void checkSessionBus() {
        const std::string subject = "session bus";
        // Where the product itself would post its change signal, by the same rule.
        const auto bus = platform::sessionBusLocation();
        using enum platform::SessionBusLocation::Source;
        const std::string source =
            bus.source == environment ? "DBUS_SESSION_BUS_ADDRESS=" + bus.text : bus.text;
        std::error_code ec;
        if (bus.source == runtimeSocket && !fs::is_socket(bus.text, ec)) {
            add("sessionBus", Status::note, subject,
                "none (DBUS_SESSION_BUS_ADDRESS is unset and there is no user bus socket), so "
                "the Nesk application is not told when a download is queued");
            return;
        }
        if (const auto failure = busFailure(bus.addresses)) {
            add("sessionBus", Status::problem, subject,
                source + " does not connect (" + *failure +
                    "), so the Nesk application is not told when a download is queued",
                "unset DBUS_SESSION_BUS_ADDRESS or point it at your session's bus");
            return;
        }
        add("sessionBus", Status::ok, subject, "connected through " + source);
    }

    void checkJournal() {
        if (platform::journalIsListening(platform::kJournalSocketPath)) {
            add("journal", Status::ok, "log", "to the journal: see journalctl -t nesk-bridge");
            return;
        }
        add("journal", Status::note, "log",
            std::string("no journal at ") + platform::kJournalSocketPath +
                ", so logs go to stderr, which browsers do not keep",
            "to see them, run in a terminal: nesk-bridge send '{\"action\":\"ping\"}'");
    }

    void checkOpener() {
        if (const auto opener = findOnPath("xdg-open")) {
            add("opener", Status::ok, "link opener", opener->string());
            return;
        }
        add("opener", Status::problem, "link opener",
            "xdg-open is not on PATH, so a download the server cannot take is recorded but not "
            "handed to the Nesk application",
            "install xdg-utils");
    }

    std::optional<fs::path> binary_;
    std::optional<UserDirs> dirs_;
    std::vector<Check> checks_;
    std::map<fs::path, std::optional<std::string>> roundTrips_;
};

std::string renderText(const std::vector<Check>& checks) {
    std::string text;
    std::size_t problems = 0;
    for (const auto& check : checks) {
        std::string status(statusText(check.status));
        status.resize(8, ' ');
        text.append(status).append(check.subject).append(": ").append(check.detail);
        if (!check.hint.empty()) {
            text.append("; ").append(check.hint);
        }
        text.push_back('\n');
        problems += check.status == Status::problem ? 1 : 0;
    }
    text.append(problems == 0 ? "no problems found"
                              : plural(problems, "problem", "problems") + " found");
    text.push_back('\n');
    return text;
}

std::string renderJson(const std::vector<Check>& checks, const std::string& binary) {
    JsonArray list;
    std::size_t problems = 0;
    for (const auto& check : checks) {
        JsonObject item;
        item["id"] = check.id;
        item["status"] = statusText(check.status);
        item["subject"] = check.subject;
        item["detail"] = check.detail;
        if (!check.hint.empty()) {
            item["hint"] = check.hint;
        }
        list.emplace_back(std::move(item));
        problems += check.status == Status::problem ? 1 : 0;
    }
    JsonObject report;
    report["version"] = settings::kVersion;
    report["hostName"] = settings::kHostName;
    report["binary"] = binary;
    report["ok"] = problems == 0;
    report["problems"] = problems;
    report["checks"] = std::move(list);
    // Paths that are not UTF-8 cannot go into JSON; the report then says so.
    auto text = platform::writeJsonPretty(report);
    return text ? *text + "\n" : "{\"ok\": false, \"error\": \"report is not valid UTF-8\"}\n";
}

}  // namespace

int runDoctorCommand(std::span<const std::string_view> args, int outputFd, int errorFd) {
    bool json = false;
    for (const auto arg : args) {
        if (arg != "--json") {
            const std::string message = "nesk-bridge doctor: unknown option: " + std::string(arg) +
                                        "\nUsage: nesk-bridge doctor [--json]\n";
            platform::writeAll(errorFd, message);
            return 2;
        }
        json = true;
    }
    Doctor doctor;
    const auto checks = doctor.run();
    platform::writeAll(outputFd,
                       json ? renderJson(checks, doctor.binaryText()) : renderText(checks));
    const bool problem = std::ranges::any_of(
        checks, [](const Check& check) { return check.status == Status::problem; });
    return problem ? 1 : 0;
}

}  // namespace nesk::setup
