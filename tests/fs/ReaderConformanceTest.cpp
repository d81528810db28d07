// The checks every file-system reader of the registry passes, on fixture
// volumes made by the real tools: its listing and its saved bytes against The
// Sleuth Kit's (golden files made by tests/golden/make-golden-listings.sh), a
// stop part-way through a scan, a pause that holds, a folder loop that ends,
// and list texts that read nothing from the disk.

#include "TestSupport.h"

#include "core/ByteSource.h"
#include "core/FileSystemView.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/TreeSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace imagrex::test {
namespace {

using Entry = FileSystemView::Entry;

// ---------------------------------------------------------------------------
// The fixture volumes of each kind. Every kind with a reader must have one:
// a new reader brings its fixture, and its golden file made by the script.

struct FixtureVolume {
    FileSystemKind kind;
    const char* image;        // in the unpacked fixture folder
    std::uint64_t startSector; // first sector of the volume on the disk
    const char* golden;       // tests/golden/tsk/<golden>.tsk
};

const std::vector<FixtureVolume>& fixtureVolumes() {
    using K = FileSystemKind;
    static const std::vector<FixtureVolume> table = {
        {K::Ntfs, "ntfs-basic.vhd", 2048, "ntfs-basic-2048"},
        {K::Fat12, "fat12.vdi", 2048, "fat12-2048"},
        {K::Fat16, "fat16.vhd", 2048, "fat16-2048"},
        {K::Fat32, "fat32-rootmoved.vhd", 2048, "fat32-rootmoved-2048"},
        {K::ExFat, "exfat-basic.vhd", 2048, "exfat-basic-2048"},
        {K::Ext, "ext-basic.vhd", 2048, "ext-basic-2048"},       // ext2, 1 KiB blocks
        {K::Ext, "ext-basic.vhd", 174080, "ext-basic-174080"},   // ext4 with inline data
        {K::HfsPlus, "hfsplus-basic.vhd", 2048, "hfsplus-basic-2048"},
    };
    return table;
}

std::vector<FixtureVolume> fixturesOf(FileSystemKind kind) {
    std::vector<FixtureVolume> found;
    for (const FixtureVolume& v : fixtureVolumes())
        if (v.kind == kind) found.push_back(v);
    return found;
}

// The kinds of the registry that have a reader.
std::vector<FileSystemKind> readerKinds() {
    std::vector<FileSystemKind> kinds;
    for (const FileSystemRow& row : fileSystemRows())
        if (row.open) kinds.push_back(row.kind);
    return kinds;
}

std::string kindName(FileSystemKind kind) {
    std::string name;
    for (char c : std::string(spellingOf(kind).listText))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// ---------------------------------------------------------------------------
// The disk as the reader sees it: the image's bytes, with patches laid over
// them, every read counted, and a hook a test runs on each read (on the
// reading thread).

class ObservedDisk final : public ByteSource {
public:
    explicit ObservedDisk(const ByteSource& inner) : m_inner(inner) {}

    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override {
        const std::uint64_t count = m_reads.fetch_add(1, std::memory_order_relaxed) + 1;
        if (m_onRead) m_onRead(count);
        if (!m_inner.readAt(offset, buffer, length)) return false;
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        for (const auto& [at, patch] : m_patches)
            for (std::size_t i = 0; i < patch.size(); ++i)
                if (at + i >= offset && at + i < offset + length) bytes[at + i - offset] = patch[i];
        return true;
    }
    std::uint64_t size() const override { return m_inner.size(); }
    bool isUnstored(std::uint64_t offset, std::uint64_t length) const override {
        for (const auto& [at, patch] : m_patches)
            if (at < offset + length && offset < at + patch.size()) return false;
        return m_inner.isUnstored(offset, length);
    }

    void patch(std::uint64_t offset, std::vector<std::uint8_t> bytes) { m_patches.emplace_back(offset, std::move(bytes)); }
    std::uint64_t reads() const { return m_reads.load(std::memory_order_relaxed); }
    void onRead(std::function<void(std::uint64_t)> hook) { m_onRead = std::move(hook); }

private:
    const ByteSource& m_inner;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> m_patches;
    mutable std::atomic<std::uint64_t> m_reads{0};
    std::function<void(std::uint64_t)> m_onRead;
};

// Counts the positions a scan reports.
class CountingProgress final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override { positions.fetch_add(1, std::memory_order_relaxed); }
    void setStatus(const std::string&) override {}
    std::atomic<std::uint64_t> positions{0};
};

// Counts the items a scan puts in the tree.
class CountingTree final : public TreeSink {
public:
    TreeItemId insertItem(TreeItemId parent, const std::string&, bool, std::int64_t, bool) override {
        if (parent == 0) roots.fetch_add(1, std::memory_order_relaxed);
        return items.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::atomic<std::int64_t> items{0};
    std::atomic<std::int64_t> roots{0};
};

// One fixture volume opened with its reader, not yet scanned.
struct Session {
    WizardState state;
    OpenedImage image;
    std::unique_ptr<ObservedDisk> disk;
    VolumeRecord volume;
    CountingProgress progress;
    CountingTree tree;
    std::unique_ptr<FileSystemView> view;
    std::string failure;

    // Everything the disk, the reader and its sinks did so far.
    std::uint64_t activity() const {
        return disk->reads() + progress.positions.load() + static_cast<std::uint64_t>(tree.items.load());
    }
};

// Opens the image and the volume; patches go onto the disk before the reader
// is made (the reader opens the volume through them).
std::unique_ptr<Session> openSession(const FixtureVolume& fv,
                                     const std::function<void(ObservedDisk&, std::uint64_t volumeOffset)>& patch = {}) {
    auto s = std::make_unique<Session>();
    s->image = openImage(fixture(fv.image).string());
    if (!s->image.reader) {
        s->failure = "image not opened: " + s->image.message;
        return s;
    }
    NullProgress quiet;
    s->state.totalSectors = s->image.reader->diskBytes() / 512;
    const auto volumes = scanVolumes(*s->image.reader, s->state.totalSectors, {}, quiet).volumes;
    auto it = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeRecord& v) { return v.startSector == fv.startSector; });
    if (it == volumes.end()) {
        s->failure = "no volume at sector " + std::to_string(fv.startSector);
        return s;
    }
    if (fileSystemKind(it->fileSystem) != fv.kind) {
        s->failure = "the volume list names the volume " + it->fileSystem;
        return s;
    }
    s->volume = *it;
    s->disk = std::make_unique<ObservedDisk>(*s->image.reader);
    if (patch) patch(*s->disk, fv.startSector * 512);
    OpenedFileSystem opened =
        openFileSystem(s->state.readerOptions(), *s->disk, s->volume, RecoveryMode::Standard, s->progress, &s->tree);
    if (!opened.view) {
        s->failure = "no reader: " + opened.refusal;
        return s;
    }
    s->view = std::move(opened.view);
    return s;
}

// ---------------------------------------------------------------------------
// The program's listing, by a walk of its own that never enters an entry
// that is already on the path it came by (an entry is known by its id) and
// that gives up after a bounded number of steps.

struct Listed {
    Entry entry;
    std::string path; // "/"-separated from the volume root, without a leading "/"
    bool folder;
    bool deleted;
    std::int64_t size;
};

struct Walk {
    std::vector<Listed> entries;
    std::vector<std::string> repeats; // paths where an entry lies below itself
    bool ended = true;                // false: the step budget ran out
};

constexpr std::size_t kMaxWalkSteps = 200000;

Walk walkView(FileSystemView& view) {
    Walk walk;
    std::unordered_set<std::string> onPath;
    std::function<void(const std::vector<Entry>&, const std::string&)> visit = [&](const std::vector<Entry>& level,
                                                                                   const std::string& prefix) {
        for (Entry e : level) {
            if (walk.entries.size() >= kMaxWalkSteps) {
                walk.ended = false;
                return;
            }
            const std::string path = prefix + view.name(e);
            const bool folder = view.isFolder(e);
            walk.entries.push_back({e, path, folder, view.isDeleted(e), view.size(e)});
            if (!folder || !view.isWalked(e)) continue;
            const std::string id = view.id(e);
            if (!onPath.insert(id).second) {
                walk.repeats.push_back(path);
                continue;
            }
            visit(view.children(e), path + "/");
            onPath.erase(id);
        }
    };
    visit(view.topLevel(), "");
    return walk;
}

// ---------------------------------------------------------------------------
// The Sleuth Kit's listing of a volume, as the golden file keeps it.

struct TskEntry {
    std::string path;
    bool folder;
    bool deleted;
    std::int64_t size;
    std::string sha256; // live regular files only
    std::uint64_t address = 0; // the file's number: MFT record, inode, catalog node ID, FAT entry place
};

struct TskListing {
    std::vector<TskEntry> entries;
    std::map<std::string, std::string> sha256; // path -> hash of icat's output
};

TskListing readGolden(const std::string& name) {
    TskListing listing;
    std::ifstream in(std::string(IMAGREX_GOLDEN_DIR) + "/tsk/" + name + ".tsk");
    if (!in) ADD_FAILURE() << "no golden file " << name << ".tsk: run tests/golden/make-golden-listings.sh";
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
        if (fields[0] == "sha256" && fields.size() == 4) {
            listing.sha256[fields[3]] = fields[1];
            continue;
        }
        // "r/r * 82-128-1:", "d/d 5:", "-/r * 16(realloc):" then the path, four times, size, uid, gid.
        if (fields.size() != 9 || fields[0].size() < 5 || fields[0][1] != '/') {
            ADD_FAILURE() << "golden line: " << line;
            continue;
        }
        const std::string& head = fields[0];
        const std::size_t number = head.find_first_of("0123456789", 3);
        listing.entries.push_back({fields[1], head[2] == 'd', head.find(" * ") != std::string::npos, std::stoll(fields[6]), "",
                                   number == std::string::npos ? 0 : std::stoull(head.substr(number))});
    }
    return listing;
}

// ---------------------------------------------------------------------------
// Where the two listings are not meant to agree. Each exception is one rule
// with its reason; nothing else is taken out.

bool firstComponentIs(const std::string& path, const std::set<std::string>& names) {
    return names.count(path.substr(0, path.find('/'))) != 0;
}

// What The Sleuth Kit lists that is no entry of the file system's folders.
bool tskOnly(FileSystemKind kind, const TskEntry& e) {
    // Its virtual folder of orphans: the program gathers orphans under a
    // folder of its own, by its own rules (compared in the readers' own tests).
    if (firstComponentIs(e.path, {"$OrphanFiles"})) return true;
    switch (kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32:
    case FileSystemKind::ExFat:
        // Virtual files TSK makes for the boot area, the FATs, the allocation
        // bitmap and up-case table, and the volume label entry.
        return e.path.find("(Volume Label Entry)") != std::string::npos ||
               firstComponentIs(e.path, {"$MBR", "$FAT1", "$FAT2", "$ALLOC_BITMAP", "$UPCASE_TABLE"});
    case FileSystemKind::HfsPlus:
        // The special files the volume header points at, which no folder holds.
        return firstComponentIs(e.path, {"$ExtentsFile", "$CatalogFile", "$BadBlockFile", "$AllocationFile",
                                         "$StartupFile", "$AttributesFile"});
    default:
        return false;
    }
}

// What the program lists that is no entry of the file system's folders.
bool programOnly(FileSystemKind kind, const Listed& e) {
    // The program's folder of orphans (TSK's is left out above).
    if (firstComponentIs(e.path, {"ORPHAN_ENTRY"})) return true;
    if (kind == FileSystemKind::Ntfs) {
        // The root folder's own "." entry; and the metadata files that have
        // only named streams: The Sleuth Kit lists the streams alone, the
        // program the file (empty) and its streams.
        if (e.path == ".") return true;
        return e.path == "$Secure" || e.path == "$Extend/$ObjId" || e.path == "$Extend/$Quota" ||
               e.path == "$Extend/$Reparse";
    }
    return false;
}

// Differences of spelling, not of content.
// - FAT: a deleted short name's first byte is gone (0xE5 marks it deleted);
//   The Sleuth Kit shows it as "_", the program as "\uFFE5".
// - HFS+: names are stored decomposed; The Sleuth Kit shows them as stored,
//   the program composed (NFC).
std::string programPath(FileSystemKind kind, const Listed& e) {
    if (!e.deleted || (kind != FileSystemKind::Fat12 && kind != FileSystemKind::Fat16 && kind != FileSystemKind::Fat32))
        return e.path;
    static const std::string mark = "\uFFE5";
    std::string path;
    for (std::size_t at = 0; at <= e.path.size();) {
        std::size_t end = e.path.find('/', at);
        if (end == std::string::npos) end = e.path.size();
        std::string component = e.path.substr(at, end - at);
        if (component.rfind(mark, 0) == 0) component = "_" + component.substr(mark.size());
        path += (path.empty() && at == 0 ? "" : "/") + component;
        at = end + 1;
    }
    return path;
}

std::string composed(const std::string& text) {
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    if (U_FAILURE(error)) return text;
    icu::UnicodeString out = nfc->normalize(icu::UnicodeString::fromUTF8(text), error);
    std::string utf8;
    return U_SUCCESS(error) ? out.toUTF8String(utf8) : text;
}

std::string tskPath(FileSystemKind kind, const TskEntry& e) {
    return kind == FileSystemKind::HfsPlus ? composed(e.path) : e.path;
}

// Files whose size and bytes the program gives differently from The Sleuth
// Kit on purpose, each with its reason. Their names are still compared.
struct KnownDifference {
    const char* golden;
    const char* path;
    const char* reason;
};
const KnownDifference kKnownDifferences[] = {
    {"exfat-basic-2048", "valid-data-short.bin",
     "its valid data length (12000) is below its length (20000): the program saves the valid data only, "
     "The Sleuth Kit reads the whole length from the clusters"},
};
const KnownDifference* knownDifference(const std::string& golden, const std::string& path) {
    for (const KnownDifference& d : kKnownDifferences)
        if (golden == d.golden && path == d.path) return &d;
    return nullptr;
}

// The line both sides are compared by: type, deleted mark, path, and for
// files the size (folder sizes are TSK's directory sizes, which the program
// does not show).
std::string comparable(bool folder, bool deleted, const std::string& path, std::int64_t size) {
    return std::string(folder ? "d " : "f ") + (deleted ? "* " : "  ") + path +
           (folder ? "" : "  (" + std::to_string(size) + " bytes)");
}

void expectSameListing(const FixtureVolume& fv, const std::vector<Listed>& program, const TskListing& tsk,
                       const std::string& where) {
    const FileSystemKind kind = fv.kind;
    auto line = [&](bool folder, bool deleted, const std::string& path, std::int64_t size) {
        const bool known = knownDifference(fv.golden, path) != nullptr;
        return comparable(folder, deleted, path, known ? -1 : size);
    };
    std::multiset<std::string> ours, theirs;
    for (const Listed& e : program)
        if (!programOnly(kind, e)) ours.insert(line(e.folder, e.deleted, programPath(kind, e), e.size));
    for (const TskEntry& e : tsk.entries)
        if (!tskOnly(kind, e)) theirs.insert(line(e.folder, e.deleted, tskPath(kind, e), e.size));
    std::vector<std::string> onlyOurs, onlyTheirs;
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
    std::string report;
    for (const auto& line : onlyTheirs) report += "\n  only The Sleuth Kit: " + line;
    for (const auto& line : onlyOurs) report += "\n  only the program:    " + line;
    EXPECT_TRUE(report.empty()) << where << report;
    EXPECT_GT(theirs.size(), 5u) << where;
}

std::string sha256Of(FileSystemView& view, Entry entry, FileWriteResult& result) {
    Sha256 hash;
    const std::vector<std::uint8_t> zeros(65536, 0);
    result = view.writeData(entry, [&](const std::uint8_t* data, std::uint64_t length) {
        if (data) {
            hash.update(data, static_cast<std::size_t>(length));
            return true;
        }
        for (std::uint64_t left = length; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            hash.update(zeros.data(), piece);
            left -= piece;
        }
        return true;
    });
    return hash.finishHex();
}

// ---------------------------------------------------------------------------
// Scanned sessions of the fixtures, made once for the checks that only read
// the result (listing, saved bytes, list texts).

struct Scanned {
    std::unique_ptr<Session> session;
    Walk walk;
    std::uint64_t scanReads = 0; // reads of a whole scan
};

Scanned& scannedFixture(const FixtureVolume& fv) {
    static std::map<std::string, Scanned> cache;
    const std::string key = std::string(fv.image) + "@" + std::to_string(fv.startSector);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Scanned& s = cache[key];
    s.session = openSession(fv);
    if (s.session->view) {
        if (!s.session->view->scan()) s.session->failure = "the scan found nothing";
        s.scanReads = s.session->disk->reads();
        s.walk = walkView(*s.session->view);
    }
    return s;
}

std::string describe(const FixtureVolume& fv) {
    return std::string(fv.image) + " volume at sector " + std::to_string(fv.startSector);
}

class ReaderConformance : public ::testing::TestWithParam<FileSystemKind> {
protected:
    // The kind's fixtures; a kind with a reader and none fails.
    std::vector<FixtureVolume> fixtures() {
        std::vector<FixtureVolume> found = fixturesOf(GetParam());
        if (found.empty())
            ADD_FAILURE() << "the reader of " << spellingOf(GetParam()).listText
                          << " has no fixture volume in this suite's table";
        return found;
    }
};

// ---------------------------------------------------------------------------

TEST_P(ReaderConformance, ListsWhatTheSleuthKitLists) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& s = scannedFixture(fv);
        ASSERT_TRUE(s.session->view && s.session->failure.empty()) << s.session->failure;
        // FAT12 and FAT16 share one reader, whose view names either kind
        // FAT16; the two rows behave alike.
        const auto kind = s.session->view->kind();
        EXPECT_TRUE(kind && rowOf(*kind).open == rowOf(fv.kind).open) << "the view names another reader's kind";
        EXPECT_TRUE(s.walk.ended);
        EXPECT_TRUE(s.walk.repeats.empty());
        expectSameListing(fv, s.walk.entries, readGolden(fv.golden), describe(fv));
    }
}

TEST_P(ReaderConformance, SavesTheBytesTheSleuthKitReadsForEveryLiveFile) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& s = scannedFixture(fv);
        ASSERT_TRUE(s.session->view && s.session->failure.empty()) << s.session->failure;
        const TskListing tsk = readGolden(fv.golden);
        std::map<std::string, std::string> unchecked; // path as the program spells it -> hash
        for (const TskEntry& e : tsk.entries) {
            auto hash = tsk.sha256.find(e.path);
            if (e.folder || e.deleted || tskOnly(fv.kind, e) || hash == tsk.sha256.end()) continue;
            if (const KnownDifference* known = knownDifference(fv.golden, e.path)) {
                std::cout << "[ NOTE     ] " << e.path << " not compared: " << known->reason << "\n";
                continue;
            }
            unchecked[tskPath(fv.kind, e)] = hash->second;
        }
        ASSERT_FALSE(unchecked.empty());
        FileSystemView& view = *s.session->view;
        for (const Listed& e : s.walk.entries) {
            auto hash = unchecked.find(e.path);
            if (e.folder || e.deleted || hash == unchecked.end()) continue;
            if (!view.isWritten(e.entry)) {
                // Never saved (NTFS $BadClus:$Bad, as large as the volume and
                // all sparse; icat writes nothing for it).
                unchecked.erase(hash);
                continue;
            }
            SCOPED_TRACE(e.path);
            FileWriteResult result;
            EXPECT_EQ(sha256Of(view, e.entry, result), hash->second);
            EXPECT_EQ(result.outcome, FileOutcome::Ok) << result.reason;
            EXPECT_EQ(result.bytes, static_cast<std::uint64_t>(e.size));
            unchecked.erase(hash);
        }
        for (const auto& [path, hash] : unchecked) ADD_FAILURE() << "live file not listed by the program: " << path;
    }
}

// The order of a folder's children is the order the file system made them,
// for every reader. Where a folder is a list of entries (FAT, exFAT, ext),
// that is the list's order, which The Sleuth Kit walks too; where a folder is
// an index sorted by name (NTFS, HFS+), it is the order of the files' own
// numbers, given out as they were made (MFT records, catalog node IDs; a
// file's streams and further names come with or after it).
enum class SiblingOrder { FolderEntries, FileNumbers };
SiblingOrder siblingOrder(FileSystemKind kind) {
    return kind == FileSystemKind::Ntfs || kind == FileSystemKind::HfsPlus ? SiblingOrder::FileNumbers
                                                                           : SiblingOrder::FolderEntries;
}

TEST_P(ReaderConformance, ListsEachFolderInTheOrderItsEntriesWereMade) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& s = scannedFixture(fv);
        ASSERT_TRUE(s.session->view && s.session->failure.empty()) << s.session->failure;
        const TskListing tsk = readGolden(fv.golden);
        const SiblingOrder order = siblingOrder(fv.kind);
        // Each path's rank by the kind's rule.
        std::map<std::string, std::uint64_t> rank;
        for (std::size_t line = 0; line < tsk.entries.size(); ++line) {
            const TskEntry& e = tsk.entries[line];
            if (!tskOnly(fv.kind, e))
                rank.emplace(tskPath(fv.kind, e), order == SiblingOrder::FolderEntries ? line : e.address);
        }
        // The ranks of each folder's children, in the program's order.
        std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> folders;
        std::size_t compared = 0;
        for (const Listed& e : s.walk.entries) {
            if (programOnly(fv.kind, e)) continue;
            auto found = rank.find(programPath(fv.kind, e));
            if (found == rank.end()) continue;
            const std::size_t slash = e.path.rfind('/');
            folders[slash == std::string::npos ? "" : e.path.substr(0, slash)].emplace_back(found->second, e.path);
            ++compared;
        }
        EXPECT_GT(compared, 5u);
        for (const auto& [folder, children] : folders)
            for (std::size_t i = 1; i < children.size(); ++i) {
                if (children[i - 1].first <= children[i].first) continue;
                ADD_FAILURE() << "in \"/" << folder << "\", " << children[i].second << " (" << children[i].first
                              << ") comes after " << children[i - 1].second << " (" << children[i - 1].first << ")";
                break;
            }
    }
}

// A stop requested on the scan's own thread once it has done half the reads
// of a whole scan: the scan ends with part of the tree.
TEST_P(ReaderConformance, StopPartWayEndsTheScanWithPartOfTheTree) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& whole = scannedFixture(fv);
        ASSERT_TRUE(whole.session->view && whole.session->failure.empty()) << whole.session->failure;
        ASSERT_GE(whole.scanReads, 2u);
        const std::uint64_t stopAt = whole.scanReads / 2;

        auto s = openSession(fv);
        ASSERT_TRUE(s->view) << s->failure;
        FileSystemView& view = *s->view;
        std::uint64_t readsAtStop = 0;
        s->disk->onRead([&](std::uint64_t count) {
            if (count == stopAt) {
                readsAtStop = count;
                view.checkpoint().requestStop();
            }
        });
        view.scan();
        EXPECT_EQ(readsAtStop, stopAt) << "the scan ended before the stop was asked";
        EXPECT_EQ(s->tree.roots.load(), 1) << "the tree has its root";
        EXPECT_LT(s->disk->reads(), whole.scanReads) << "the stopped scan read as much as a whole one";
        const Walk partial = walkView(view);
        EXPECT_TRUE(partial.ended);
        EXPECT_LT(partial.entries.size(), whole.walk.entries.size()) << "the stopped scan listed everything";
    }
}

// A pause asked from another thread while the scan runs: nothing moves while
// it holds, and after the resume the scan ends with the whole listing.
TEST_P(ReaderConformance, PauseHoldsTheScanUntilResumed) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& whole = scannedFixture(fv);
        ASSERT_TRUE(whole.session->view && whole.session->failure.empty()) << whole.session->failure;
        ASSERT_GE(whole.scanReads, 2u);
        const std::uint64_t pauseAt = whole.scanReads / 2;

        auto s = openSession(fv);
        ASSERT_TRUE(s->view) << s->failure;
        FileSystemView& view = *s->view;
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false, paused = false;
        // The scan waits on its read until this thread has paused it, so the
        // pause falls in the middle of the scan whatever the machine's speed.
        s->disk->onRead([&](std::uint64_t count) {
            if (count != pauseAt) return;
            std::unique_lock<std::mutex> lock(mutex);
            reached = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return paused; });
        });
        std::atomic<bool> done{false};
        std::thread worker([&] {
            view.scan();
            done = true;
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached; })) {
                lock.unlock();
                worker.join();
                ADD_FAILURE() << "the scan never reached the middle";
                continue;
            }
            view.checkpoint().pause();
            paused = true;
            changed.notify_all();
        }
        // Let the scan run on to its next checkpoint, where it waits: the
        // count of reads, positions and tree items stops moving. (The waits
        // only give the scan the chance to move; nothing is timed.)
        std::uint64_t last = s->activity();
        for (int settled = 0, rounds = 0; settled < 5 && rounds < 250 && !done; ++rounds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const std::uint64_t now = s->activity();
            settled = now == last ? settled + 1 : 0;
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done) << "the scan ran to its end while paused";
        EXPECT_EQ(s->activity(), last) << "the scan moved on while paused";
        view.checkpoint().resume();
        worker.join();
        const Walk after = walkView(view);
        std::vector<std::string> paths, wholePaths;
        for (const Listed& e : after.entries) paths.push_back(comparable(e.folder, e.deleted, e.path, e.size));
        for (const Listed& e : whole.walk.entries) wholePaths.push_back(comparable(e.folder, e.deleted, e.path, e.size));
        EXPECT_EQ(paths, wholePaths) << "the resumed scan lists what a whole scan lists";
    }
}

// After a scan, the list texts, names and sizes of every entry come from
// memory: the disk is not read.
TEST_P(ReaderConformance, ListTextsReadNothingFromTheDisk) {
    for (const FixtureVolume& fv : fixtures()) {
        SCOPED_TRACE(describe(fv));
        Scanned& s = scannedFixture(fv);
        ASSERT_TRUE(s.session->view && s.session->failure.empty()) << s.session->failure;
        FileSystemView& view = *s.session->view;
        const std::uint64_t before = s.session->disk->reads();
        std::size_t asked = 0;
        for (const Listed& e : s.walk.entries) {
            (void)view.texts(e.entry);
            (void)view.name(e.entry);
            (void)view.size(e.entry);
            ++asked;
        }
        EXPECT_GT(asked, 5u);
        EXPECT_EQ(s.session->disk->reads(), before);
    }
}

// ---------------------------------------------------------------------------
// Folder loops: a mutation of each kind's fixture, laid over the disk in
// memory, that makes a folder hold one of its own ancestors (or itself).
// Each finds its place through the volume's own structures, so it follows
// the fixture when it is remade.

std::vector<std::uint8_t> readDisk(const ByteSource& disk, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length, 0);
    if (!disk.readAt(offset, bytes.data(), length)) bytes.clear();
    return bytes;
}
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}
std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
    return v;
}
std::vector<std::uint8_t> leBytes(std::uint64_t v, int width) {
    std::vector<std::uint8_t> b(width);
    for (int i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}
std::vector<std::uint8_t> beBytes(std::uint64_t v, int width) {
    std::vector<std::uint8_t> b(width);
    for (int i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return b;
}

// What a mutation did, for the test's messages; empty when it found no place.
using LoopMaker = std::string (*)(ObservedDisk& disk, std::uint64_t volume);

// FAT: in a folder whose ".." names a folder (not the root), a subfolder's
// entry is pointed at that parent's cluster: parent -> folder -> parent.
std::string fatLoop(ObservedDisk& disk, std::uint64_t volume) {
    const auto boot = readDisk(disk, volume, 512);
    if (boot.empty()) return "";
    const std::uint64_t bytesPerSector = le(boot, 11, 2), sectorsPerCluster = boot[13];
    const std::uint64_t fatSectors = le(boot, 22, 2) ? le(boot, 22, 2) : le(boot, 36, 4);
    const std::uint64_t rootSectors = (le(boot, 17, 2) * 32 + bytesPerSector - 1) / bytesPerSector;
    const std::uint64_t totalSectors = le(boot, 19, 2) ? le(boot, 19, 2) : le(boot, 32, 4);
    const std::uint64_t dataStart = le(boot, 14, 2) + boot[16] * fatSectors + rootSectors;
    const std::uint64_t clusterBytes = bytesPerSector * sectorsPerCluster;
    const std::uint64_t fat32Root = le(boot, 22, 2) == 0 ? le(boot, 44, 4) : 0;
    if (clusterBytes == 0 || totalSectors <= dataStart) return "";
    const std::uint64_t clusters = (totalSectors - dataStart) / sectorsPerCluster;
    auto clusterOf = [&](const std::vector<std::uint8_t>& b, std::size_t at) { return le(b, at + 26, 2) | (le(b, at + 20, 2) << 16); };
    for (std::uint64_t c = 0; c < clusters; ++c) {
        const std::uint64_t at = volume + (dataStart + c * sectorsPerCluster) * bytesPerSector;
        const auto dir = readDisk(disk, at, clusterBytes);
        if (dir.size() < 64 || std::string(dir.begin(), dir.begin() + 11) != ".          " ||
            std::string(dir.begin() + 32, dir.begin() + 43) != "..         ")
            continue;
        // A ".." of 0 names the root: on FAT32 the root has a cluster of its own.
        const std::uint64_t parent = clusterOf(dir, 32) ? clusterOf(dir, 32) : fat32Root;
        if (parent == 0) continue;
        for (std::size_t e = 64; e + 32 <= dir.size() && dir[e] != 0; e += 32) {
            const std::uint8_t attributes = dir[e + 11];
            if (dir[e] == 0xE5 || dir[e] == '.' || attributes == 0x0F || !(attributes & 0x10)) continue;
            disk.patch(at + e + 20, leBytes(parent >> 16, 2));
            disk.patch(at + e + 26, leBytes(parent & 0xFFFF, 2));
            return "the folder entry at byte " + std::to_string(at + e) + " names its folder's parent (cluster " +
                   std::to_string(parent) + ")";
        }
    }
    return "";
}

// exFAT: folder C inside B inside A takes A's first cluster and length
// (the entry set's checksum made again): A -> B -> A.
std::string exFatLoop(ObservedDisk& disk, std::uint64_t volume) {
    const auto boot = readDisk(disk, volume, 512);
    if (boot.empty() || std::string(boot.begin() + 3, boot.begin() + 11) != "EXFAT   ") return "";
    const std::uint64_t sectorBytes = 1ull << boot[108], clusterBytes = sectorBytes << boot[109];
    const std::uint64_t heap = volume + le(boot, 88, 4) * sectorBytes, clusterCount = le(boot, 92, 4);
    struct Set {
        std::uint64_t at, cluster, first;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Set> folders;
    for (std::uint64_t c = 0; c < clusterCount; ++c) {
        const auto dir = readDisk(disk, heap + c * clusterBytes, clusterBytes);
        for (std::size_t e = 0; e + 64 <= dir.size(); e += 32) {
            const std::size_t length = (dir[e + 1] + 1u) * 32;
            if (dir[e] != 0x85 || !(le(dir, e + 4, 2) & 0x10) || dir[e + 32] != 0xC0 || e + length > dir.size()) continue;
            folders.push_back({heap + c * clusterBytes + e, c + 2, le(dir, e + 32 + 20, 4),
                               std::vector<std::uint8_t>(dir.begin() + e, dir.begin() + e + length)});
        }
    }
    for (const Set& a : folders)
        for (const Set& b : folders) {
            if (b.cluster != a.first) continue;
            for (Set c : folders) {
                if (c.cluster != b.first) continue;
                // The stream extension: flags (+1), valid data length (+8),
                // first cluster (+20), data length (+24).
                c.bytes[32 + 1] = a.bytes[32 + 1];
                std::copy(a.bytes.begin() + 32 + 8, a.bytes.begin() + 32 + 32, c.bytes.begin() + 32 + 8);
                std::uint16_t sum = 0;
                for (std::size_t i = 0; i < c.bytes.size(); ++i)
                    if (i != 2 && i != 3) sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + c.bytes[i]);
                c.bytes[2] = static_cast<std::uint8_t>(sum);
                c.bytes[3] = static_cast<std::uint8_t>(sum >> 8);
                disk.patch(c.at, c.bytes);
                return "the folder entry set at byte " + std::to_string(c.at) + " names its grandparent (cluster " +
                       std::to_string(a.first) + ")";
            }
        }
    return "";
}

// ext: in a folder block whose ".." differs from ".", a subfolder's entry
// names the parent's inode: parent -> folder -> parent.
std::string extLoop(ObservedDisk& disk, std::uint64_t volume) {
    const auto super = readDisk(disk, volume + 1024, 1024);
    if (super.empty() || le(super, 56, 2) != 0xEF53) return "";
    const std::uint64_t blockBytes = 1024ull << le(super, 24, 4), blocks = le(super, 4, 4);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t at = volume + b * blockBytes;
        const auto head = readDisk(disk, at, 24);
        if (head.size() < 24 || le(head, 4, 2) != 12 || head[6] != 1 || head[8] != '.' || head[18] != 2 ||
            head[20] != '.' || head[21] != '.' || le(head, 0, 4) == le(head, 12, 4))
            continue;
        const std::uint64_t parent = le(head, 12, 4);
        const auto dir = readDisk(disk, at, blockBytes);
        for (std::size_t e = 12 + le(dir, 16, 2); e + 12 <= dir.size();) {
            const std::uint64_t recordLength = le(dir, e + 4, 2);
            if (recordLength < 12) break;
            if (le(dir, e, 4) != 0 && dir[e + 7] == 2) {
                disk.patch(at + e, leBytes(parent, 4));
                return "the folder entry at byte " + std::to_string(at + e) + " names its folder's parent (inode " +
                       std::to_string(parent) + ")";
            }
            e += recordLength;
        }
    }
    return "";
}

// NTFS: folder A of the root takes its subfolder B as its parent in every
// $FILE_NAME: A -> B -> A, cut off from the root.
std::string ntfsLoop(ObservedDisk& disk, std::uint64_t volume) {
    const auto boot = readDisk(disk, volume, 512);
    if (boot.empty() || std::string(boot.begin() + 3, boot.begin() + 11) != "NTFS    ") return "";
    const std::uint64_t clusterBytes = le(boot, 11, 2) * boot[13];
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    const std::uint64_t recordBytes = perRecord > 0 ? perRecord * clusterBytes : 1ull << -perRecord;
    const std::uint64_t mft = volume + le(boot, 48, 8) * clusterBytes;
    struct Folder {
        std::uint64_t number, sequence, parent;
        std::vector<std::uint64_t> parentFields; // disk offsets of the parent references
    };
    std::vector<Folder> folders;
    for (std::uint64_t n = 16; n < 256; ++n) {
        const auto record = readDisk(disk, mft + n * recordBytes, recordBytes);
        if (record.size() < 64 || std::string(record.begin(), record.begin() + 4) != "FILE" || (le(record, 22, 2) & 3) != 3)
            continue;
        Folder folder{n, le(record, 16, 2), 0, {}};
        for (std::size_t a = le(record, 20, 2); a + 24 <= record.size();) {
            const std::uint64_t type = le(record, a, 4), length = le(record, a + 4, 4);
            if (type == 0xFFFFFFFF || length < 24) break;
            if (type == 0x30 && record[a + 8] == 0) {
                const std::size_t content = a + le(record, a + 20, 2);
                // Keep clear of the fix-up bytes at the end of each sector.
                if (content % 512 > 504) break;
                folder.parent = le(record, content, 6);
                folder.parentFields.push_back(mft + n * recordBytes + content);
            }
            a += length;
        }
        if (!folder.parentFields.empty()) folders.push_back(folder);
    }
    for (const Folder& a : folders) {
        if (a.parent != 5) continue;
        for (const Folder& b : folders) {
            if (b.parent != a.number) continue;
            for (std::uint64_t field : a.parentFields)
                disk.patch(field, leBytes(b.number | (b.sequence << 48), 8));
            return "folder record " + std::to_string(a.number) + " names its subfolder " + std::to_string(b.number) +
                   " as its parent";
        }
    }
    return "";
}

// HFS+: folder A of the root takes its subfolder B as its parent, in its
// catalog key and its thread record: A -> B -> A, cut off from the root.
std::string hfsPlusLoop(ObservedDisk& disk, std::uint64_t volume) {
    const auto header = readDisk(disk, volume + 1024, 512);
    if (header.empty() || (be(header, 0, 2) != 0x482B && be(header, 0, 2) != 0x4858)) return "";
    const std::uint64_t blockBytes = be(header, 40, 4);
    // The catalog file's fork: logical size at 272, first extent at 288.
    const std::uint64_t catalogBytes = be(header, 272, 8);
    if (catalogBytes > be(header, 292, 4) * blockBytes) return ""; // more than its first extent
    const std::uint64_t catalog = volume + be(header, 288, 4) * blockBytes;
    const auto node0 = readDisk(disk, catalog, 512);
    const std::uint64_t nodeBytes = be(node0, 14 + 18, 2);
    struct Folder {
        std::uint64_t id, parent, keyParent;
    };
    std::vector<Folder> folders;
    std::map<std::uint64_t, std::uint64_t> threadParent; // folder id -> disk offset of its thread's parent id
    for (std::uint64_t n = 1; nodeBytes && n < catalogBytes / nodeBytes; ++n) {
        const std::uint64_t at = catalog + n * nodeBytes;
        const auto node = readDisk(disk, at, nodeBytes);
        if (node.empty() || static_cast<std::int8_t>(node[8]) != -1) continue; // leaf nodes only
        for (std::uint64_t r = 0; r < be(node, 10, 2); ++r) {
            const std::size_t record = be(node, nodeBytes - 2 * (r + 1), 2);
            const std::size_t data = record + 2 + be(node, record, 2);
            if (data + 12 > nodeBytes) continue;
            const std::uint64_t type = be(node, data, 2), keyParent = be(node, record + 2, 4);
            if (type == 1) folders.push_back({be(node, data + 8, 4), keyParent, at + record + 2});
            if (type == 3) threadParent[keyParent] = at + data + 4;
        }
    }
    for (const Folder& a : folders) {
        if (a.parent != 2 || !threadParent.count(a.id)) continue;
        for (const Folder& b : folders) {
            if (b.parent != a.id) continue;
            disk.patch(a.keyParent, beBytes(b.id, 4));
            disk.patch(threadParent[a.id], beBytes(b.id, 4));
            return "folder " + std::to_string(a.id) + " names its subfolder " + std::to_string(b.id) + " as its parent";
        }
    }
    return "";
}

LoopMaker loopMakerOf(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Ntfs: return &ntfsLoop;
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: return &fatLoop;
    case FileSystemKind::ExFat: return &exFatLoop;
    case FileSystemKind::Ext: return &extLoop;
    case FileSystemKind::HfsPlus: return &hfsPlusLoop;
    default: return nullptr;
    }
}

// On the kind's first fixture with a folder loop laid over it: the scan and
// a whole walk of the tree end, no entry lies below itself, and the loop
// changed what is listed (the mutation reached the reader).
TEST_P(ReaderConformance, FolderLoopEnds) {
    const auto found = fixtures();
    if (found.empty()) return;
    const FixtureVolume& fv = found.front();
    SCOPED_TRACE(describe(fv));
    const LoopMaker maker = loopMakerOf(fv.kind);
    ASSERT_TRUE(maker) << "no folder-loop mutation for this kind: add one beside the others";
    std::string what;
    auto s = openSession(fv, [&](ObservedDisk& disk, std::uint64_t volume) { what = maker(disk, volume); });
    ASSERT_FALSE(what.empty()) << "no place for a folder loop found in the fixture";
    SCOPED_TRACE(what);
    ASSERT_TRUE(s->view) << s->failure;
    s->view->scan();
    const Walk walk = walkView(*s->view);
    EXPECT_TRUE(walk.ended) << "the walk of the tree did not end";
    for (const std::string& path : walk.repeats) ADD_FAILURE() << "a folder lies below itself: " << path;
    std::set<std::string> paths;
    for (const Listed& e : walk.entries)
        EXPECT_TRUE(paths.insert(e.path).second || e.deleted) << "listed twice: " << e.path;

    Scanned& whole = scannedFixture(fv);
    std::vector<std::string> before, after;
    for (const Listed& e : whole.walk.entries) before.push_back(e.path);
    for (const Listed& e : walk.entries) after.push_back(e.path);
    EXPECT_NE(before, after) << "the loop did not change the listing";
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Readers, ReaderConformance, ::testing::ValuesIn(readerKinds()),
                         [](const ::testing::TestParamInfo<FileSystemKind>& info) { return kindName(info.param); });

TEST(ReaderConformanceTable, EveryKindWithAReaderHasAFixtureVolume) {
    for (FileSystemKind kind : readerKinds())
        EXPECT_FALSE(fixturesOf(kind).empty()) << spellingOf(kind).listText;
    for (const FixtureVolume& fv : fixtureVolumes())
        EXPECT_TRUE(rowOf(fv.kind).open) << fv.image << ": a fixture for a kind without a reader";
}

} // namespace
} // namespace imagrex::test
