/*
 * Matches file names with 8-bit PCRE2. search() compiles a user's pattern with Unicode properties
 * and without regard to case. wholeName() either compares a name byte for byte or, when case is
 * ignored, compiles it as a literal anchored at both ends. Each compiled pattern owns its code,
 * its match data and a match context that carries the backtracking limits, and all three are freed
 * together. A pattern that fails to compile gives no NamePattern at all.
 */
#include "browse/NamePattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace imagrex {

namespace {
// Bounds of one match: a pattern that backtracks without end on a long name
// gives up on that name instead of hanging the search.
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 100000;
} // namespace

struct NamePattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

namespace {
std::unique_ptr<NamePattern::Compiled> compile(const std::string& text, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a name holding invalid UTF-8 be matched instead of being
    // refused when the match runs.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     options | PCRE2_UTF | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                                     nullptr);
    if (!code) return nullptr;
    auto compiled = std::make_unique<NamePattern::Compiled>();
    compiled->code = code;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // where the JIT is missing, the interpreter matches
    compiled->data = pcre2_match_data_create_from_pattern(code, nullptr);
    compiled->context = pcre2_match_context_create(nullptr);
    // Returning here frees the partly built object through its destructor; the PCRE2 free
    // functions do nothing with null.
    if (!compiled->data || !compiled->context) return nullptr;
    pcre2_set_match_limit(compiled->context, kMatchLimit);
    pcre2_set_depth_limit(compiled->context, kDepthLimit);
    return compiled;
}
} // namespace

NamePattern::NamePattern(NamePattern&&) noexcept = default;
NamePattern& NamePattern::operator=(NamePattern&&) noexcept = default;
NamePattern::~NamePattern() = default;

std::optional<NamePattern> NamePattern::search(const std::string& pattern) {
    NamePattern made;
    // PCRE2_UCP makes classes such as \w and \d follow Unicode properties.
    made.m_compiled = compile(pattern, PCRE2_UCP);
    if (!made.m_compiled) return std::nullopt;
    return made;
}

NamePattern NamePattern::wholeName(const std::string& name, bool ignoreCase) {
    NamePattern made;
    made.m_text = name;
    // When case counts, nothing is compiled, and matches() compares the name with m_text byte for
    // byte.
    if (ignoreCase) made.m_compiled = compile(name, PCRE2_LITERAL | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return made;
}

bool NamePattern::matches(const std::string& name) const {
    if (!m_compiled) return name == m_text;
    // Starts at offset 0 without an anchor for search patterns, so a match anywhere in the name
    // counts.
    int found = pcre2_match(m_compiled->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                            m_compiled->data, m_compiled->context);
    return found >= 0; // no match, or a limit reached: not a hit
}

} // namespace imagrex
