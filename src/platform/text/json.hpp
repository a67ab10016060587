// SPDX-License-Identifier: MIT
// JSON values and the reader and writer the logic uses for messages, bodies and stored lists.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nesk {

using JsonValue = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

// What the browser extension sent, and what goes back to it.
using ExtensionMessage = JsonObject;
using Reply = JsonObject;

}  // namespace nesk

namespace nesk::platform {

enum class TopLevel {
    objectOrArray,  // what a server body or a stored list must be
    anyValue,       // what a native-messaging frame may hold
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Reads RFC 8259 text with no extensions. Doubles are read correctly rounded, so a value read
// and written again is unchanged; numbers outside the range of a double fail to read, as do
// invalid UTF-8, nesting beyond kMaxJsonDepth and, for objectOrArray, a scalar top level.
// The values are allocated from `storage`.
[[nodiscard]] std::optional<JsonValue> readJson(std::string_view text,
                                                TopLevel topLevel = TopLevel::objectOrArray,
                                                boost::json::storage_ptr storage = {});

// Memory taken from large blocks and given back all at once, when the last value using it is
// gone: for a long document that is read, changed, written and dropped whole. Values moved
// into a container of other storage are copied, so what is built from such a document should
// use the document's storage.
boost::json::storage_ptr makeDocumentArena();

// Compact and pretty-printed writers. They fail, rather than write invalid JSON, for a string
// that is not valid UTF-8 or a double that is not finite. Doubles are written in their shortest
// form that reads back exactly, always with a fraction or exponent so they read back as doubles.
[[nodiscard]] std::optional<std::string> writeJson(const JsonValue& value);
[[nodiscard]] std::optional<std::string> writeJsonPretty(const JsonValue& value);

bool isValidUtf8(std::string_view text);

}  // namespace nesk::platform
