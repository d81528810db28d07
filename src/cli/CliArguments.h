#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace imagrex::cli {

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
