/*
 * Carries either a value or an error out of a function. A failing function wraps its error with
 * unexpected(), which converts implicitly to the Result it returns, and the caller tests that
 * Result before taking either side. ZARVO_TRY and ZARVO_TRY_ASSIGN make the test and wrap the
 * error again, so it can pass through functions whose value types differ.
 */
#pragma once
// A small std::expected stand-in: g++ 12 has no <expected> in C++20.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarvo {

template <class E>
struct Unexpected {
    E error;
};

// Decays the deduced type, so that an lvalue such as errno is stored as an int of its own and not
// as a reference.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // The alternative is picked by index, not by type, so T and E may be the same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Taking the side that is not held, here or through error(), throws std::bad_variant_access.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> failure) : error_(std::move(failure.error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Only for a failed Result: the optional is dereferenced without a check, where the general
    // template would throw.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

// Passes an error up: returns the error of `expr` (a Result) from the enclosing function, or goes on.
#define ZARVO_TRY(expr)                                                 \
    do {                                                                \
        if (auto try_result_ = (expr); !try_result_) {                  \
            return ::zarvo::unexpected(std::move(try_result_).error()); \
        }                                                               \
    } while (false)

// Declares `name` holding the value of `expr` (a Result), or returns its error from the enclosing function.
#define ZARVO_TRY_ASSIGN(name, expr)                                              \
    auto name##_try_ = (expr);                                                    \
    if (!name##_try_) return ::zarvo::unexpected(std::move(name##_try_).error()); \
    auto name = std::move(name##_try_).value()

}  // namespace zarvo
