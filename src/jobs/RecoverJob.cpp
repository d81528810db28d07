/*
 * Saves recovered entries into an output folder and reports the progress in bytes. A SaveTarget
 * says what to save. RecoverJob's measure and run dispatch on its kind to the writer, which feeds
 * ByteProgress through onBytes and onMeasured. ByteProgress turns the byte counts into a bar
 * position and a "done of total, time left" detail line, rewritten at a throttled pace. It passes
 * the writer's own file-count range and position through only when no byte total is known.
 * prepareOutputFolder and freeBytesAt check the output folder before a save.
 */
#include "jobs/RecoverJob.h"

#include "core/NumberText.h"
#include "core/TextFormat.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace imagrex {

namespace {

// Unless forced, the byte detail is rewritten at most once every 250 ms.
constexpr auto kDetailInterval = std::chrono::milliseconds(250);
// The pace is told only after this much of the save: the first pieces say little.
constexpr auto kPaceKnownAfter = std::chrono::seconds(2);

std::int64_t clampedPosition(std::uint64_t value) {
    // The progress target takes signed positions, so totals past INT64_MAX are capped there.
    return std::int64_t(std::min<std::uint64_t>(value, std::uint64_t(INT64_MAX)));
}

// Whether a folder takes a new file: a file without a name is made there and
// dropped (or, where the file system has no such files, a named one made and
// removed at once). 0, or the errno that refused it.
int folderTakesFiles(const std::string& folder) {
    // O_TMPFILE makes a file with no name in the folder; closing it discards the file.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // These errnos mean the kernel or file system lacks O_TMPFILE, so the named fallback is tried.
    // Any other errno, such as EACCES, is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    std::string pattern = (std::filesystem::path(folder) / ".imagrex-probe-XXXXXX").string();
    // mkostemp rewrites the XXXXXX in place, so it needs a writable, nul-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(name.data());
    return 0;
}

} // namespace

SaveTarget SaveTarget::located(FileSystemView& view, const LocatedEntry& at) {
    SaveTarget target;
    // A negative entry yields a default-constructed target.
    if (at.entry < 0) return target;
    target.kind = view.isFolder(at.entry) ? Kind::Folder : Kind::File;
    target.entry = at.entry;
    target.path = at.path;
    return target;
}

SaveTarget SaveTarget::checked(EntryPicks picks) {
    SaveTarget target;
    target.kind = Kind::Checked;
    target.picks = std::move(picks);
    return target;
}

std::string timeLeftText(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::duration elapsed) {
    // No estimate while nothing is done, once all is done, or during the first 2 seconds.
    if (done == 0 || done >= total || elapsed < kPaceKnownAfter) return {};
    // Elapsed time scaled by remaining over done. For example, 100 of 400 MB in 30 s gives 30 ×
    // 300 / 100 = 90 s.
    const double seconds = std::chrono::duration<double>(elapsed).count() * double(total - done) / double(done);
    const std::int64_t left = std::int64_t(seconds + 0.5);
    if (left < 60) return "about " + integerText(std::max<std::int64_t>(left, 1)) + " s left";
    // Rounded to the nearest minute: 90 s gives 2 min, and 3690 s gives 62 min, shown as "1 h 2
    // min".
    const std::int64_t minutes = (left + 30) / 60;
    if (minutes < 60) return "about " + integerText(minutes) + " min left";
    return "about " + integerText(minutes / 60) + " h " + integerText(minutes % 60) + " min left";
}

void ByteProgress::start(std::uint64_t total) {
    m_total = total;
    m_done = 0;
    m_fileDetail.clear();
    m_started = std::chrono::steady_clock::now();
    m_shown = {};
    // With a total of 0 the bar is left to the writer's setRange and setPos.
    if (m_total > 0) {
        m_target.setRange(0, clampedPosition(m_total));
        m_target.setPos(0);
    }
}

void ByteProgress::add(std::uint64_t bytes) {
    m_done += bytes;
    if (m_total == 0) return;
    // m_done may pass the measured total; the bar stops at the end.
    m_target.setPos(clampedPosition(std::min(m_done, m_total)));
    showDetail(false);
}

void ByteProgress::setRange(std::int64_t low, std::int64_t high) {
    // The writer counts files; the bar counts bytes when there are any.
    if (m_total == 0) m_target.setRange(low, high);
}

void ByteProgress::setPos(std::int64_t position) {
    if (m_total == 0) m_target.setPos(position);
}

void ByteProgress::setDetail(const std::string& text) {
    m_fileDetail = text;
    // Without a byte total, or when the detail is cleared, the text goes through unchanged.
    if (m_total == 0 || text.empty()) {
        m_target.setDetail(text);
        return;
    }
    // Forced, so a new file's name shows at once instead of waiting out the interval.
    showDetail(true);
}

void ByteProgress::showDetail(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_shown < kDetailInterval) return;
    m_shown = now;
    std::string text = formatSizeText(clampedPosition(m_done)) + " of " + formatSizeText(clampedPosition(m_total));
    const std::string left = timeLeftText(m_done, m_total, now - m_started);
    if (!left.empty()) text += ", " + left;
    m_target.setDetail(m_fileDetail.empty() ? text : m_fileDetail + "   " + text);
}

RecoverJob::RecoverJob(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs)
    : m_view(view), m_progress(progress), m_writer(view, m_progress, dialogs) {
    // Both callbacks capture this. The writer receives m_progress, so m_progress must be
    // constructed first, which means it must be declared before m_writer.
    m_writer.onBytes = [this](std::uint64_t bytes) { m_progress.add(bytes); };
    // The writer measures a save of several files once, before it starts.
    m_writer.onMeasured = [this](const SaveAmount& amount) { m_progress.start(amount.bytes); };
}

SaveAmount RecoverJob::measure(const SaveTarget& target) {
    switch (target.kind) {
    case SaveTarget::Kind::Volume: return m_writer.measure(m_view.topLevel());
    case SaveTarget::Kind::Folder: return m_writer.measure(m_view.children(target.entry));
    case SaveTarget::Kind::Checked: return m_writer.measure(m_view.topLevel(), &target.picks);
    case SaveTarget::Kind::Entries: return m_writer.measure(target.entries);
    case SaveTarget::Kind::File: break;
    }
    // A single file counts as one file of its own size, with a negative size taken as 0.
    return {1, std::uint64_t(std::max<std::int64_t>(0, m_view.size(target.entry)))};
}

SaveSummary RecoverJob::run(const SaveTarget& target, const std::string& outputFolder) {
    switch (target.kind) {
    case SaveTarget::Kind::Volume: return m_writer.saveEntries(m_view.topLevel(), outputFolder, "");
    case SaveTarget::Kind::Folder: return m_writer.saveFolder(target.entry, outputFolder, target.path);
    case SaveTarget::Kind::Checked: return m_writer.saveChecked(target.picks, outputFolder);
    case SaveTarget::Kind::Entries: return m_writer.saveEntries(target.entries, outputFolder, "");
    case SaveTarget::Kind::File: break;
    }
    // The writer's onMeasured covers saves of several files, so a single-file save starts the byte
    // count here.
    m_progress.start(measure(target).bytes);
    return m_writer.saveFile(target.entry, outputFolder, target.path);
}

std::string prepareOutputFolder(const std::string& folder) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // The create_directories error is looked at only when the folder is still not a directory
    // afterwards.
    if (!std::filesystem::is_directory(folder)) {
        std::error_code statError;
        if (std::filesystem::exists(folder, statError))
            return "cannot make the output folder " + escapedText(folder) + ": a file of that name is in the way";
        // made may carry no error, and then no reason is appended.
        return "cannot make the output folder " + escapedText(folder) + (made ? ": " + made.message() : std::string());
    }
    // A folder can exist and still refuse new files (read-only mount, permissions); the probe
    // finds that out before the save starts.
    if (int refused = folderTakesFiles(folder); refused != 0)
        return "cannot write into the output folder " + escapedText(folder) + ": " + std::strerror(refused);
    return {};
}

std::optional<std::uint64_t> freeBytesAt(const std::string& folder) {
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
    // Blocks available to unprivileged users times the fragment size. The result is nullopt when
    // statvfs fails.
    return std::uint64_t(stats.f_bavail) * std::uint64_t(stats.f_frsize);
}

} // namespace imagrex
