#include "browse/BrowseOperations.h"

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/TextConvert.h"
#include "core/UserDialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>

namespace imagrex {

namespace {
constexpr int kMaxDepth = 4096; // folder nesting a damaged tree could make endless
constexpr std::size_t kMaxRecycleRecord = 2047;

std::wstring wide(const std::string& utf8) {
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = c;
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n > 1 && i + n <= utf8.size()) {
            cp = c & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        } else {
            n = 1;
        }
        out += static_cast<wchar_t>(cp);
        i += n;
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
} // namespace

void fillFirstLevel(BrowseTree& tree, TreeItemId root, FileSystemView& view) {
    for (FileSystemView::Entry entry : view.topLevel()) {
        TreeItemId item = tree.insertItem(root, view.name(entry), view.isFolder(entry), entry, view.isDeleted(entry));
        if (view.hasChildren(entry)) tree.insertItem(item, kExpandMarker, false, -1, false);
    }
}

bool loadChildren(BrowseTree& tree, TreeItemId item, FileSystemView& view) {
    const BrowseTree::Item* folder = tree.item(item);
    if (!folder || !view.isFolder(folder->entry) || folder->children.empty()) return false;
    TreeItemId marker = folder->children.front();
    if (tree.item(marker)->text != kExpandMarker || tree.item(marker)->entry != -1) return false;
    tree.removeChild(item, marker);
    for (FileSystemView::Entry child : view.children(folder->entry)) {
        TreeItemId made = tree.insertItem(item, view.name(child), view.isFolder(child), child, view.isDeleted(child));
        if (view.hasChildren(child)) tree.insertItem(made, kExpandMarker, false, -1, false);
    }
    return true;
}

std::optional<std::string> formerNameOfRecycleRecord(const std::vector<std::uint8_t>& record) {
    ByteView view(record.data(), record.size());
    auto version = view.le64(0);
    if (!version) return std::nullopt;
    std::size_t start = 24;
    std::size_t units = (record.size() > start ? record.size() - start : 0) / 2;
    if (*version == 2) {
        // Windows 10: the path's length (with its NUL) comes first.
        auto length = view.le32(24);
        if (!length) return std::nullopt;
        start = 28;
        units = std::min<std::size_t>(*length, (record.size() > start ? record.size() - start : 0) / 2);
    } else if (*version != 1) {
        return std::nullopt;
    }
    std::string path = utf16leToUtf8(record.data() + start, units);
    if (path.empty()) return std::nullopt;
    std::size_t slash = path.find_last_of('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

std::size_t restoreRecycleBinNames(FileSystemView& view) {
    std::size_t renamed = 0;
    auto renameAmong = [&](const std::vector<FileSystemView::Entry>& files) {
        std::map<std::string, std::string> formerNames; // "$I..." -> former name
        for (FileSystemView::Entry file : files) {
            std::string name = view.name(file);
            if (name.rfind("$I", 0) != 0 || view.isFolder(file)) continue;
            auto bytes = view.read(file, kMaxRecycleRecord);
            if (!bytes) continue;
            if (auto former = formerNameOfRecycleRecord(*bytes)) formerNames[name] = *former;
        }
        for (const auto& [key, former] : formerNames) {
            std::string partner = "$R" + key.substr(2);
            for (FileSystemView::Entry file : files)
                if (view.name(file) == partner) {
                    view.rename(file, former);
                    ++renamed;
                }
        }
    };
    for (FileSystemView::Entry top : view.topLevel()) {
        std::string name = view.name(top);
        if (!view.isFolder(top) || (name != "$RECYCLE.BIN" && name != "$RECYCLEBIN")) continue;
        if (view.kind() == "NTFS") {
            for (FileSystemView::Entry user : view.children(top))
                if (view.isFolder(user)) renameAmong(view.children(user));
        } else {
            renameAmong(view.children(top));
        }
    }
    return renamed;
}

std::string safeFileName(const std::string& name) {
    std::string safe;
    for (char c : name) safe += (c == '/' || c == '\0') ? '_' : c;
    if (safe.empty()) safe = "_";
    if (safe == "." || safe == "..") safe = "_" + safe;
    if (safe.size() > 255) {
        std::size_t dot = safe.find_last_of('.');
        std::string extension = dot != std::string::npos && safe.size() - dot <= 16 ? safe.substr(dot) : std::string();
        std::size_t keep = 255 - extension.size();
        while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep; // whole characters only
        safe = safe.substr(0, keep) + extension;
    }
    return safe;
}

RecoveryWriter::RecoveryWriter(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs)
    : m_view(view), m_progress(progress), m_dialogs(dialogs) {}

std::uint64_t RecoveryWriter::countFiles(const std::vector<FileSystemView::Entry>& entries) {
    std::uint64_t count = 0;
    std::vector<std::pair<std::vector<FileSystemView::Entry>, int>> pending = {{entries, 0}};
    while (!pending.empty()) {
        auto [list, depth] = std::move(pending.back());
        pending.pop_back();
        for (FileSystemView::Entry entry : list) {
            if (m_view.isFolder(entry)) {
                if (m_view.isWalked(entry) && depth < kMaxDepth) pending.push_back({m_view.children(entry), depth + 1});
            } else if (m_view.isWrittenFile(entry)) {
                ++count;
            }
        }
    }
    return count;
}

std::uint64_t RecoveryWriter::countFiles(FileSystemView::Entry folder) { return countFiles(m_view.children(folder)); }

std::string RecoveryWriter::uniquePath(const std::string& folder, const std::string& name) {
    std::string safe = safeFileName(name);
    std::string candidate = folder + "/" + safe;
    for (unsigned n = 1; m_usedNames.count(candidate) != 0 || exists(candidate); ++n) {
        std::size_t dot = safe.find_last_of('.');
        std::string stem = dot == std::string::npos || dot == 0 ? safe : safe.substr(0, dot);
        std::string extension = dot == std::string::npos || dot == 0 ? std::string() : safe.substr(dot);
        candidate = folder + "/" + safeFileName(stem + " (" + unsignedText(n) + ")" + extension);
    }
    m_usedNames.insert(candidate);
    return candidate;
}

void RecoveryWriter::writeOne(FileSystemView::Entry entry, const std::string& folder, const std::string& path,
                              SaveSummary& summary) {
    ++m_counter;
    ++summary.files;
    FileReport report;
    report.path = path;
    report.size = m_view.size(entry);
    report.deleted = m_view.isDeleted(entry);
    if (!m_view.isWritten(entry)) {
        report.outcome = FileOutcome::Skipped;
        report.reason = "not written: a file-system metadata file";
        ++summary.skipped;
        summary.reports.push_back(report);
        return;
    }
    std::string target = uniquePath(folder, m_view.name(entry));
    m_progress.setStatus("saving File  " + folder + "/" + m_view.name(entry));
    m_progress.setStatus("File size: " + integerText(static_cast<std::int32_t>(report.size / 1024)) + " kb");
    FileWriteResult written = m_view.save(entry, target);
    report.outcome = written.outcome;
    report.reason = written.reason;
    if (m_hashes && written.outcome != FileOutcome::Failed) report.sha256 = sha256OfFile(target);
    switch (written.outcome) {
    case FileOutcome::Ok: ++summary.ok; break;
    case FileOutcome::Damaged: ++summary.damaged; break;
    case FileOutcome::Failed: ++summary.failed; break;
    case FileOutcome::Skipped: ++summary.skipped; break;
    }
    summary.reports.push_back(std::move(report));
}

void RecoveryWriter::walk(const std::vector<FileSystemView::Entry>& entries, const std::string& folder,
                          const std::string& path, SaveSummary& summary, int depth) {
    for (FileSystemView::Entry entry : entries) {
        if (m_stop.load(std::memory_order_relaxed)) {
            summary.stopped = true;
            return;
        }
        m_progress.setPos(static_cast<std::int64_t>(m_counter));
        std::string name = m_view.name(entry);
        if (m_view.isFolder(entry)) {
            if (!m_view.isWalked(entry) || depth >= kMaxDepth) continue;
            std::string sub = folder;
            if (!name.empty()) {
                sub = folder + "/" + safeFileName(name);
                if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
                    // The folder cannot be made: its files are reported as failed.
                }
            }
            walk(m_view.children(entry), sub, path + "/" + name, summary, depth + 1);
        } else if (m_view.isWrittenFile(entry)) {
            writeOne(entry, folder, path + "/" + name, summary);
        }
    }
}

SaveSummary RecoveryWriter::saveEntries(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                                        const std::string& pathPrefix) {
    SaveSummary summary;
    m_stop.store(false);
    m_counter = 0;
    m_usedNames.clear();
    std::uint64_t count = countFiles(entries);
    m_progress.setRange(0, static_cast<std::int64_t>(count));
    if (m_dialogs &&
        !m_dialogs->askYesNo("number of files found inside this folder = " + unsignedText(count) +
                             " .do u want to continue dumping these files..?")) {
        summary.declined = true;
        return summary;
    }
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    walk(entries, folder, pathPrefix, summary, 0);
    m_progress.setPos(static_cast<std::int64_t>(count));
    if (summary.allWritten()) {
        m_progress.setStatus("work done");
    } else {
        m_progress.setStatus("work done: " + unsignedText(summary.ok) + " written, " + unsignedText(summary.damaged) +
                             " damaged, " + unsignedText(summary.failed) + " failed, " + unsignedText(summary.skipped) +
                             " skipped" + (summary.stopped ? ", stopped" : ""));
    }
    return summary;
}

SaveSummary RecoveryWriter::saveFolder(FileSystemView::Entry folder, const std::string& outputFolder,
                                       const std::string& pathPrefix) {
    return saveEntries(m_view.children(folder), outputFolder, pathPrefix);
}

SaveSummary RecoveryWriter::saveFile(FileSystemView::Entry file, const std::string& outputFolder, const std::string& path) {
    SaveSummary summary;
    m_usedNames.clear();
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    writeOne(file, folder, path, summary);
    return summary;
}

SearchOutcome searchFiles(FileSystemView& view, const std::string& pattern, ProgressSink& progress) {
    SearchOutcome outcome;
    if (pattern.empty()) {
        progress.setStatus("Searching Finished");
        return outcome;
    }
    std::wregex compiled;
    try {
        compiled = std::wregex(wide(pattern), std::regex_constants::ECMAScript | std::regex_constants::icase);
    } catch (const std::regex_error&) {
        outcome.patternAccepted = false;
        progress.setStatus(kPatternRefused);
        return outcome;
    }
    auto matches = [&](const std::string& name) {
        try {
            return std::regex_search(wide(name), compiled);
        } catch (const std::regex_error&) {
            return false;
        }
    };
    auto hit = [&](FileSystemView::Entry entry, std::string path) {
        outcome.hits.push_back({entry, std::move(path)});
        progress.setStatus("searched file " + unsignedText(outcome.hits.size()));
    };
    std::atomic<bool>& stop = view.stopFlag();
    // First level: files and childless folders by their own names; folders with children are walked.
    for (FileSystemView::Entry top : view.topLevel()) {
        std::string name = view.name(top);
        if (view.isFolder(top) && view.hasChildren(top)) {
            // Depth first in the reader's order: a folder is walked where it stands among its siblings.
            std::function<void(FileSystemView::Entry, const std::string&, int)> walk =
                [&](FileSystemView::Entry folder, const std::string& path, int depth) {
                    for (FileSystemView::Entry child : view.children(folder)) {
                        if (stop.load(std::memory_order_relaxed)) return;
                        std::string childName = view.name(child);
                        if (view.isFolder(child)) {
                            if (view.isWalked(child) && depth < kMaxDepth) walk(child, path + "/" + childName, depth + 1);
                        } else if (view.isWrittenFile(child) && matches(childName)) {
                            hit(child, path + "/" + childName);
                        }
                    }
                };
            walk(top, "/" + name, 0);
            stop.store(false, std::memory_order_relaxed);
        } else if (matches(name)) {
            hit(top, "/" + name);
        }
    }
    progress.setStatus("Searching Finished");
    return outcome;
}

} // namespace imagrex
