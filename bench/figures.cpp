// SPDX-License-Identifier: MIT
#include "figures.hpp"

#include <cmath>
#include <cstdio>

namespace nesk::bench {

Row notMeasured(std::string figure, std::string goal, std::string why) {
    return {std::move(figure), "not measured: " + std::move(why), "-", "-", std::move(goal), "-"};
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 50);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string milliseconds(double seconds) {
    return fixed(seconds * 1e3, seconds < 0.1 ? 2 : 1) + " ms";
}

std::string microseconds(double seconds) {
    return fixed(seconds * 1e6, 1) + " us";
}

std::string mebibytes(double kib) {
    return fixed(kib / 1024, 2) + " MiB";
}

std::string perSecond(double rate, const char* unit) {
    return fixed(rate, 0) + " " + unit;
}

}  // namespace nesk::bench
