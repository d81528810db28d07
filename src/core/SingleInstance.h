#pragma once

#include <string>

namespace imagrex {

// Makes sure only one copy of the desktop program runs: the first copy holds
// an exclusive lock on a file in the lock folder until it ends; a second copy
// finds the lock taken. The lock goes with the process, so a crashed copy
// never leaves a stale lock behind.
class SingleInstance {
public:
    // The folder of the lock file: $IMAGREX_LOCK_DIR when set (tests run
    // side by side with their own folders), else $XDG_RUNTIME_DIR, else the
    // temporary folder.
    static std::string lockFolder();

    explicit SingleInstance(const std::string& folder = lockFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another copy holds the lock.
    bool anotherRunning() const { return m_anotherRunning; }
    const std::string& lockPath() const { return m_lockPath; }

private:
    std::string m_lockPath;
    int m_fd = -1;
    bool m_anotherRunning = false;
};

} // namespace imagrex
