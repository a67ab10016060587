// SPDX-License-Identifier: MIT
// The memory yardstick: a trivial C++ program (iostream, one string), linked statically as the
// host is. It says "ready" and waits for the end of its input, so that its peak can be read
// while it is still alive.
#include <iostream>
#include <string>

int main() {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
