#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace imagrex::test {

std::filesystem::path fixture(const std::string& name);
std::filesystem::path corpus(const std::string& relative);
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);
void writeWholeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh, empty folder under the system's temporary folder, removed when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Runs a shell command line; returns its exit status and what it printed.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string& commandLine);
std::string shellQuote(const std::string& text);

} // namespace imagrex::test
