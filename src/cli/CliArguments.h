#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace imagrex::cli {

// Exit statuses of every command.
enum ExitStatus { kDone = 0, kUsage = 1, kUnreadable = 2, kSomeFailed = 3 };

// The usage text every command prints after a mistake.
inline constexpr const char* kUsageText =
    "usage:\n"
    "  imagrex-cli info    IMAGE [--json]\n"
    "  imagrex-cli volumes IMAGE [--gpt | --advanced [--start S] [--end E] [--no-skip]] [--json]\n"
    "  imagrex-cli ls      IMAGE VOLSEL [MODE] [--path P | --id ID] [-r] [--json]\n"
    "  imagrex-cli recover IMAGE VOLSEL [MODE] [--path P | --id ID | --all] --out DIR [--report FILE]\n"
    "  imagrex-cli search  IMAGE VOLSEL [MODE] PATTERN [--json]\n"
    "  imagrex-cli export  IMAGE OUTFILE [--force]\n"
    "  imagrex-cli export  IMAGE --into DIR\n"
    "VOLSEL = [--gpt | --advanced [--start S] [--end E] [--no-skip]] --volume N | --start SECTOR --size MB --fs KIND\n"
    "MODE   = --mode standard|deep\n"
    "options: --quiet (only errors on stderr), --help\n";

// Says what was wrong, then how the commands are used; returns kUsage.
inline int usageError(const std::string& text) {
    std::fprintf(stderr, "imagrex-cli: %s\n%s", text.c_str(), kUsageText);
    return kUsage;
}

// A command's words: positional ones, options with a value and flags.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

// Splits argv from argv[2] on by the flags and valued options a command
// knows; false, with the reason in error, on anything else.
inline bool parseArguments(int argc, char** argv, const std::set<std::string>& flags, const std::set<std::string>& valued,
                           Arguments& out, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (flags.count(word)) {
            out.flags.insert(word);
        } else if (valued.count(word)) {
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            out.values[word] = argv[++i];
        } else if (word.size() > 1 && word[0] == '-') {
            error = "unknown option " + word;
            return false;
        } else {
            out.positional.push_back(word);
        }
    }
    return true;
}

} // namespace imagrex::cli
