#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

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

// Runs each command (then the image) on two fixtures: both succeed and print
// the same, more lines than moreLinesThan.
inline void expectSameOutput(const std::vector<std::string>& commands, const char* first, const char* second,
                             std::size_t moreLinesThan = 0) {
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        CommandResult a = cli(command + " " + image(first));
        CommandResult b = cli(command + " " + image(second));
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_GT(lines(a.out).size(), moreLinesThan);
        EXPECT_EQ(a.out, b.out);
    }
}

} // namespace imagrex::test
