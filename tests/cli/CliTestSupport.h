#pragma once

#include "TestSupport.h"

#include <sstream>
#include <string>
#include <vector>

namespace imagrex::test {

// Runs the command-line tool with the arguments (a shell command line).
inline CommandResult cli(const std::string& arguments) { return runCommand(shellQuote(IMAGREX_CLI) + " " + arguments); }
// A fixture's path, quoted for the shell.
inline std::string image(const char* name) { return shellQuote(fixture(name).string()); }
// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace imagrex::test
