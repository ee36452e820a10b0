#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// Every operation answers its value or one error text. Result mirrors the part of
// std::expected that g++ 12 offers under -std=c++23, so that it can become an alias
// once the compiler floor moves. The failure is an Error unless a unit has failures of its own
// kind (E, with the same `text`); error() is always the text.

// A failure: the text that is passed on unchanged, and, for a failure the operating system
// reported, its code (errno on Linux, the system error code on Windows), so that a caller that
// must tell one kind of failure from another asks the code instead of reading the text.
struct Error {
    std::string text;
    std::optional<int> os_code{};
};

template <class T, class E = Error> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& operator*() & {
        assert(has_value());
        return std::get<0>(m_state);
    }
    T const& operator*() const& {
        assert(has_value());
        return std::get<0>(m_state);
    }
    T&& operator*() && {
        assert(has_value());
        return std::get<0>(std::move(m_state));
    }
    T* operator->() {
        assert(has_value());
        return &std::get<0>(m_state);
    }
    T const* operator->() const {
        assert(has_value());
        return &std::get<0>(m_state);
    }
    T& value() & { return **this; }
    T const& value() const& { return **this; }
    T&& value() && { return *std::move(*this); }

    std::string const& error() const& {
        assert(!has_value());
        return std::get<1>(m_state).text;
    }
    std::string&& error() && {
        assert(!has_value());
        return std::move(std::get<1>(m_state).text);
    }
    // The whole failure, text and code, for passing it on as it is.
    E const& failure() const& {
        assert(!has_value());
        return std::get<1>(m_state);
    }
    E&& failure() && {
        assert(!has_value());
        return std::get<1>(std::move(m_state));
    }
    std::optional<int> os_code() const { return failure().os_code; }

private:
    std::variant<T, E> m_state;
};

template <class E> class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool has_value() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void operator*() const noexcept { assert(has_value()); }

    std::string const& error() const& {
        assert(!has_value());
        return m_error->text;
    }
    std::string&& error() && {
        assert(!has_value());
        return std::move(m_error->text);
    }
    E const& failure() const& {
        assert(!has_value());
        return *m_error;
    }
    E&& failure() && {
        assert(!has_value());
        return std::move(*m_error);
    }
    std::optional<int> os_code() const { return failure().os_code; }

private:
    std::optional<E> m_error;
};
