// SPDX-License-Identifier: MIT
// The xdg-open workspace against a fake opener on PATH.
#include "platform/services/workspace.hpp"

#include "platform/desktop/opener_launcher.hpp"
#include "support/fake_opener.hpp"
#include "support/recording.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nesk::platform {
namespace {

using test::FakeOpener;
using test::OpenerRun;
using test::ProcessState;

boost::urls::url parsed(const std::string& text) {
    auto url = boost::urls::parse_uri(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url.has_value() ? boost::urls::url(*url) : boost::urls::url();
}

// Points one of our standard descriptors at a file for the object's life. The file is opened
// without close-on-exec on purpose, as a descriptor a child must still not inherit.
class RedirectedFd {
  public:
    RedirectedFd(int fd, const std::filesystem::path& file)
        : fd_(fd), saved_(dup(fd)), file_(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        std::fflush(nullptr);
        dup2(file_, fd_);
    }
    ~RedirectedFd() {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
    }
    RedirectedFd(const RedirectedFd&) = delete;
    RedirectedFd& operator=(const RedirectedFd&) = delete;

  private:
    int fd_;
    int saved_;
    int file_;
};

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(XdgOpenWorkspace, HandsTheUrlOverAsExactlyOneArgumentWithoutAShell) {
    FakeOpener opener;
    const std::string canary = (opener.directory() / "canary").string();
    boost::urls::url withBlanks("nesk://add");
    withBlanks.params().append({"url", "https://example.com/a file.zip"});
    withBlanks.params().append({"name", "it's \"quoted\" ; $(echo hi) `id`"});
    const std::vector<boost::urls::url> urls = {
        parsed("nesk://add?url=https%3A%2F%2Fexample.com%2Fa.zip"),
        withBlanks,
        // Every character here is legal in a query and means something to a shell.
        parsed("nesk://add?url=x;touch$IFS" + canary + ";'$(touch$IFS" + canary + ")'&a=b*"),
        parsed("tovrek://add?url=x&&touch$IFS" + canary + "&cookie=a=b;c=d"),
    };
    for (const auto& url : urls) {
        EXPECT_TRUE(Workspace::systemDefault().openURL(url)) << url.buffer();
    }

    const auto runs = opener.waitForRuns(urls.size());
    ASSERT_EQ(runs.size(), urls.size());
    std::vector<std::string> expected;
    std::vector<std::string> received;
    for (const auto& url : urls) {
        expected.emplace_back(url.buffer());
    }
    for (const OpenerRun& run : runs) {
        ASSERT_EQ(run.arguments.size(), 1u);
        received.push_back(run.arguments.front());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST(XdgOpenWorkspace, TheOpenerGetsNullStreamsAndNoOtherDescriptorOfOurs) {
    FakeOpener opener;
    test::TempDir captures;
    const auto out = captures.path() / "stdout";
    const auto err = captures.path() / "stderr";
    std::vector<OpenerRun> runs;
    {
        RedirectedFd stdoutCapture(STDOUT_FILENO, out);
        RedirectedFd stderrCapture(STDERR_FILENO, err);
        if (Workspace::systemDefault().openURL(parsed("nesk://add?url=x"))) {
            runs = opener.waitForRuns(1);
        }
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(contents(out), "");
    EXPECT_EQ(contents(err), "");
    const auto& descriptors = runs.front().descriptors;
    for (int fd : {0, 1, 2}) {
        ASSERT_TRUE(descriptors.contains(fd)) << fd;
        EXPECT_EQ(descriptors.at(fd), "/dev/null") << fd;
    }
    for (const auto& [fd, target] : descriptors) {
        EXPECT_EQ(target.find(captures.path().string()), std::string::npos)
            << "fd " << fd << " leaked: " << target;
    }
}

TEST(XdgOpenWorkspace, DoesNotWaitForTheOpenerAndLeavesNoZombie) {
    FakeOpener opener;
    opener.hold();
    ASSERT_TRUE(Workspace::systemDefault().openURL(parsed("nesk://add?url=x")));
    const auto runs = opener.waitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(test::processState(runs.front().pid), ProcessState::running);

    opener.release();
    EXPECT_EQ(test::waitUntilGone(runs.front().pid), ProcessState::gone);
}

TEST(XdgOpenWorkspace, NamesTheHandlersProgramWhenItIsNotInstalled) {
    test::TempDir bin;
    const test::FakeDesktop desktop(bin.path(), test::SchemeRegistration::registered);
    test::ScopedEnvVar path("PATH", bin.path().string());
    test::RecordingLogSink log;
    EXPECT_FALSE(Workspace::makeDesktopWorkspace()->openURL(parsed("nesk://add?url=x")));
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{
                  "Link not opened: the program of nesk-fake.desktop, the handler of nesk links, "
                  "is not installed: " +
                  (bin.path() / "nesk-handler").string()});
}

// Without a handler xdg-open gives a nesk:// link to a web browser (one tab per download) or
// fails unseen; a link over the kernel's argument limit is never opened.
TEST(XdgOpenWorkspace, LinksItCannotHandOverAreLoggedAndNotGivenToTheOpener) {
    const std::string longLink = "nesk://add?url=" + std::string(200 * 1024, 'a');
    struct Case {
        const char* name;
        test::SchemeRegistration registration;
        std::string link;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"no application registered for the scheme",
         test::SchemeRegistration::none,
         "nesk://add?url=x",
         {"Link not opened: no application is registered for %s links|nesk"}},
        {"tovrek links ask about their own scheme",
         test::SchemeRegistration::none,
         "tovrek://add?url=x",
         {"Link not opened: no application is registered for %s links|tovrek"}},
        {"a link longer than one argument may be",
         test::SchemeRegistration::registered,
         longLink,
         {"Link not opened: %s bytes are more than a program may be given|" +
          std::to_string(longLink.size())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpener opener(c.registration);
        test::RecordingLogSink log;
        const auto workspace = Workspace::makeDesktopWorkspace();
        EXPECT_FALSE(workspace->openURL(parsed(c.link)));
        EXPECT_EQ(log.errors(), c.errors);

        // The same workspace opens an ordinary link once the desktop has a handler.
        opener.desktop().setRegistration(test::SchemeRegistration::registered);
        EXPECT_TRUE(Workspace::makeDesktopWorkspace()->openURL(parsed("nesk://add?url=ok")));
        const auto runs = opener.waitForRuns(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"nesk://add?url=ok"});
    }
}

TEST(XdgOpenWorkspace, ABurstStartsTheHandlerOncePerLinkAndLeavesNoProcessBehind) {
    FakeOpener opener(test::SchemeRegistration::registered, std::chrono::milliseconds(30));
    const auto workspace = Workspace::makeDesktopWorkspace();
    constexpr int kCallers = 4;
    constexpr int kEach = 75;
    std::vector<std::thread> callers;
    std::atomic<int> declined{0};
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            for (int i = 0; i < kEach; ++i) {
                const auto link =
                    "nesk://add?url=" + std::to_string(caller) + "-" + std::to_string(i);
                if (!workspace->openURL(parsed(link))) {
                    ++declined;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(declined, 0);

    const auto runs = opener.waitForRuns(kCallers * kEach, std::chrono::seconds(60));
    ASSERT_EQ(runs.size(), std::size_t{kCallers * kEach});
    std::multiset<std::string> opened;
    std::size_t mostAtOnce = 0;
    for (const OpenerRun& run : runs) {
        ASSERT_EQ(run.arguments.size(), 1u);
        opened.insert(run.arguments[0]);
        mostAtOnce = std::max(mostAtOnce, run.runningWithIt);
    }
    for (int caller = 0; caller < kCallers; ++caller) {
        for (int i = 0; i < kEach; ++i) {
            const auto link = "nesk://add?url=" + std::to_string(caller) + "-" + std::to_string(i);
            EXPECT_EQ(opened.count(link), 1u) << link;
        }
    }
    EXPECT_GE(mostAtOnce, 2u) << "the handlers never ran side by side";
    for (const OpenerRun& run : runs) {
        EXPECT_EQ(test::waitUntilGone(run.pid), ProcessState::gone) << run.pid;
    }
}

// Openers that hang hold their places however old they are: past the cap a link is not handed
// to another opener, and the log says why (its record is in the pending list already). The
// opener is xdg-open, for a handler the desktop names but whose desktop file is nowhere.
TEST(XdgOpenWorkspace, PastTheCapOfOpenersALinkIsLoggedAndNotOpened) {
    FakeOpener opener;
    std::filesystem::remove(opener.directory() / "share/applications/nesk-fake.desktop");
    opener.hold();
    test::RecordingLogSink log;
    const auto workspace = Workspace::makeDesktopWorkspace();
    const std::size_t cap = OpenerLauncher::shared().bounds().maxRunning;
    for (std::size_t i = 0; i < cap; ++i) {
        EXPECT_TRUE(workspace->openURL(parsed("nesk://add?url=" + std::to_string(i))));
    }
    const auto runs = opener.waitForRuns(cap);
    ASSERT_EQ(runs.size(), cap);
    EXPECT_FALSE(workspace->openURL(parsed("nesk://add?url=past-the-cap")));
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"Link not opened: " + std::to_string(cap) +
                                       " openers are still running (the download stays in the "
                                       "pending list)"});
    opener.release();
    for (const OpenerRun& run : runs) {
        EXPECT_EQ(test::waitUntilGone(run.pid), ProcessState::gone) << run.pid;
    }
    EXPECT_EQ(opener.recordedRuns().size(), cap);
    // Their places are free again.
    EXPECT_TRUE(workspace->openURL(parsed("nesk://add?url=after")));
}

// A hung opener is ended at its bound, and only it: what it started goes on.
TEST(OpenerLauncher, AnOpenerPastItsBoundIsEndedAndItsPlaceFreed) {
    FakeOpener opener;
    opener.hold();
    test::RecordingLogSink log;
    // The bound leaves the recorder time to start and write its record on a loaded machine:
    // one ended before that leaves nothing to see.
    auto& launcher = OpenerLauncher::make({.maxRunning = 2,
                                           .longestRun = std::chrono::seconds(3),
                                           .longestWaitForAPlace = std::chrono::seconds(8)});
    EXPECT_EQ(launcher.launch("xdg-open", "nesk://add?url=1"), 0);
    EXPECT_EQ(launcher.launch("xdg-open", "nesk://add?url=2"), 0);
    // Waits until the two hung ones are ended, then starts.
    EXPECT_EQ(launcher.launch("xdg-open", "nesk://add?url=3"), 0);
    const auto runs = opener.waitForRuns(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(test::waitUntilGone(runs[0].pid), ProcessState::gone);
    EXPECT_EQ(test::waitUntilGone(runs[1].pid), ProcessState::gone);
    EXPECT_EQ(test::waitUntilGone(runs[2].pid), ProcessState::gone);
    EXPECT_EQ(launcher.ended(), 3u);
    EXPECT_EQ(launcher.unreaped(), 0u);
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Ended ", 0), 0u) << errors.front();
    opener.release();
}

TEST(XdgOpenWorkspace, DeclinesARelativeReferenceRatherThanPassItAsAnOption) {
    FakeOpener opener;
    EXPECT_FALSE(Workspace::systemDefault().openURL(boost::urls::url("--help")));
    ASSERT_TRUE(Workspace::systemDefault().openURL(parsed("nesk://add?url=y")));
    const auto runs = opener.waitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().arguments, std::vector<std::string>{"nesk://add?url=y"});
}

}  // namespace
}  // namespace nesk::platform
