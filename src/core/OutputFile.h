#pragma once

#include "core/FileSystemView.h"
#include "core/Sha256.h"

#include <cstdint>
#include <functional>
#include <string>

namespace imagrex {

// Gives an open file or folder the times it had (those the file system kept).
void setEntryTimes(int fd, const EntryInstants& times);

// Writes a new file at path (made inside its folder, never replacing
// anything): produce gets a writer into it and says whether the file is to be
// kept; a kept file gets its length and times. Returns "" when the file was
// written or produce declined it (nothing is left then), else why the file
// could not be made or written (nothing is left either).
std::string writeNewFile(const std::string& path, const std::function<bool(const FileSystemView::ByteWriter&)>& produce,
                         const std::function<EntryInstants()>& times);

// One recovered file being written into a folder of the host. The file is
// made inside an open folder (never through a path that could pass a
// symbolic link), never replaces anything, and disappears again unless
// finish() succeeds, so a failed save leaves no truncated file behind.
class OutputFile {
public:
    // With hash set, the SHA-256 of what is appended is kept, as long as the
    // holes (zeros the file system does not store) stay within hashHoleLimit
    // bytes: a sparse range of a petabyte would take days to hash.
    explicit OutputFile(bool hash = false, std::uint64_t hashHoleLimit = kHashHoleLimit)
        : m_hash(hash), m_holeLimit(hashHoleLimit) {}
    static constexpr std::uint64_t kHashHoleLimit = std::uint64_t(1) << 30;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates name in the folder; 0, or the errno that stopped it (EEXIST
    // when anything, a symbolic link included, has that name already).
    int create(int folderFd, const std::string& name);
    // Appends bytes; a null pointer appends that many zeros as a hole. False,
    // with error() set, when the file could not be written.
    bool append(const std::uint8_t* bytes, std::uint64_t length);
    // Gives the file its length and times and closes it; 0, or the errno of
    // the step that failed (the file is then removed).
    int finish(const EntryInstants& times);
    // Removes the file.
    void discard();

    int error() const { return m_error; }
    std::uint64_t length() const { return m_length; }
    // SHA-256 of what was appended (when made with hash = true), after
    // finish(); "" when the holes passed the limit.
    const std::string& sha256() const { return m_digest; }
    bool hashGivenUp() const { return m_hash && m_gaveUp; }

private:
    bool m_hash;
    std::uint64_t m_holeLimit;
    std::uint64_t m_holeBudget = 0;
    bool m_gaveUp = false;
    int m_folder = -1;
    int m_fd = -1;
    std::string m_name;
    int m_error = 0;
    std::uint64_t m_length = 0;
    Sha256 m_sha;
    std::string m_digest;
};

// Writes one file at path (a new file, inside its folder, never replacing
// anything): produce hands the data to the writer it is given; the file then
// gets its times. A file that could not be written whole, or of which produce
// could give nothing (a Failed outcome), goes again.
FileWriteResult writeNewFile(const std::string& path,
                             const std::function<FileWriteResult(const FileSystemView::ByteWriter&)>& produce,
                             const EntryInstants& times);

} // namespace imagrex
