// SPDX-License-Identifier: MIT
// The two stores of the pending-download list, as the benchmarks fill and rewrite them: the
// defaults suite's file (an object holding the list under "pending_safari_downloads") and the
// pretty-printed list file, both in the app-group container.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nesk::bench {

inline constexpr std::string_view kDefaultsKey = "pending_safari_downloads";

std::filesystem::path defaultsFile(const std::filesystem::path& container);
std::filesystem::path listFile(const std::filesystem::path& container);

// A realistic record: what a download from a web page carries.
boost::json::object sampleRecord(std::size_t index);

// Two-space indentation, one member or element a line. `expectedBytes` sizes the output.
std::string prettyJson(const boost::json::value& value, std::size_t expectedBytes = 0);

// Every byte to `fd`, going on after interrupted and short writes.
bool writeAll(int fd, std::string_view bytes);

std::optional<std::string> readWholeFile(const std::filesystem::path& file);
// A temporary file beside the target, written, fsync'd, renamed over it; then the directory
// fsync'd. Mode 0600.
bool writeAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace nesk::bench
