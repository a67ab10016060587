#include "platform/workspace.hpp"

#include "support/fake_opener.hpp"
#include "support/scoped_env_var.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

TEST(XdgOpenWorkspace, DeclinesWhenThereIsNoOpener) {
    test::TempDir emptyDir;
    test::ScopedEnvVar path("PATH", emptyDir.path().string());
    EXPECT_FALSE(Workspace::systemDefault().openURL(parsed("nesk://add?url=x")));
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
