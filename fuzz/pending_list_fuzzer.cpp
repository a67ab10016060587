// SPDX-License-Identifier: MIT
// The pending list's reader over arbitrary stored text. A list read as records must be the
// stored elements exactly; written again with a new record, every entry it carried must read
// back unchanged, whatever members and kinds it holds; and the duplicate test must find each
// entry at its own time.
//
// Input: the contents of a stored list (any bytes).

#include "fallback/pending_download_queue.hpp"
#include "fuzz_support.hpp"

#include <limits>

namespace {

using namespace nesk;
using fuzz::sameValue;

double stampOf(const JsonObject& entry) {
    const JsonValue* timestamp = entry.if_contains("timestamp");
    return timestamp && timestamp->is_number() ? timestamp->to_number<double>() : 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto stored = platform::readJson(text);
    if (!stored || !stored->is_array()) {
        return 0;
    }
    const JsonArray& array = stored->get_array();
    const auto records = fallback::toRecordList(array);
    bool allObjects = true;
    for (const auto& element : array) {
        allObjects = allObjects && element.is_object();
    }
    NESK_FUZZ_CHECK(records.has_value() == allObjects);
    if (!records) {
        return 0;
    }
    NESK_FUZZ_CHECK(records->size() == array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        NESK_FUZZ_CHECK(sameValue((*records)[i], array[i]));
    }

    // The list as the queue writes it back: every entry carried over, the new record last.
    const JsonObject record{{"url", "https://example.com/new"}, {"timestamp", 1713456789.25}};
    JsonArray list(records->begin(), records->end());
    list.emplace_back(record);
    const auto written = platform::writeJsonPretty(list);
    NESK_FUZZ_CHECK(written.has_value());
    const auto reread = platform::readJson(*written);
    NESK_FUZZ_CHECK(reread && reread->is_array());
    const auto again = fallback::toRecordList(reread->get_array());
    NESK_FUZZ_CHECK(again && again->size() == records->size() + 1);
    for (std::size_t i = 0; i < records->size(); ++i) {
        NESK_FUZZ_CHECK(sameValue((*again)[i], (*records)[i]));
    }
    NESK_FUZZ_CHECK(sameValue(again->back(), record));

    for (const auto& entry : *records) {
        const JsonValue* url = entry.if_contains("url");
        if (url == nullptr || !url->is_string()) {
            continue;
        }
        const double stamp = stampOf(entry);
        NESK_FUZZ_CHECK(fallback::isRecentDuplicate(*records, url->get_string(), stamp));
        NESK_FUZZ_CHECK(!fallback::isRecentDuplicate(*records, url->get_string(),
                                                     std::numeric_limits<double>::quiet_NaN()));
    }
    return 0;
}
