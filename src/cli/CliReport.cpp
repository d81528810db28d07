/*
 * Writes a report so that it appears under its name whole or not at all. check() settles, before
 * any work, whether the name may be used and which permissions the file gets. begin() opens a
 * uniquely named temporary file in the report's folder. commit() writes the text into that file,
 * renames it onto the report's name and syncs the folder. Every failure path calls discard(),
 * which closes and removes the temporary file, and the destructor does the same for a report that
 * was never committed.
 */
#include "cli/CliReport.h"

#include "cli/CliOutput.h"
#include "jobs/SaveReport.h"
#include "core/NumberText.h"
#include "image/readWriteInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace imagrex::cli {

namespace {

// The sentence names the report, not the temporary file, because the temporary file's name means
// nothing to the user.
std::string cannotWriteText(const std::string& path, int error) {
    return "cannot write the report " + escapedText(path) + ": " + std::strerror(error);
}

// Gives the finished temporary file the report's name without replacing a
// file of that name. Where the file system cannot rename that way, a hard
// link does the same: it fails when the name is taken.
int renameWithoutReplacing(const std::string& from, const std::string& to) {
    // With RENAME_NOREPLACE the rename itself fails with EEXIST when the name is taken, so there
    // is no gap between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL (the file system does not take the flag) and ENOSYS (the kernel lacks renameat2) fall
    // through to the hard link; any other error, EEXIST included, is returned unchanged.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link fails with EEXIST on a taken name; once it succeeds, the temporary name is dropped and
    // the report keeps only its own.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The folder's entry of the renamed report reaches the disk too.
void flushFolder(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A report named without a folder, such as report.tsv, has an empty parent, so the current
    // folder is synced.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

ReportFile::~ReportFile() { discard(); }

void ReportFile::discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

bool ReportFile::check(const std::string& path, bool replace, const readWriteInterface& image, std::string& error) {
    // An earlier begin() may have left a temporary file; dropping it first lets check() be called
    // again.
    discard();
    m_path = path;
    m_replace = false;
    if (image.isImageFile(path)) {
        error = "the report " + escapedText(path) + " would be written over the disk image or one of its files; choose another name";
        return false;
    }
    struct stat link {};
    // lstat also finds a link that leads nowhere; stat then fails, and the name is refused as not
    // a regular file.
    if (::lstat(path.c_str(), &link) == 0) {
        struct stat target {};
        if (!replace) {
            error = "the report " + escapedText(path) + " exists; give --force to replace it";
            return false;
        }
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
            error = "the report " + escapedText(path) + " exists and is not a regular file; choose another name";
            return false;
        }
        m_replace = true;
        // The replacement keeps the permission bits of the file it replaces, taken from the file
        // the name leads to.
        m_mode = target.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once; with a
        // mask of 022 the report gets 0666 & ~022 = 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        m_mode = 0666 & ~mask;
    }
    return true;
}

bool ReportFile::begin(std::string& error) {
    // The temporary file lies beside the report, so the final rename stays in one file system.
    std::filesystem::path name(m_path);
    // For out/r.tsv the pattern is out/.r.tsv.partial-XXXXXX; mkostemp replaces the X's in place,
    // hence the writable, null-ended copy.
    std::string pattern = (name.parent_path() / ("." + name.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    m_fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (m_fd < 0) {
        error = cannotWriteText(m_path, errno);
        return false;
    }
    m_temporary = buffer.data();
    ::fchmod(m_fd, m_mode);
    return true;
}

bool ReportFile::commit(std::string_view text, std::string& error) {
    assert(m_fd >= 0 && "commit follows a successful begin");
    int fd = m_fd;
    // The descriptor is handed to writeFlushAndClose; clearing m_fd first keeps discard() from
    // closing it a second time.
    m_fd = -1;
    if (int failure = writeFlushAndClose(fd, text); failure != 0) {
        error = cannotWriteText(m_path, failure);
        discard();
        return false;
    }
    int failure = 0;
    if (m_replace) failure = ::rename(m_temporary.c_str(), m_path.c_str()) == 0 ? 0 : errno;
    else failure = renameWithoutReplacing(m_temporary, m_path);
    // Only renameWithoutReplacing is expected to give EEXIST, when a file took the name after
    // check(); that file is left untouched.
    if (failure == EEXIST) {
        error = "the report " + escapedText(m_path) + " appeared while the files were recovered; it was left as it is "
                "and no report was written";
        discard();
        return false;
    }
    if (failure != 0) {
        error = cannotWriteText(m_path, failure);
        discard();
        return false;
    }
    // After the rename the temporary name no longer exists; clearing it leaves discard() nothing
    // to remove.
    m_temporary.clear();
    flushFolder(m_path);
    return true;
}

} // namespace imagrex::cli
