#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace imagrex::test {

std::filesystem::path fixture(const std::string& name);
std::filesystem::path corpus(const std::string& relative);
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);
void writeWholeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The names of a folder's entries, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);
// Whether the file system of a folder holds an instant: a probe file's times,
// set straight through utimensat, come back unchanged. The kernel clamps
// what a file system cannot hold (ext4 with 256-byte inodes holds
// 1901-12-13T20:45:52Z to 2446-05-10T22:38:55Z, that second's fraction
// excluded), so a saved file's times are only checked where they can be held.
bool folderHoldsTime(const std::filesystem::path& folder, std::int64_t seconds, std::int64_t nanoseconds);
// Writes a copy of a fixture that ends dropBytes early, as a cut-off download
// or a full disk leaves an image: the blocks past the end cannot be read.
void writeCutCopy(const std::string& fixtureName, std::size_t dropBytes, const std::filesystem::path& to);
// Writes a copy of a QCOW2 fixture whose header names another backing file
// (the name's offset is a u64 BE at byte 8, its length a u32 BE at byte 16);
// the backing format the fixture records stays.
void writeQcow2Naming(const std::string& fixtureName, const std::filesystem::path& to, const std::string& backing);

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

// A read-only file system (a small tmpfs) mounted on a fresh folder, for as
// long as the object lives. Tests run as root, and root writes into any
// folder whatever its mode says: only a read-only mount refuses it. Needs the
// right to mount; mounted() says whether it was given.
class ReadOnlyFolder {
public:
    ReadOnlyFolder();
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; } // errno of the failed mount
    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    bool m_mounted = false;
    int m_error = 0;
};

// Sets an environment variable for as long as the object lives, then puts
// back what was there before (or removes it).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Unpacks a gzip file (with gzip -dc) into dir, under its name less ".gz";
// returns the unpacked file's path. Throws when gzip fails.
std::filesystem::path gunzipInto(const std::filesystem::path& gz, const TempDir& dir);

// Runs a shell command line; returns its exit status and what it printed.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string& commandLine);
std::string shellQuote(const std::string& text);

} // namespace imagrex::test

namespace imagrex::test {

// A disk built sector by sector in a sparse file and wrapped as a fixed VHD
// (the raw bytes followed by a VHD footer), so every reader path can read it.
class CraftedDisk {
public:
    CraftedDisk(const std::filesystem::path& path, std::uint64_t sizeBytes);
    ~CraftedDisk();
    CraftedDisk(const CraftedDisk&) = delete;
    CraftedDisk& operator=(const CraftedDisk&) = delete;
    void write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    void writeLe(std::uint64_t offset, std::uint64_t value, int width);
    // Appends the footer; the disk is complete after this.
    void finish();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::uint64_t m_size;
    int m_fd = -1;
};

// Makes a Unix socket node at path, with nobody listening on it.
bool makeSocket(const std::filesystem::path& path);

} // namespace imagrex::test
