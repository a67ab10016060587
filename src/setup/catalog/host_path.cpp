// SPDX-License-Identifier: MIT
// Where manifests point: the path the user runs the host by, and the places that do not last.
#include "setup/catalog/host_path.hpp"

#include "platform/system/file_system.hpp"
#include "setup/catalog/file_checks.hpp"

#include <algorithm>
#include <system_error>

namespace nesk::setup {
namespace fs = std::filesystem;

namespace {

bool folderIsOnPath(const fs::path& folder) {
    return std::ranges::any_of(platform::pathDirectories(), [&](const fs::path& dir) {
        return dir.is_absolute() && setup::isSameFile(dir, folder);
    });
}

// The path it was run by, when that is one a person keeps: found on PATH, or in a folder of it.
std::optional<fs::path> invokedPath(std::string_view invokedAs, const fs::path& running) {
    if (invokedAs.empty()) {
        return std::nullopt;
    }
    std::optional<fs::path> invoked;
    if (invokedAs.find('/') == std::string_view::npos) {
        invoked = platform::findOnPath(invokedAs);
    } else if (const fs::path given = fs::absolute(invokedAs).lexically_normal();
               folderIsOnPath(given.parent_path())) {
        invoked = given;
    }
    if (!invoked || !invoked->is_absolute() || !setup::isSameFile(*invoked, running)) {
        return std::nullopt;
    }
    return invoked->lexically_normal();
}

// `path` as it will be once the staging root is gone, when it lies inside it.
fs::path withoutRoot(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec || base == "/" || root == "/") {
        return path;
    }
    for (const auto& candidate : {base, root.lexically_normal()}) {
        const fs::path inside = path.lexically_relative(candidate);
        if (!inside.empty() && *inside.begin() != ".." && inside != ".") {
            return "/" / inside;
        }
    }
    return path;
}

std::optional<fs::path> buildTreeOf(const fs::path& path) {
    std::error_code ec;
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) {
            return dir;
        }
        if (dir == dir.root_path()) {
            break;
        }
    }
    return std::nullopt;
}

bool isTemporary(const fs::path& path) {
    std::vector<fs::path> temporary = {"/tmp", "/var/tmp", "/dev/shm"};
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
        temporary.emplace_back(tmpdir);
    }
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    for (const auto& folder : temporary) {
        for (const auto& candidate : {path, real}) {
            const fs::path inside = candidate.lexically_relative(folder);
            if (!inside.empty() && *inside.begin() != "..") {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

fs::path chooseHostPath(const HostPathRequest& request) {
    if (request.explicitPath) {
        return request.explicitPath->lexically_normal();
    }
    const auto invoked = invokedPath(request.invokedAs, request.running);
    return withoutRoot(invoked.value_or(request.running), request.root);
}

std::vector<std::string> hostPathWarnings(const fs::path& path, const fs::path& root) {
    std::vector<std::string> warnings;
    const fs::path here = root / path.relative_path();
    std::error_code ec;
    if (!fs::exists(here, ec)) {
        warnings.push_back(here.string() +
                           " does not exist (yet): the browser will start nothing "
                           "until the binary is there");
        return warnings;
    }
    // Where the binary will be, not where a staging root holds it for now.
    if (const auto tree = buildTreeOf(path)) {
        warnings.push_back(path.string() + " is in a build tree (" + tree->string() +
                           "): the manifest breaks when it is rebuilt, cleaned or moved; install "
                           "the binary (cmake --install) and run install from there, or name it "
                           "with --host-path");
    }
    if (isTemporary(path)) {
        warnings.push_back(path.string() +
                           " is in a temporary folder, which is cleared: copy the binary "
                           "somewhere it stays and run install from there");
    }
    return warnings;
}

}  // namespace nesk::setup
