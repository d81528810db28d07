#pragma once

#include "cli/CliOutput.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace imagrex::cli {

// Exit statuses of every command.
enum ExitStatus { kDone = 0, kUsage = 1, kUnreadable = 2, kSomeFailed = 3 };

// A command's words and its usage text.
struct CommandSyntax {
    std::string_view name;
    std::vector<std::string_view> synopsis; // "imagrex-cli NAME ..." lines
    std::vector<std::string_view> notes;    // the definitions and rules the synopsis uses
    std::set<std::string> flags;            // options without a value (besides --quiet, --verbose, --help)
    std::set<std::string> valued;           // options followed by a value
    std::vector<std::string_view> examples; // "imagrex-cli NAME ..." lines that --help shows
};

// The syntax of a command, or null for a word that names none.
const CommandSyntax* findCommand(std::string_view name);
// The syntax of a command this program has (the name must be one).
const CommandSyntax& commandSyntax(std::string_view name);

// "usage:" and the lines of one command (with its examples when asked for
// help), or of every command.
std::string usageText(const CommandSyntax& syntax, bool withExamples = false);
std::string usageText();
// "imagrex-cli NAME VERSION" line of --version.
std::string versionText();

// Says what was wrong on stderr, then how the command (or every command)
// is used; returns kUsage.
int usageError(const std::string& text, const CommandSyntax* syntax = nullptr);

// A command's words: positional ones, options with a value and flags.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;           // the last value of each option
    std::map<std::string, std::vector<std::string>> every; // every value, for options given more than once
    std::set<std::string> flags;
    bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
    Verbosity verbosity() const {
        return has("--quiet") ? Verbosity::Quiet : has("--verbose") ? Verbosity::Verbose : Verbosity::Normal;
    }
};

// Splits argv from argv[2] on by the syntax's flags and valued options;
// --quiet, --verbose and --help belong to every command. nullopt: the
// command goes on with out filled. Otherwise the status it ends with: kDone
// after printing its usage for --help, kUsage after reporting a mistake.
std::optional<int> parseCommand(int argc, char** argv, const CommandSyntax& syntax, Arguments& out);

// True when text is a non-negative decimal number of at most 18 digits.
bool isDecimalNumber(const std::string& text);
// The value of such a number; false when text is none.
bool decimalNumber(const std::string& text, std::int64_t& value);

} // namespace imagrex::cli
