// The program's plain error value: an English text ("Failed to ...: cause"). Areas with typed
// errors (API errors, provider errors) define their own and convert to this where texts are enough.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quilta {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

using VoidResult = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

}  // namespace quilta
