// SPDX-License-Identifier: MIT
#include "support/no_system_manifests.hpp"

#include "setup/catalog/browser_catalog.hpp"
#include "support/private_namespaces.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

std::set<fs::path> systemFolders() {
    std::set<fs::path> folders;
    for (const auto& entry : browserCatalog()) {
        for (const auto& dir : systemManifestDirs(entry, "/")) {
            std::error_code ec;
            if (fs::is_directory(dir, ec)) {
                folders.insert(dir);
            }
        }
    }
    return folders;
}

}  // namespace

bool canHideSystemManifests() {
    bool entered = false;
    std::thread([&] { entered = test::enterPrivateMounts(); }).join();
    return entered;
}

bool machineHasSystemManifests() {
    for (const auto& folder : systemFolders()) {
        std::error_code ec;
        if (fs::exists(folder / manifestFileName(), ec)) {
            return true;
        }
    }
    return false;
}

test::CommandResult runWithoutSystemManifests(std::vector<std::string> args,
                                              const test::EnvironmentChanges& env) {
    return runWithoutSystemManifests(NESK_BRIDGE_BINARY, std::move(args), env);
}

test::CommandResult runWithoutSystemManifests(const std::string& program,
                                              std::vector<std::string> args,
                                              const test::EnvironmentChanges& env) {
    using namespace std::chrono_literals;
    test::CommandResult result;
    std::thread([&] {
        std::vector<std::unique_ptr<test::TmpfsMount>> hidden;
        if (test::enterPrivateMounts()) {
            for (const auto& folder : systemFolders()) {
                hidden.push_back(std::make_unique<test::TmpfsMount>(folder, 64 * 1024));
            }
        }
        test::CapturedChild child(program, std::move(args), env);
        if (child.readToEnd(60s)) {
            result.status = child.waitForExit(10s).value_or(-1);
        }
        result.output = child.output();
        result.errors = child.errors();
    }).join();
    return result;
}

}  // namespace nesk::setup
