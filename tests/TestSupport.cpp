/*
 * Helpers shared by the test programs: paths to fixtures and corpus files, whole-file reads and
 * writes, altered copies of fixture images, and scoped resources (a temporary folder, a read-only
 * tmpfs mount, an environment variable) that undo themselves in their destructors. runCommand runs
 * a shell line with its output sent to files in its own TempDir, then reads them back; gunzipInto
 * builds on it, with shellQuote guarding every path put into a command line. CraftedDisk creates a
 * sparse file, takes write and writeLe at any offsets, and finish appends the footer and closes
 * the file, so it must be called last.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace imagrex::test {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(IMAGREX_FIXTURE_DIR) / name; }

std::filesystem::path corpus(const std::string& relative) {
    return std::filesystem::path(IMAGREX_CORPUS_DIR) / relative;
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    // Opened at the end so that tellg gives the file's length; tellg returns -1 on failure, which
    // the next check catches.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Read in one piece: byte by byte, a fixture disk of 20 MiB took a
    // quarter of a second, in every test that compares with one.
    const std::streamoff length = in.tellg();
    if (length < 0) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    // Back to the start before the single read.
    in.seekg(0);
    // A short read sets failbit, so a file that shrank between tellg and read throws instead of
    // returning zero-filled bytes.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

void writeWholeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write so that a failed open and a failed write both end up here.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // directory_iterator gives no set order; sorting makes two listings comparable.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeCutCopy(const std::string& fixtureName, std::size_t dropBytes, const std::filesystem::path& to) {
    std::vector<std::uint8_t> bytes = readWholeFile(fixture(fixtureName));
    // A dropBytes at or above the size leaves an empty file: for 1000 bytes and dropBytes 1500 the
    // size becomes 0, not a wrapped value.
    bytes.resize(bytes.size() > dropBytes ? bytes.size() - dropBytes : 0);
    writeWholeFile(to, bytes);
}

void writeQcow2Naming(const std::string& fixtureName, const std::filesystem::path& to, const std::string& backing) {
    std::vector<std::uint8_t> bytes = readWholeFile(fixture(fixtureName));
    std::size_t at = 0;
    // Reads bytes 8 to 15 as a big-endian offset: bytes 00 00 00 00 00 00 01 30 give at = 0x130 =
    // 304.
    for (int i = 0; i < 8; ++i) at = at << 8 | bytes.at(8 + std::size_t(i));
    // Zeroes 1024 bytes at the name's offset first, so that no tail of a longer old name remains
    // after the new one.
    std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 1024), 0);
    std::copy(backing.begin(), backing.end(), bytes.begin() + std::ptrdiff_t(at));
    // Length stored big-endian in bytes 16 to 19: a 9-character name gives 00 00 00 09.
    for (int i = 0; i < 4; ++i) bytes.at(16 + std::size_t(i)) = static_cast<std::uint8_t>(backing.size() >> (8 * (3 - i)));
    writeWholeFile(to, bytes);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "imagrex-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer, so pattern then holds the folder it made.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(m_path, ec);
}

bool folderHoldsTime(const std::filesystem::path& folder, std::int64_t seconds, std::int64_t nanoseconds) {
    const std::string probe = (folder / ".time-probe").string();
    writeWholeFile(probe, {});
    const struct timespec set[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                                    {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    struct stat st {};
    // Access and modification times get the same instant, but only the modification time is read
    // back; stat runs only when utimensat succeeded.
    const bool held = ::utimensat(AT_FDCWD, probe.c_str(), set, 0) == 0 && ::stat(probe.c_str(), &st) == 0 &&
                      st.st_mtim.tv_sec == seconds && st.st_mtim.tv_nsec == nanoseconds;
    std::filesystem::remove(probe);
    return held;
}

ReadOnlyFolder::ReadOnlyFolder() {
    // Mounts over the TempDir's own folder; on failure errno is saved for error().
    m_mounted = ::mount("tmpfs", m_dir.path().c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!m_mounted) m_error = errno;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // Unmounted in the body, before the m_dir member's destructor runs and removes the folder it
    // covers.
    if (m_mounted) ::umount(m_dir.path().c_str());
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : m_name(std::move(name)) {
    // The old value is copied into m_previous before setenv replaces it.
    if (const char* previous = std::getenv(m_name.c_str())) m_previous = previous;
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (m_previous) ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

std::filesystem::path gunzipInto(const std::filesystem::path& gz, const TempDir& dir) {
    // stem drops only the last extension: "disk.vhd.gz" gives "disk.vhd".
    std::filesystem::path out = dir / gz.stem().string();
    // The parentheses make the inner redirection send gzip's output to the file, while the
    // redirections runCommand appends apply to the subshell and catch its error text.
    CommandResult r = runCommand("(gzip -dc " + shellQuote(gz.string()) + " >" + shellQuote(out.string()) + ")");
    if (r.status != 0) throw std::runtime_error("cannot unpack " + gz.string() + ": " + r.err);
    return out;
}

std::string shellQuote(const std::string& text) {
    // Single quotes keep every character literal; each quote inside becomes '\'' (close, escaped
    // quote, reopen), so a'b turns into 'a'\''b'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

CommandResult runCommand(const std::string& commandLine) {
    TempDir dir;
    std::string outPath = (dir / "out").string();
    std::string errPath = (dir / "err").string();
    // stdin comes from /dev/null so that a command cannot wait for terminal input.
    std::string full = commandLine + " >" + shellQuote(outPath) + " 2>" + shellQuote(errPath) + " </dev/null";
    int raw = std::system(full.c_str());
    CommandResult result;
    // A command that did not exit normally, such as one killed by a signal, gets -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    // The TempDir is removed on return, after both files have been read.
    return result;
}

} // namespace imagrex::test

#include <fcntl.h>

namespace imagrex::test {

CraftedDisk::CraftedDisk(const std::filesystem::path& path, std::uint64_t sizeBytes) : m_path(path), m_size(sizeBytes) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate on the fresh, truncated file gives sizeBytes of zeros without writing them, so the
    // file stays sparse.
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(sizeBytes)) != 0) throw std::runtime_error("cannot make disk");
}

CraftedDisk::~CraftedDisk() {
    if (m_fd >= 0) ::close(m_fd);
}

void CraftedDisk::write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // A short write counts as a failure; after finish m_fd is -1, so pwrite fails and any further
    // write throws.
    if (::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write disk");
}

void CraftedDisk::writeLe(std::uint64_t offset, std::uint64_t value, int width) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width));
    // Little-endian: value 0x1234 with width 2 gives bytes 34 12.
    for (int i = 0; i < width; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    write(offset, bytes);
}

void CraftedDisk::finish() {
    std::vector<std::uint8_t> footer(512, 0);
    const char cookie[] = "conectix";
    std::copy(cookie, cookie + 8, footer.begin());
    // The footer's fields are big-endian, the reverse of writeLe.
    auto be = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) footer[at + std::size_t(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    };
    be(12, 0x00010000, 4);       // version
    be(16, ~std::uint64_t(0), 8); // no dynamic header
    be(40, m_size, 8);           // original size
    be(48, m_size, 8);           // current size
    be(60, 2, 4);                // fixed disk
    // The 512-byte footer sits at m_size, right after the disk's bytes.
    write(m_size, footer);
    ::close(m_fd);
    // Set to -1 so that the destructor does not close the descriptor again.
    m_fd = -1;
}

bool makeSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL; a path that long returns false before
    // any socket is made.
    if (path.string().size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the node in the file system; closing the descriptor leaves the node with nobody
    // listening.
    const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return made;
}

} // namespace imagrex::test
