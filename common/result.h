#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// Every operation answers its value or one error text. Result mirrors the part of
// std::expected that g++ 12 offers under -std=c++23, so that it can become an alias
// once the compiler floor moves.

struct Error {
    std::string text;
};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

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

private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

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

private:
    std::optional<Error> m_error;
};
