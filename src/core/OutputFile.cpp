/*
 * Writes recovered files as new entries of a host folder. Each file is created relative to an open
 * folder descriptor and filled through OutputFile::append, then either made final by finish() or
 * removed by discard() or the destructor. A hole (a null pointer) only advances the length that
 * finish() later sets with ftruncate. Appends may also feed a SHA-256 until the holes pass a
 * budget. The two writeNewFile functions wrap that sequence around a producer callback and turn an
 * errno into a sentence.
 */
#include "core/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace imagrex {

void setEntryTimes(int fd, const EntryInstants& times) {
    if (!times.accessed && !times.modified) return;
    struct timespec set[2];
    // UTIME_OMIT in a nanosecond slot makes futimens leave that time unchanged, so only the times
    // that are given are set.
    set[0].tv_nsec = set[1].tv_nsec = UTIME_OMIT;
    if (times.accessed) set[0] = {static_cast<time_t>(times.accessed->seconds), static_cast<long>(times.accessed->nanoseconds)};
    if (times.modified) set[1] = {static_cast<time_t>(times.modified->seconds), static_cast<long>(times.modified->nanoseconds)};
    ::futimens(fd, set);
}

std::string writeNewFile(const std::string& path, const std::function<bool(const FileSystemView::ByteWriter&)>& produce,
                         const std::function<EntryInstants()>& times) {
    std::filesystem::path target(path);
    // A bare name is made in the current folder.
    std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return std::string("the output folder cannot be opened: ") + std::strerror(errno);
    std::string failure;
    OutputFile out;
    if (int createError = out.create(folderFd, target.filename().string()); createError != 0) {
        failure = std::string("the output file cannot be created: ") + std::strerror(createError);
    } else {
        // The producer's writer appends to out, so a false from it follows a failed write.
        bool keep = produce([&out](const std::uint8_t* bytes, std::uint64_t length) { return out.append(bytes, length); });
        int error = out.error();
        // times() is asked for only when the file is kept.
        if (error == 0 && keep) error = out.finish(times());
        if (error != 0) failure = std::string("the output file could not be written: ") + std::strerror(error);
        out.discard(); // nothing when finish() kept the file
    }
    ::close(folderFd);
    return failure;
}

OutputFile::~OutputFile() { discard(); }

int OutputFile::create(int folderFd, const std::string& name) {
    discard();
    // O_EXCL refuses any existing name, a symbolic link included, so nothing is written through a
    // link or over an older file.
    int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // The folder descriptor is borrowed, not owned. finish() and discard() unlink through it, so
    // the caller keeps it open until then.
    m_folder = folderFd;
    m_fd = fd;
    m_name = name;
    m_error = 0;
    m_length = 0;
    // Every field of an earlier file is reset, because create may be called again on the same
    // object.
    m_sha = Sha256();
    m_digest.clear();
    m_gaveUp = false;
    m_holeBudget = m_holeLimit;
    return 0;
}

bool OutputFile::append(const std::uint8_t* bytes, std::uint64_t length) {
    if (m_fd < 0 || m_error != 0) return false;
    if (length == 0) return true;
    // The end of the file must stay within off_t for pwrite and ftruncate.
    if (length > std::uint64_t(INT64_MAX) - m_length) {
        m_error = EFBIG;
        return false;
    }
    if (!bytes) {
        // A hole: the file's length is set by finish().
        if (m_hash && !m_gaveUp) {
            // A hole larger than what is left of the budget stops hashing for good. With the
            // default 1 GiB, a 600 MiB hole is hashed, leaving 424 MiB, and a following 500 MiB
            // hole gives up.
            if (length > m_holeBudget) {
                m_gaveUp = true;
                m_holeBudget = 0;
            } else {
                m_holeBudget -= length;
                // Zeros are hashed 64 KiB at a time from one shared buffer, so the digest matches
                // the file as it reads back.
                static const std::vector<std::uint8_t> zeros(1 << 16, 0);
                for (std::uint64_t left = length; left > 0;) {
                    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
                    m_sha.update(zeros.data(), n);
                    left -= n;
                }
            }
        }
        m_length += length;
        return true;
    }
    if (m_hash && !m_gaveUp) m_sha.update(bytes, static_cast<std::size_t>(length));
    std::uint64_t done = 0;
    while (done < length) {
        // Each pwrite carries at most 1 GiB and writes at an absolute offset, so a short write
        // continues where it stopped and earlier holes stay unwritten.
        ssize_t put = ::pwrite(m_fd, bytes + done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30)),
                               static_cast<off_t>(m_length + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        // A write of zero bytes would loop forever, so it is taken as a full disk.
        if (put == 0) {
            m_error = ENOSPC;
            return false;
        }
        done += static_cast<std::uint64_t>(put);
    }
    // The length advances only after every byte is down.
    m_length += length;
    return true;
}

int OutputFile::finish(const EntryInstants& times) {
    if (m_fd < 0) return m_error ? m_error : EBADF;
    // ftruncate gives the file its full length, which turns trailing holes into real zeros.
    if (m_error == 0 && ::ftruncate(m_fd, static_cast<off_t>(m_length)) != 0) m_error = errno;
    // A time the host cannot keep is no reason to lose the file.
    if (m_error == 0) setEntryTimes(m_fd, times);
    // close can still report a delayed write error, which fails the file too.
    if (::close(m_fd) != 0 && m_error == 0) m_error = errno;
    m_fd = -1;
    if (m_error != 0) {
        ::unlinkat(m_folder, m_name.c_str(), 0);
        m_folder = -1;
        return m_error;
    }
    // A digest is made only for a kept file that was hashed throughout; otherwise sha256() stays
    // empty.
    if (m_hash && !m_gaveUp) m_digest = m_sha.finishHex();
    m_folder = -1; // the file stays
    return 0;
}

void OutputFile::discard() {
    // After finish() has kept the file, m_folder is -1, so a later discard leaves the file alone.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_folder >= 0) {
        ::unlinkat(m_folder, m_name.c_str(), 0);
        m_folder = -1;
    }
}

FileWriteResult writeNewFile(const std::string& path,
                             const std::function<FileWriteResult(const FileSystemView::ByteWriter&)>& produce,
                             const EntryInstants& times) {
    FileWriteResult result;
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        result.reason = std::string("the output folder cannot be opened: ") + std::strerror(errno);
        return result;
    }
    OutputFile out;
    if (int error = out.create(folderFd, target.filename().string()); error != 0) {
        ::close(folderFd);
        result.reason = std::string("the output file cannot be created: ") + std::strerror(error);
        return result;
    }
    // The producer's result stands unless the output failed; then it becomes Failed with the
    // errno's text.
    result = produce([&out](const std::uint8_t* bytes, std::uint64_t length) { return out.append(bytes, length); });
    int error = out.error();
    // A Failed outcome skips finish, so the discard below removes the file.
    if (error == 0 && result.outcome != FileOutcome::Failed) error = out.finish(times);
    if (error != 0) {
        result.outcome = FileOutcome::Failed;
        result.reason = std::string("the output file could not be written: ") + std::strerror(error);
    }
    out.discard(); // nothing when finish() kept the file
    ::close(folderFd);
    return result;
}

} // namespace imagrex
