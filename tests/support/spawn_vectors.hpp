// The argument and environment vectors a child process is started with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nesk::test {

// Strings and the null-terminated pointer array over them that posix_spawn takes.
class CStringArray {
  public:
    explicit CStringArray(std::vector<std::string> strings);
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;
    char* const* get() const { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// program followed by args.
CStringArray argumentVector(const std::string& program, const std::vector<std::string>& args);

// This process's environment with each change applied: a value sets, none removes.
CStringArray environmentWith(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace nesk::test
