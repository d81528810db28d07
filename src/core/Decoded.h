#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// What a decoder of on-disk bytes gives back: the decoded structure, or a
// refusal that says which check the bytes failed ("bad signature", "cluster
// size 0", "record size 3000 is not a power of two between 256 and 65536").
// Decoded<T> stands in for std::optional<T> at call sites (explicit bool,
// has_value, *, ->, value, value_or) and adds reason(); Verdict does the same
// for checks that yield no value.

namespace imagrex {

// A reason why bytes were refused. A reason given as a string literal is
// kept as a pointer (no allocation: decoders refuse unused slots by the
// million); a reason built at run time, naming a field's bad value, is owned.
// A default-constructed Refusal holds no reason. Only string literals take the
// pointer form; a text in a buffer goes through refusal(...) below.
class Refusal {
public:
    Refusal() = default;
    template <std::size_t N>
    Refusal(const char (&text)[N]) noexcept : m_static(text, N - 1) {}
    explicit Refusal(std::string text) : m_owned(std::move(text)), m_isOwned(true) {}

    std::string_view reason() const noexcept { return m_isOwned ? std::string_view(m_owned) : m_static; }
    bool empty() const noexcept { return reason().empty(); }

    // The same refusal with context in front of its reason: "NTFS: " + reason.
    Refusal within(std::string_view context) const {
        std::string text(context);
        text += reason();
        return Refusal(std::move(text));
    }

private:
    std::string_view m_static;
    std::string m_owned;
    bool m_isOwned = false;
};

// A number shown in hexadecimal in a reason ("bad magic 0xef54").
struct Hex {
    std::uint64_t value;
};

namespace detail {
inline void appendReasonPart(std::string& text, std::string_view part) { text += part; }
inline void appendReasonPart(std::string& text, char part) { text += part; }
template <std::integral N>
void appendReasonPart(std::string& text, N number) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
inline void appendReasonPart(std::string& text, Hex number) {
    char digits[24];
    text += "0x";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, number.value, 16).ptr);
}
} // namespace detail

// A refusal whose reason is built from texts and numbers (decimal, or Hex):
// refusal("inode size ", 200, " is not a power of two").
template <typename... Parts>
Refusal refusal(const Parts&... parts) {
    std::string text;
    (detail::appendReasonPart(text, parts), ...);
    return Refusal(std::move(text));
}

template <typename T>
class Decoded {
public:
    static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, Refusal>);
    using value_type = T;

    Decoded(const T& value) : m_value(value) {}
    Decoded(T&& value) : m_value(std::move(value)) {}
    // A refusal; one without a reason still refuses ("refused").
    Decoded(Refusal refusal) : m_refusal(refusal.empty() ? Refusal("refused") : std::move(refusal)) {}

    explicit operator bool() const noexcept { return m_value.has_value(); }
    bool has_value() const noexcept { return m_value.has_value(); }

    T& operator*() & noexcept { return *m_value; }
    const T& operator*() const& noexcept { return *m_value; }
    T&& operator*() && noexcept { return std::move(*m_value); }
    T* operator->() noexcept { return &*m_value; }
    const T* operator->() const noexcept { return &*m_value; }
    T& value() & { return m_value.value(); }
    const T& value() const& { return m_value.value(); }
    T&& value() && { return std::move(m_value).value(); }
    template <typename U>
    T value_or(U&& fallback) const& {
        return m_value.value_or(std::forward<U>(fallback));
    }

    // Why the bytes were refused; empty when they were decoded.
    std::string_view reason() const noexcept { return m_refusal.reason(); }
    const Refusal& refusal() const noexcept { return m_refusal; }

    // Call sites that keep a std::optional take the value and drop the reason.
    operator std::optional<T>() const& { return m_value; }
    operator std::optional<T>() && { return std::move(m_value); }

private:
    std::optional<T> m_value;
    Refusal m_refusal;
};

// The outcome of a check that yields no value: passed, or refused with a reason.
class Verdict {
public:
    Verdict() = default; // passed
    Verdict(Refusal refusal) : m_refusal(refusal.empty() ? Refusal("refused") : std::move(refusal)), m_passed(false) {}

    explicit operator bool() const noexcept { return m_passed; }
    // Why the check failed; empty when it passed.
    std::string_view reason() const noexcept { return m_refusal.reason(); }
    const Refusal& refusal() const noexcept { return m_refusal; }

private:
    Refusal m_refusal;
    bool m_passed = true;
};

} // namespace imagrex
