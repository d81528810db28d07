#pragma once

#include <memory>
#include <optional>
#include <string>

namespace imagrex {

// A test of file names: a Perl-compatible regular expression found anywhere in
// the name, or a whole name, either one without regard to case for all of
// Unicode ("RÉSUMÉ" matches "résumé"). Names are UTF-8; a name with invalid
// bytes is still searched. Compiled once, used for any number of names.
class NamePattern {
public:
    // The pattern, or nothing when it is no valid expression.
    static std::optional<NamePattern> search(const std::string& pattern);
    // A whole name, compared without regard to case when ignoreCase is set,
    // else byte for byte.
    static NamePattern wholeName(const std::string& name, bool ignoreCase);

    NamePattern(NamePattern&&) noexcept;
    NamePattern& operator=(NamePattern&&) noexcept;
    ~NamePattern();

    bool matches(const std::string& name) const;

    struct Compiled; // the expression as the matcher holds it

private:
    NamePattern() = default;
    std::unique_ptr<Compiled> m_compiled; // none: byte-for-byte comparison with m_text
    std::string m_text;
};

} // namespace imagrex
