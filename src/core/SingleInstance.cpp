/*
 * Picks a folder for the lock file and takes a non-blocking exclusive flock on it. The lock is
 * held through the descriptor for the object's life and ends when the destructor closes it or the
 * process exits.
 */
#include "core/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace imagrex {

namespace {

constexpr const char* kLockFileName = "TAVRIXImagrex17Instance.lock";

} // namespace

std::string SingleInstance::lockFolder() {
    // The first of the two environment variables that is set and not empty wins.
    for (const char* name : {"IMAGREX_LOCK_DIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    // /tmp is used when no temporary folder can be found.
    return error ? std::string("/tmp") : temp.string();
}

SingleInstance::SingleInstance(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    m_lockPath = folder;
    if (m_lockPath.empty() || m_lockPath.back() != '/') m_lockPath += '/';
    m_lockPath += kLockFileName;
    m_fd = ::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file the check cannot be made; the program then runs
    // rather than refusing to start.
    if (m_fd < 0) return;
    int result;
    do {
        result = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // Only EWOULDBLOCK means another holder. Any other flock failure lets this copy run as if it
    // were alone.
    if (result != 0 && errno == EWOULDBLOCK) m_anotherRunning = true;
}

SingleInstance::~SingleInstance() {
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace imagrex
