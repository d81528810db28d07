#include "browse/BrowseOperations.h"

#include "browse/NamePattern.h"
#include "fs/FileSystems.h"
#include "core/OutputFile.h"

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/TextConvert.h"
#include "core/UserDialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

namespace imagrex {

namespace {
constexpr std::size_t kMaxRecycleRecord = 2047;
constexpr std::size_t kMaxNameBytes = 255;
constexpr unsigned kMaxNameTries = 10000; // numbered names tried for one name before giving up

// The first bytes of text, at most max, cut before a character that would not fit whole.
std::string cutToBytes(const std::string& text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t keep = max;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep);
}

// A name's stem and extension (".txt"); names starting with their only dot,
// and extensions longer than 16 bytes, count as all stem.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

} // namespace

void walkEntries(FileSystemView& view, const std::vector<FileSystemView::Entry>& first, const std::string& prefix,
                 const std::function<WalkChoice(const WalkStep&)>& visit,
                 const std::function<void(const WalkStep&)>& leave) {
    struct Level {
        std::vector<FileSystemView::Entry> entries;
        std::size_t next = 0;
        WalkStep folder; // the folder these are the children of
    };
    std::vector<Level> levels;
    levels.push_back({first, 0, WalkStep{-1, prefix, -1}});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            WalkStep done = std::move(level.folder);
            levels.pop_back();
            if (!levels.empty() && leave) leave(done);
            continue;
        }
        FileSystemView::Entry entry = level.entries[level.next++];
        WalkStep step{entry, level.folder.path + "/" + view.name(entry), level.folder.depth + 1};
        WalkChoice choice = visit(step);
        if (choice == WalkChoice::Stop) return;
        if (choice != WalkChoice::Enter) continue;
        if (view.isFolder(entry) && view.isWalked(entry) && step.depth < kMaxWalkDepth) {
            std::vector<FileSystemView::Entry> children = view.children(entry);
            levels.push_back({std::move(children), 0, std::move(step)});
        } else if (leave) {
            leave(step); // nothing to go into: done at once
        }
    }
}

void fillFirstLevel(BrowseTree& tree, TreeItemId root, FileSystemView& view) {
    for (FileSystemView::Entry entry : view.topLevel()) {
        TreeItemId item = tree.insertItem(root, view.name(entry), view.isFolder(entry), entry, view.isDeleted(entry));
        if (view.hasChildren(entry)) tree.insertItem(item, kExpandMarker, false, -1, false);
    }
}

void addExpandMarkers(BrowseTree& tree, TreeItemId root, FileSystemView& view) {
    for (TreeItemId id : tree.children(root)) {
        std::optional<BrowseTree::Item> item = tree.item(id);
        if (item && item->entry >= 0 && view.hasChildren(item->entry) && tree.children(id).empty())
            tree.insertItem(id, kExpandMarker, false, -1, false);
    }
}

bool loadChildren(BrowseTree& tree, TreeItemId item, FileSystemView& view) {
    std::optional<BrowseTree::Item> folder = tree.item(item);
    const std::vector<TreeItemId> present = tree.children(item);
    if (!folder || !view.isFolder(folder->entry) || present.empty()) return false;
    TreeItemId marker = present.front();
    if (tree.item(marker)->text != kExpandMarker || tree.item(marker)->entry != -1) return false;
    // A folder checked before it was opened (its marker checked with it) hands the check on.
    const bool checked = tree.isChecked(item);
    tree.removeChild(item, marker);
    for (FileSystemView::Entry child : view.children(folder->entry)) {
        TreeItemId made = tree.insertItem(item, view.name(child), view.isFolder(child), child, view.isDeleted(child));
        if (view.hasChildren(child)) tree.insertItem(made, kExpandMarker, false, -1, false);
        if (checked) tree.setCheck(made, true);
    }
    return true;
}

EntryPicks checkedEntries(const BrowseTree& tree, TreeItemId root) {
    EntryPicks picks;
    std::vector<TreeItemId> pending = tree.children(root);
    while (!pending.empty()) {
        TreeItemId id = pending.back();
        pending.pop_back();
        std::optional<BrowseTree::Item> item = tree.item(id);
        if (!item || item->entry < 0 || item->check == CheckState::Unchecked) continue;
        if (item->check == CheckState::Checked) {
            picks[item->entry] = Pick::Whole;
            continue;
        }
        picks[item->entry] = Pick::Part;
        std::vector<TreeItemId> below = tree.children(id);
        pending.insert(pending.end(), below.begin(), below.end());
    }
    return picks;
}

void pickEntry(EntryPicks& picks, FileSystemView::Entry entry, const std::vector<FileSystemView::Entry>& folders) {
    for (FileSystemView::Entry folder : folders) picks.try_emplace(folder, Pick::Part);
    picks[entry] = Pick::Whole;
}

namespace {

// Follows a walk's folders to tell whether a step lies inside an entry taken
// whole; without picks everything is.
class PickedWalk {
public:
    explicit PickedWalk(const EntryPicks* picks) : m_picks(picks) {}
    // Whether the step's entry is written (a file) or gone into (a folder).
    bool taken(const WalkStep& step) const {
        if (!m_picks || (!m_whole.empty() && m_whole.back())) return true;
        return m_picks->count(step.entry) != 0;
    }
    // The step's folder is gone into.
    void enter(const WalkStep& step) {
        bool whole = !m_picks || (!m_whole.empty() && m_whole.back());
        if (!whole) {
            auto found = m_picks->find(step.entry);
            whole = found != m_picks->end() && found->second == Pick::Whole;
        }
        m_whole.push_back(whole);
    }
    void leave() {
        if (!m_whole.empty()) m_whole.pop_back();
    }

private:
    const EntryPicks* m_picks;
    std::vector<bool> m_whole;
};

} // namespace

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
    // Only Windows keeps a recycle bin; on an ext volume such a folder is an
    // ordinary one. A view of no file system (carved files) takes the widest layout.
    const std::optional<FileSystemKind> kind = view.kind();
    const RecycleLayout layout = kind ? rowOf(*kind).recycle : RecycleLayout::FolderAndPerUserFolders;
    if (layout == RecycleLayout::None) return renamed;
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
            // The "$R" file, and its named streams ("$R...:stream") with it.
            for (FileSystemView::Entry file : files) {
                std::string name = view.name(file);
                if (name == partner) {
                    view.rename(file, former);
                    ++renamed;
                } else if (name.size() > partner.size() && name.compare(0, partner.size() + 1, partner + ":") == 0) {
                    view.rename(file, former + name.substr(partner.size()));
                }
            }
        }
    };
    for (FileSystemView::Entry top : view.topLevel()) {
        std::string name = view.name(top);
        if (!view.isFolder(top) || (name != "$RECYCLE.BIN" && name != "$RECYCLEBIN")) continue;
        // Per-user folders (one per SID, as Windows Vista and later keep them
        // on every file system), and on FAT and exFAT also the recycle
        // folder's own files, as older systems left them.
        if (layout == RecycleLayout::FolderAndPerUserFolders) renameAmong(view.children(top));
        for (FileSystemView::Entry user : view.children(top))
            if (view.isFolder(user)) renameAmong(view.children(user));
    }
    return renamed;
}

std::string safeFileName(const std::string& name) {
    std::string safe;
    for (char c : name) safe += (c == '/' || c == '\0') ? '_' : c;
    if (safe.empty()) safe = "_";
    if (safe == "." || safe == "..") safe = "_" + safe;
    if (safe.size() > kMaxNameBytes) {
        auto [stem, extension] = splitExtension(safe);
        safe = cutToBytes(stem, kMaxNameBytes - extension.size()) + extension;
    }
    return safe;
}

std::string numberedFileName(const std::string& safeName, unsigned n) {
    auto [stem, extension] = splitExtension(safeName);
    std::string suffix = " (" + unsignedText(n) + ")" + extension;
    return cutToBytes(stem, kMaxNameBytes - suffix.size()) + suffix;
}

std::string saveOutcomeText(const SaveSummary& summary) {
    if (summary.allWritten() && summary.skipped == 0 && !summary.outputFull) return "work done";
    // Why files were passed by, each reason once, in the order first met.
    std::vector<std::string> reasons;
    for (const FileReport& report : summary.reports)
        if (report.outcome == FileOutcome::Skipped &&
            std::find(reasons.begin(), reasons.end(), report.reason) == reasons.end())
            reasons.push_back(report.reason);
    std::string why;
    for (const std::string& reason : reasons) why += (why.empty() ? " (" : "; ") + reason;
    if (!why.empty()) why += ")";
    return "work done: " + unsignedText(summary.ok) + " written, " + unsignedText(summary.damaged) + " damaged, " +
           unsignedText(summary.failed) + " failed, " + unsignedText(summary.skipped) + " skipped" + why +
           (summary.stopped ? ", stopped" : "") + (summary.outputFull ? ", the output disk is full" : "");
}

RecoveryWriter::RecoveryWriter(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs)
    : m_view(view), m_progress(progress), m_dialogs(dialogs) {}

SaveAmount RecoveryWriter::measure(const std::vector<FileSystemView::Entry>& entries, const EntryPicks* picks) {
    SaveAmount amount;
    PickedWalk picked(picks);
    walkEntries(
        m_view, entries, "",
        [&](const WalkStep& step) {
            if (!picked.taken(step)) return WalkChoice::Skip;
            if (m_view.isFolder(step.entry)) {
                picked.enter(step);
                return WalkChoice::Enter;
            }
            // Files the save passes by on purpose (NTFS $BadClus, ext devices
            // and FIFOs) are not among those it writes; its ending names them.
            if (m_view.isWrittenFile(step.entry) && m_view.isWritten(step.entry)) {
                ++amount.files;
                amount.bytes += std::uint64_t(std::max<std::int64_t>(0, m_view.size(step.entry)));
            }
            return WalkChoice::Skip;
        },
        [&](const WalkStep&) { picked.leave(); });
    return amount;
}

std::uint64_t RecoveryWriter::countFiles(const std::vector<FileSystemView::Entry>& entries, const EntryPicks* picks) {
    return measure(entries, picks).files;
}

std::uint64_t RecoveryWriter::countFiles(FileSystemView::Entry folder) { return countFiles(m_view.children(folder)); }

void RecoveryWriter::noteWriteError(int error) {
    if (error == ENOSPC || error == EDQUOT) m_outputFull = true;
}

RecoveryWriter::Folder RecoveryWriter::openSubfolder(const Folder& parent, const std::string& name, bool& created) {
    created = false;
    Folder sub;
    if (parent.fd < 0) {
        sub.failure = parent.failure;
        return sub;
    }
    const std::string safe = safeFileName(name);
    unsigned& next = m_nextNumber[parent.relative + "/" + safe];
    // A real folder of that name is used as it is (a second folder of the same
    // name in one save shares it); anything else in the way, a symbolic link
    // above all, is a clash that gets the next free name.
    for (unsigned tries = 0; tries < kMaxNameTries; ++tries) {
        std::string candidate = next == 0 ? safe : numberedFileName(safe, next);
        bool made = ::mkdirat(parent.fd, candidate.c_str(), 0755) == 0;
        int makeError = made ? 0 : errno;
        if (!made && makeError != EEXIST) {
            noteWriteError(makeError);
            sub.failure = "the folder could not be made: " + std::string(std::strerror(makeError));
            return sub;
        }
        int fd = ::openat(parent.fd, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            created = made;
            sub.fd = fd;
            sub.relative = parent.relative.empty() ? candidate : parent.relative + "/" + candidate;
            return sub;
        }
        if (made || (errno != ELOOP && errno != ENOTDIR)) {
            sub.failure = "the folder could not be opened: " + std::string(std::strerror(errno));
            return sub;
        }
        ++next;
    }
    sub.failure = "no free name for the folder";
    return sub;
}

void RecoveryWriter::writeOne(FileSystemView::Entry entry, const Folder& folder, const std::string& path,
                              SaveSummary& summary) {
    ++summary.files;
    FileReport report;
    report.path = path;
    report.size = m_view.size(entry);
    report.deleted = m_view.isDeleted(entry);
    auto count = [&](FileOutcome outcome, std::string reason) {
        report.outcome = outcome;
        report.reason = std::move(reason);
        switch (outcome) {
        case FileOutcome::Ok: ++summary.ok; break;
        case FileOutcome::Damaged: ++summary.damaged; break;
        case FileOutcome::Failed: ++summary.failed; break;
        case FileOutcome::Skipped: ++summary.skipped; break;
        }
        summary.reports.push_back(std::move(report));
    };
    if (!m_view.isWritten(entry)) return count(FileOutcome::Skipped, m_view.notWrittenReason(entry));
    // The progress counts the files countFiles counts: those the save tries to write.
    ++m_counter;
    if (m_outputFull) return count(FileOutcome::Failed, "not written: the output disk is full");
    if (folder.fd < 0) return count(FileOutcome::Failed, folder.failure);

    const std::string name = m_view.fileName(entry);
    // The folder text as the user knows it: the output folder, then the subfolders.
    m_progress.setStatus("saving File  " + m_outputFolder + (folder.relative.empty() ? std::string() : "/" + folder.relative) +
                         "/" + name);
    m_progress.setDetail("File size: " + integerText(report.size / 1024) + " kb");
    struct ClearDetail {
        ProgressSink& progress;
        ~ClearDetail() { progress.setDetail(""); }
    } clearDetail{m_progress};

    // A free name: nothing that exists, a symbolic link included, is replaced or followed.
    OutputFile out(m_hashes, m_hashHoleLimit);
    const std::string safe = safeFileName(name);
    unsigned& next = m_nextNumber[folder.relative + "/" + safe];
    std::string chosen;
    int createError = EEXIST;
    for (unsigned tries = 0; tries < kMaxNameTries && createError == EEXIST; ++tries) {
        chosen = next == 0 ? safe : numberedFileName(safe, next);
        createError = out.create(folder.fd, chosen);
        if (createError == EEXIST) ++next;
    }
    if (createError != 0) {
        noteWriteError(createError);
        return count(FileOutcome::Failed, createError == EEXIST ? "no free name for the file"
                                                                : "the output file cannot be created: " +
                                                                      std::string(std::strerror(createError)));
    }
    ++next;

    // A stop (or pause) reaches a large file between its pieces, not only
    // between files: the writer takes no more of it, and what was written
    // stays, reported as stopped, as a reader's own stop leaves it.
    bool stoppedInFile = false;
    FileWriteResult written = m_view.writeData(entry, [&](const std::uint8_t* bytes, std::uint64_t length) {
        if (!m_checkpoint.proceed()) {
            stoppedInFile = true;
            return false;
        }
        if (onBytes) onBytes(length);
        return out.append(bytes, length);
    });
    if (stoppedInFile && out.error() == 0) written = {FileOutcome::Damaged, kStoppedBeforeTheEnd, out.length()};
    // A stop that the reader saw first ends the file the same way; either
    // way the save is stopped, also when this was its last file.
    if (stoppedInFile || m_checkpoint.stopRequested() || m_view.checkpoint().stopRequested()) summary.stopped = true;
    int error = out.error();
    if (error == 0 && written.outcome != FileOutcome::Failed) error = out.finish(m_view.instants(entry));
    if (error != 0) {
        out.discard();
        noteWriteError(error);
        return count(FileOutcome::Failed, "the output file could not be written: " + std::string(std::strerror(error)));
    }
    if (written.outcome == FileOutcome::Failed) {
        out.discard();
        return count(FileOutcome::Failed, written.reason);
    }
    report.savedAs = folder.relative.empty() ? chosen : folder.relative + "/" + chosen;
    report.sha256 = out.sha256();
    if (out.hashGivenUp() && written.outcome == FileOutcome::Ok)
        written.reason = "not hashed: more of it is sparse zeros than the hash limit";
    count(written.outcome, written.reason);
}

void RecoveryWriter::walk(const std::vector<FileSystemView::Entry>& entries, const Folder& root,
                          const std::string& path, SaveSummary& summary, const EntryPicks* picks) {
    // The output folder of each folder being walked; a folder with no name
    // puts its children into its parent's.
    struct Open {
        Folder folder;
        bool created = false;
        bool own = false; // this walk opened it (and closes it)
    };
    std::vector<Open> open;
    PickedWalk picked(picks);
    auto current = [&]() -> const Folder& { return open.empty() ? root : open.back().folder; };
    walkEntries(
        m_view, entries, path,
        [&](const WalkStep& step) {
            if (!m_checkpoint.proceed()) {
                summary.stopped = true;
                return WalkChoice::Stop;
            }
            m_progress.setPos(static_cast<std::int64_t>(m_counter));
            if (!picked.taken(step)) return WalkChoice::Skip;
            if (!m_view.isFolder(step.entry)) {
                if (m_view.isWrittenFile(step.entry)) writeOne(step.entry, current(), step.path, summary);
                return WalkChoice::Skip;
            }
            if (!m_view.isWalked(step.entry) || step.depth >= kMaxWalkDepth) return WalkChoice::Skip;
            std::string name = m_view.name(step.entry);
            Open sub;
            if (name.empty()) {
                sub.folder = current();
            } else if (!m_outputFull) {
                sub.folder = openSubfolder(current(), name, sub.created);
                sub.own = sub.folder.fd >= 0;
            }
            open.push_back(std::move(sub));
            picked.enter(step);
            return WalkChoice::Enter;
        },
        [&](const WalkStep& step) {
            picked.leave();
            Open& done = open.back();
            // A folder made by this save gets its own times once its contents are written.
            if (done.created) setEntryTimes(done.folder.fd, m_view.instants(step.entry));
            if (done.own) ::close(done.folder.fd);
            open.pop_back();
        });
    // A stopped walk leaves folders open.
    for (Open& left : open)
        if (left.own) ::close(left.folder.fd);
}

SaveSummary RecoveryWriter::begin(const std::string& outputFolder, Folder& root) {
    m_stop.store(false);
    m_counter = 0;
    m_outputFull = false;
    m_nextNumber.clear();
    m_outputFolder = outputFolder;
    while (m_outputFolder.size() > 1 && m_outputFolder.back() == '/') m_outputFolder.pop_back();
    root.fd = ::open(outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root.fd < 0) root.failure = "the output folder cannot be opened: " + std::string(std::strerror(errno));
    return SaveSummary{};
}

void RecoveryWriter::finish(SaveSummary& summary, std::uint64_t count) {
    summary.outputFull = m_outputFull;
    m_progress.setPos(static_cast<std::int64_t>(count));
    m_progress.setStatus(saveOutcomeText(summary));
}

SaveSummary RecoveryWriter::save(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                                 const std::string& pathPrefix, const EntryPicks* picks, const std::string& question) {
    Folder root;
    const SaveAmount amount = measure(entries, picks);
    const std::uint64_t count = amount.files;
    if (onMeasured) onMeasured(amount);
    m_progress.setRange(0, static_cast<std::int64_t>(count));
    if (m_dialogs && !m_dialogs->askYesNo(question + unsignedText(count) + " .do u want to continue dumping these files..?")) {
        SaveSummary summary;
        summary.declined = true;
        return summary;
    }
    SaveSummary summary = begin(outputFolder, root);
    walk(entries, root, pathPrefix, summary, picks);
    if (root.fd >= 0) ::close(root.fd);
    finish(summary, count);
    return summary;
}

SaveSummary RecoveryWriter::saveEntries(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                                        const std::string& pathPrefix) {
    return save(entries, outputFolder, pathPrefix, nullptr, kFolderCountQuestion);
}

SaveSummary RecoveryWriter::saveFolder(FileSystemView::Entry folder, const std::string& outputFolder,
                                       const std::string& pathPrefix) {
    return saveEntries(m_view.children(folder), outputFolder, pathPrefix);
}

SaveSummary RecoveryWriter::saveChecked(const EntryPicks& picks, const std::string& outputFolder) {
    return save(m_view.topLevel(), outputFolder, "", &picks, kCheckedCountQuestion);
}

SaveSummary RecoveryWriter::saveFile(FileSystemView::Entry file, const std::string& outputFolder, const std::string& path) {
    Folder root;
    SaveSummary summary = begin(outputFolder, root);
    writeOne(file, root, path, summary);
    if (root.fd >= 0) ::close(root.fd);
    summary.outputFull = m_outputFull;
    return summary;
}

std::optional<LocatedEntry> locatePath(FileSystemView& view, const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::vector<NamePattern> names;
    for (const std::string& part : parts) names.push_back(NamePattern::wholeName(part, view.namesIgnoreCase()));

    // Depth first over the entries that match each part, live ones first; the
    // budget keeps a damaged tree full of equal names from taking forever.
    std::size_t budget = 1000000;
    std::function<std::optional<LocatedEntry>(FileSystemView::Entry, std::size_t, const std::string&)> find =
        [&](FileSystemView::Entry at, std::size_t depth, const std::string& prefix) -> std::optional<LocatedEntry> {
        if (depth == parts.size()) return LocatedEntry{at, prefix};
        if (at >= 0 && !view.isFolder(at)) return std::nullopt;
        std::vector<FileSystemView::Entry> live, deleted;
        for (FileSystemView::Entry child : at < 0 ? view.topLevel() : view.children(at)) {
            if (budget == 0) return std::nullopt;
            --budget;
            if (names[depth].matches(view.name(child))) (view.isDeleted(child) ? deleted : live).push_back(child);
        }
        live.insert(live.end(), deleted.begin(), deleted.end());
        for (FileSystemView::Entry child : live)
            if (auto found = find(child, depth + 1, prefix + "/" + view.name(child))) return found;
        return std::nullopt;
    };
    return find(-1, 0, "");
}

std::optional<LocatedEntry> locateId(FileSystemView& view, const std::string& id) {
    std::optional<LocatedEntry> found;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        if (view.id(step.entry) != id) return WalkChoice::Enter;
        found = LocatedEntry{step.entry, step.path};
        return WalkChoice::Stop;
    });
    return found;
}

SearchOutcome searchFiles(FileSystemView& view, const std::string& pattern, ProgressSink& progress,
                          const std::function<void(const SearchHit&)>& onHit) {
    SearchOutcome outcome;
    if (pattern.empty()) {
        progress.setStatus("Searching Finished");
        return outcome;
    }
    std::optional<NamePattern> compiled = NamePattern::search(pattern);
    if (!compiled) {
        outcome.patternAccepted = false;
        progress.setStatus(kPatternRefused);
        return outcome;
    }
    auto hit = [&](FileSystemView::Entry entry, std::string path, const std::vector<FileSystemView::Entry>& folders) {
        outcome.hits.push_back({entry, std::move(path), folders});
        if (onHit) onHit(outcome.hits.back());
        progress.setStatus("searched file " + unsignedText(outcome.hits.size()));
    };
    Checkpoint& checkpoint = view.checkpoint();
    // The progress counts the files looked at (every 256th is reported).
    std::int64_t total = 0, examined = 0;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        if (view.isFolder(step.entry)) return WalkChoice::Enter;
        ++total;
        return WalkChoice::Skip;
    });
    progress.setRange(0, total);
    auto examine = [&] {
        if (++examined % 256 == 0) progress.setPos(examined);
    };
    // First level: files and childless folders by their own names; folders with children are walked.
    for (FileSystemView::Entry top : view.topLevel()) {
        if (!checkpoint.proceed()) break;
        std::string name = view.name(top);
        if (view.isFolder(top) && view.hasChildren(top)) {
            // Depth first in the reader's order: a folder is walked where it stands among its siblings.
            std::vector<FileSystemView::Entry> folders{top};
            walkEntries(
                view, view.children(top), "/" + name,
                [&](const WalkStep& step) {
                    if (!checkpoint.proceed()) return WalkChoice::Stop;
                    if (view.isFolder(step.entry)) {
                        folders.push_back(step.entry);
                        return WalkChoice::Enter;
                    }
                    examine();
                    if (view.isWrittenFile(step.entry) && compiled->matches(view.name(step.entry)))
                        hit(step.entry, step.path, folders);
                    return WalkChoice::Skip;
                },
                [&](const WalkStep&) { folders.pop_back(); });
        } else {
            if (!view.isFolder(top)) examine();
            if (compiled->matches(name)) hit(top, "/" + name, {});
        }
    }
    progress.setPos(total);
    // The stop ended this search only; the view's next work starts afresh.
    outcome.stopped = checkpoint.stopRequested();
    checkpoint.clearStop();
    progress.setStatus("Searching Finished");
    return outcome;
}

} // namespace imagrex
