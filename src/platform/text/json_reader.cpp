// SPDX-License-Identifier: MIT
// Reading JSON text into values, each double correctly rounded.
#include "platform/text/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <system_error>

namespace nesk::platform {
namespace json = boost::json;

namespace {

// Builds values like Boost.JSON's own parser does, but reads each double from its text with
// std::from_chars, which is correctly rounded where the library's fast path is not.
class ExactHandler {
  public:
    // basic_parser reads these four limits from its handler and fails the parse when a container,
    // key or string goes past them.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // Finished values wait here in text order until their container closes. For [1,[2,3]] the
    // stack holds 1, 2, 3; the inner end folds the top two into [2,3], and the outer end folds 1
    // and that array into one value.
    json::value_stack stack;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        // Here n counts members, so this takes n keys and n values off the stack.
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    // A key or string may come in several pieces. push_chars gathers them on the stack, and the
    // closing push_key or push_string joins them with the last piece.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        // The text is gathered because a number's type is known only at its end, and on_double
        // needs all of its characters.
        numberText_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        // An integer arrives exact, so its gathered text is not needed. It must still be cleared:
        // a leftover "12" would turn a following 0.5 into 120.5.
        numberText_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        numberText_.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double approximate, json::string_view s, json::error_code& ec) {
        numberText_.append(s.data(), s.size());
        double exact = 0;
        const char* first = numberText_.data();
        const char* last = first + numberText_.size();
        auto [end, err] = std::from_chars(first, last, exact);
        numberText_.clear();
        // from_chars gives this one code for both 1e400 and 1e-400 and leaves `exact` unset, so
        // the library's approximate value has to tell too large from too small.
        if (err == std::errc::result_out_of_range) {
            // Underflow reads as the library's (tiny or zero) value; overflow is refused.
            if (std::isinf(approximate)) {
                ec = json::error::exponent_overflow;
                return false;
            }
            exact = approximate;
        } else if (err != std::errc{} || end != last) {
            ec = json::error::syntax;
            return false;
        }
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    // The parser requires these two of its handler; with comments off in readerOptions() they take
    // no part in reading.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    std::string numberText_;
};

json::parse_options readerOptions() {
    json::parse_options options;
    // The other options keep their defaults, which refuse comments and trailing commas.
    options.max_depth = kMaxJsonDepth;
    return options;
}

}  // namespace

std::optional<JsonValue> readJson(std::string_view text, TopLevel topLevel,
                                  json::storage_ptr storage) {
    json::basic_parser<ExactHandler> parser(readerOptions());
    // The storage has to be set before parsing starts, since the stack builds each value in the
    // storage it holds at that time.
    parser.handler().stack.reset(std::move(storage));
    json::error_code ec;
    // The whole text is here: no more is to come.
    constexpr bool kMoreToCome = false;
    // write_some stops after one complete value and reports how far it got. For `{} x` that is no
    // error in itself, so the count has to be compared with the size to refuse the trailing text.
    const std::size_t used = parser.write_some(kMoreToCome, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    // release() needs exactly one finished value on the stack, which the done() check above
    // ensures.
    JsonValue value = parser.handler().stack.release();
    if (topLevel == TopLevel::objectOrArray && !value.is_object() && !value.is_array()) {
        return std::nullopt;
    }
    return value;
}

json::storage_ptr makeDocumentArena() {
    // A value erased or replaced in the arena gives no memory back before the end, so a document
    // edited over and over keeps growing.
    return json::make_shared_resource<json::monotonic_resource>();
}

}  // namespace nesk::platform
