/*
 * Runs the ls, search, recover, candidates and carve commands. Each parses its words with
 * parseCommand and checks them before reading anything, then fills a Session: the image is opened,
 * a volume is chosen from a volume scan's rows or by hand, and the volume is scanned in standard
 * or deep mode, or in advanced mode from a structure locator's candidates. Listing, searching and
 * saving then work on the session's FileSystemView. Recover and carve check the report location
 * and output folder before the long work, tie Ctrl+C to stop flags, and end with a summary and an
 * ExitStatus.
 */
#include "cli/CliBrowse.h"

#include "cli/CliArguments.h"

#include "browse/BrowseOperations.h"
#include "cli/CliMessages.h"
#include "cli/CliOutput.h"
#include "cli/CliReport.h"
#include "core/NumberText.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/advanced/StructureSearch.h"
#include "jobs/CarveJob.h"
#include "jobs/RecoverJob.h"
#include "jobs/ScanJob.h"
#include "raw/CarvedView.h"
#include "raw/SignatureFile.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeListRules.h"
#include "volumes/VolumeScan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace imagrex::cli {
namespace {

// The command line never waits for an answer: questions are answered Yes,
// silently; a message of the writer shows only with --verbose.
class CliDialogs final : public UserDialogs {
public:
    explicit CliDialogs(TerminalProgress& console) : m_console(console) {}
    void showMessage(const std::string& text, MessageIcon) override {
        if (m_console.verbosity() == Verbosity::Verbose) m_console.printMessage(escapedText(text));
    }
    // Every question is answered Yes, so a writer's question never waits for a reply on the
    // command line.
    bool askYesNo(const std::string&, MessageIcon) override { return true; }
    // An empty text stands for no folder chosen; chooseFile below answers the same way.
    std::string chooseFolder(const std::string&) override { return {}; }
    std::string chooseFile(const std::string&, const std::string&) override { return {}; }
    void openUrl(const std::string&) override {}
    void endApplication(int) override {}

private:
    TerminalProgress& m_console;
};

// An image, its chosen volume and the scanned reader.
struct Session {
    explicit Session(Verbosity verbosity) : console(verbosity) {}
    // The session's fields are initialized in declaration order, so console exists before scan,
    // which is constructed with it, uses it.
    WizardState state;
    OpenedImage image;
    VolumeRecord volume;
    TerminalProgress console;
    // The Advanced mode's reader lives here; the view works on it.
    std::unique_ptr<StructureLocator> locator;
    ScanJob scan{console};
    // Points at the scan's view; null until openSessionVolume sets it after opening the scan.
    FileSystemView* view = nullptr;
};

// The scan options as the user typed them, for a hint that repeats them.
std::string scanWords(const Arguments& o) {
    // Each word carries its leading space, so the result can follow "volumes" directly; typed
    // values are escaped as in the other messages.
    std::string words;
    if (o.has("--gpt")) words += " --gpt";
    if (o.has("--advanced")) words += " --advanced";
    for (const char* valued : {"--start", "--end"})
        if (o.has(valued)) words += std::string(" ") + valued + " " + escapedText(o.value(valued));
    if (o.has("--no-skip")) words += " --no-skip";
    return words;
}

// --volume N names a row as `volumes` numbers them: 0, 1, 2, ...
int checkVolumeRow(const Arguments& o, const CommandSyntax& syntax) {
    // Only the form of the number is checked here; whether such a row exists is known only after
    // the volume scan.
    if (o.has("--volume") && !isDecimalNumber(o.value("--volume")))
        return usageError("--volume needs a row number as `volumes` prints it (0, 1, 2, ...), not " +
                              escapedText(o.value("--volume")),
                          &syntax);
    return kDone;
}

// Checks the words that choose the volume, the mode and the entry, before
// anything is read; returns an exit status (kDone when they are fine).
int checkSelection(const Arguments& o, const CommandSyntax& syntax) {
    // Without --mode the standard mode is assumed, the same default openSessionVolume uses.
    std::string mode = o.has("--mode") ? o.value("--mode") : "standard";
    if (mode != "standard" && mode != "deep" && mode != "advanced")
        return usageError("--mode takes standard, deep or advanced", &syntax);
    for (const char* choice : {"--candidate", "--cluster", "--heap"}) {
        if (!o.has(choice)) continue;
        // The advanced choices are refused under the other modes, e.g. --candidate 1 with --mode
        // deep.
        if (mode != "advanced") return usageError(std::string(choice) + " belongs to --mode advanced", &syntax);
        if (!isDecimalNumber(o.value(choice))) return usageError(std::string(choice) + " needs a number", &syntax);
    }
    // A volume needs either a row or all three hand-given values: "--start 2048 --size 512"
    // without --fs is refused.
    if (!o.has("--volume") && !(o.has("--start") && o.has("--size") && o.has("--fs")))
        return usageError("choose a volume with --volume N, or --start SECTOR --size MB --fs KIND", &syntax);
    if (int status = checkVolumeRow(o, syntax); status != kDone) return status;
    if (o.has("--path") && o.has("--id")) return usageError("--path and --id choose the same thing: give one", &syntax);
    if (o.has("--id") && !isDecimalNumber(o.value("--id")))
        return usageError("--id needs an entry id as `ls` prints it (a decimal number)", &syntax);
    return kDone;
}

// Opens the image; returns an exit status (kDone on success).
int openSessionImage(const Arguments& o, Session& s) {
    // at(0) is safe to call because every caller has already required exactly one or two
    // positional words.
    const std::string& path = o.positional.at(0);
    s.image = openCommandImage(path, s.state, o, s.console);
    // A null reader means the image could not be opened, which is exit status kUnreadable.
    return s.image.reader ? kDone : kUnreadable;
}

std::string lastSectorText(std::uint64_t totalSectors) {
    // The last sector is totalSectors - 1, e.g. 2048 sectors give "2047"; an empty disk gets its
    // own text instead of a wrapped subtraction.
    return totalSectors == 0 ? std::string("none (the disk is empty)") : unsignedText(totalSectors - 1);
}

} // namespace

int checkScanRange(const VolumeScanOptions& scan, std::uint64_t totalSectors, const CommandSyntax& syntax) {
    // Only the advanced sector scan takes a range; the other scans ignore start and end.
    if (!scan.advanced) return kDone;
    // An endSector of 0 counts as no end given, so only a positive end is compared: --start 100
    // --end 50 is refused.
    if (scan.endSector > 0 && scan.startSector > scan.endSector)
        return usageError("--start " + integerText(scan.startSector) + " is past --end " + integerText(scan.endSector) +
                              ": the scan would cover no sector",
                          &syntax);
    // startSector was parsed from digits, so it is non-negative and the cast keeps its value; on a
    // disk of 2048 sectors --start 2048 is refused.
    if (std::uint64_t(scan.startSector) >= totalSectors)
        return usageError("--start " + integerText(scan.startSector) + " is past the disk's end: its last sector is " +
                              lastSectorText(totalSectors),
                          &syntax);
    return kDone;
}

namespace {

// Finds the chosen volume on the opened image; returns an exit status (kDone
// on success). With anyFileSystem (carving) a volume of an unknown file
// system is taken too, and a volume given by hand needs no --fs.
int findSessionVolume(const Arguments& o, const CommandSyntax& syntax, Session& s, bool anyFileSystem = false) {
    if (o.has("--volume")) {
        // The rows are numbered as `volumes` with the same scan lists them:
        // a scan option that scan would refuse is not passed over silently.
        if (o.has("--advanced") && o.has("--gpt")) return usageError("--gpt and --advanced are different scans", &syntax);
        if (!o.has("--advanced") && (o.has("--start") || o.has("--end") || o.has("--no-skip")))
            return usageError("with --volume N, --start, --end and --no-skip belong to --advanced", &syntax);
        VolumeScanOptions scan;
        scan.advanced = o.has("--advanced");
        scan.gpt = o.has("--gpt");
        scan.skipVolumes = !o.has("--no-skip");
        if (o.has("--start") && !decimalNumber(o.value("--start"), scan.startSector))
            return usageError("--start needs a sector number", &syntax);
        if (o.has("--end") && !decimalNumber(o.value("--end"), scan.endSector))
            return usageError("--end needs a sector number", &syntax);
        if (int status = checkScanRange(scan, s.state.totalSectors, syntax); status != kDone) return status;
        std::int64_t row = 0;
        // checkSelection already proved the row's form, so this failure path only reuses
        // checkVolumeRow for its message.
        if (!decimalNumber(o.value("--volume"), row)) return checkVolumeRow(o, syntax);
        // The volume table is scanned again for each command, with the same options `volumes`
        // would be given, so rows come out alike.
        VolumeScanResult found = scanVolumes(*s.image.reader, s.state.totalSectors, scan, s.console);
        s.console.finish();
        auto match = std::find_if(found.volumes.begin(), found.volumes.end(),
                                  [&](const VolumeRecord& r) { return r.volumeName == integerText(row); });
        if (match == found.volumes.end()) {
            // The hint repeats the user's scan words so that the command it suggests lists the
            // same rows.
            s.console.printError("no volume " + escapedText(o.value("--volume")) + " on this disk; `imagrex-cli volumes" +
                                 scanWords(o) + " " + escapedText(o.positional.at(0)) + "` lists them");
            return kUnreadable;
        }
        s.volume = *match;
    } else {
        std::int64_t start = 0, size = 0;
        // Sizes in MB and start sectors must both be plain digits; customVolume receives them as
        // typed.
        if (!decimalNumber(o.value("--start"), start) || !decimalNumber(o.value("--size"), size))
            return usageError("--start and --size need numbers", &syntax);
        if (std::uint64_t(start) >= s.state.totalSectors)
            return usageError("--start " + integerText(start) + " is past the disk's end: its last sector is " +
                                  lastSectorText(s.state.totalSectors),
                              &syntax);
        // Carving reads any volume as raw bytes, so a missing --fs becomes "RAW"; other commands
        // pass --fs unchanged, and an unknown text is refused below.
        const std::string kind = anyFileSystem && !o.has("--fs") ? std::string("RAW") : o.value("--fs");
        auto custom = customVolume(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(size), kind);
        if (!custom) return usageError("--fs names no known file system: " + o.value("--fs"), &syntax);
        s.volume = *custom;
    }
    // A volume whose file system is unknown cannot be listed or recovered; only carving, with
    // anyFileSystem set, goes on with it.
    if (!anyFileSystem && isUnknownFileSystem(s.volume.fileSystem)) {
        s.console.printError("the file system of volume " + escapedText(s.volume.volumeName) +
                             " is not known, so its files cannot be read; when you know it, give it with --start " +
                             integerText(static_cast<std::int64_t>(s.volume.startSector)) + " --size MB --fs KIND");
        return kUnreadable;
    }
    if (!anyFileSystem) {
        // A volume whose file system is known but not read (per kKind, the last five kinds) is
        // refused, with carve offered instead.
        if (std::optional<std::string> contents = unreadVolumeContents(s.volume.fileSystem)) {
            s.console.printError("volume " + escapedText(s.volume.volumeName) + " holds " + *contents +
                                 ", which cannot be read; `imagrex-cli carve` finds files in it by their contents");
            return kUnreadable;
        }
    }
    return kDone;
}

// Opens the Advanced mode's locator of the session's volume; returns an exit status.
int openLocator(Session& s) {
    // A null locator carries a refusal text explaining why the volume cannot be searched, which is
    // printed escaped.
    OpenedLocator opened = openStructureLocator(s.state.readerOptions(), *s.image.reader, s.volume, s.console);
    if (!opened.locator) {
        s.console.printError(escapedText(opened.refusal));
        return kUnreadable;
    }
    s.locator = std::move(opened.locator);
    return kDone;
}

// The locator's search for at least max candidates of each kind. An
// interrupt ends it early; stopped says so.
void searchStructures(Session& s, std::int64_t max, bool* stopped = nullptr) {
    // Ctrl+C is tied to the locator's stop flag only while this object lives, that is, during the
    // search alone.
    StopOnInterrupt interrupt(s.locator->checkpoint().stopFlag());
    s.locator->search(max);
    s.console.finish();
    // stopped lets the caller tell a list cut short by an interrupt from a complete one.
    if (stopped) *stopped = s.locator->checkpoint().stopRequested();
}

// --cluster as a volume of the kind can have it: sectors per cluster, a
// power of two up to the largest cluster of its file system (FAT 64 KiB,
// NTFS 2 MiB); on exFAT the exponent of that count, up to 32 MiB clusters.
int checkClusterChoice(const Arguments& o, const CommandSyntax& syntax, FileSystemKind kind) {
    if (!o.has("--cluster")) return kDone;
    std::int64_t value = 0;
    // checkSelection already proved the text is digits, so the parse cannot fail and its result is
    // not tested.
    decimalNumber(o.value("--cluster"), value);
    const std::string given = "--cluster " + escapedText(o.value("--cluster"));
    // On exFAT the value is an exponent: 0 means 1 sector per cluster, 16 means 65536 sectors, 32
    // MiB with 512-byte sectors; negatives cannot reach here.
    if (kind == FileSystemKind::ExFat) {
        if (value > 16)
            return usageError(given + " is out of range: on exFAT it is the exponent of the sectors per cluster, 0 to 16",
                              &syntax);
        return kDone;
    }
    const std::int64_t most = kind == FileSystemKind::Ntfs ? 4096 : 128;
    const char* system = kind == FileSystemKind::Ntfs ? "NTFS" : "FAT";
    // A power of two has one set bit, so value & (value - 1) is 0: 8 & 7 = 0 passes, 12 & 11 = 8
    // is refused, and 0 or values above the limit are refused too.
    if (value < 1 || value > most || (value & (value - 1)) != 0)
        return usageError(given + " is not a cluster size of " + system + ": give the sectors per cluster, a power of two " +
                              "from 1 to " + integerText(most),
                          &syntax);
    return kDone;
}

// The Advanced mode: the search, then a view that parses from the choice.
int openAdvancedView(const Arguments& o, const CommandSyntax& syntax, Session& s) {
    std::int64_t candidate = 0, heap = 0;
    if (o.has("--candidate")) decimalNumber(o.value("--candidate"), candidate);
    if (o.has("--heap")) decimalNumber(o.value("--heap"), heap);
    if (int status = openLocator(s); status != kDone) return status;
    if (int status = checkClusterChoice(o, syntax, s.locator->kind()); status != kDone) return status;
    bool stopped = false;
    // The search is asked for enough entries to reach the chosen ones: --candidate 5 asks for at
    // least 6; with no choices the default count from maxFileSystemsFrom applies.
    searchStructures(s, std::max<std::int64_t>({maxFileSystemsFrom(""), candidate + 1, heap}), &stopped);
    // A stopped search may lack the chosen candidate, so the command ends with kSomeFailed before
    // any choice is made.
    if (stopped) {
        s.console.printError("the search for structures to parse from was stopped");
        return kSomeFailed;
    }
    const StructureOffer& offer = s.locator->offer();
    // candidate is non-negative, so the cast keeps it; with 3 candidates found, --candidate 3 is
    // refused.
    if (std::size_t(candidate) >= offer.candidates.size()) {
        s.console.printError("the search found " + countText(offer.candidates.size(), "candidate", "candidates") +
                             ", so there is no candidate " + integerText(candidate) + "; `imagrex-cli candidates` lists them");
        return kUnreadable;
    }
    // Heap starts are checked only when the offer has a heap choice; otherwise the value is passed
    // on in choice unchecked.
    if (offer.heapChoice && std::size_t(heap) >= offer.heaps.size()) {
        s.console.printError("the search found " + countText(offer.heaps.size(), "heap start", "heap starts") +
                             ", so there is no heap start " + integerText(heap));
        return kUnreadable;
    }
    StructureChoice choice;
    choice.candidate = candidate;
    choice.heap = heap;
    // Without --cluster the first offered cluster size is used, or an empty text when the search
    // offered none.
    choice.clusterText = o.has("--cluster") ? o.value("--cluster")
                         : offer.clusterChoices.empty() ? std::string() : offer.clusterChoices.front();
    s.scan.open(*s.locator, choice);
    return kDone;
}

// Finds the chosen volume on the opened image and scans it; returns an exit status (kDone on success).
int openSessionVolume(const Arguments& o, const CommandSyntax& syntax, Session& s) {
    if (int status = findSessionVolume(o, syntax, s); status != kDone) return status;
    std::string mode = o.has("--mode") ? o.value("--mode") : "standard";
    // A formatted FAT volume's chains say nothing of the files found: they are read cluster after cluster.
    s.state.driveFormatted = o.has("--formatted") ? 1 : 0;
    if (mode == "advanced") {
        if (int status = openAdvancedView(o, syntax, s); status != kDone) return status;
    } else if (!s.scan.open(*s.image.reader, s.volume, mode == "deep" ? RecoveryMode::Deep : RecoveryMode::Standard,
                            s.state.readerOptions())) {
        s.console.printError(escapedText(s.scan.refusal()));
        return kUnreadable;
    }
    // The view is taken after open and before run, which fills it with the entries it finds.
    s.view = s.scan.view();
    const ScanEnding ending = s.scan.run();
    s.console.finish();
    // A scan that finds no entry of the volume's file system counts as an unreadable volume.
    if (!ending.found) {
        s.console.printError("no entries of its file system were found on volume " + escapedText(s.volume.volumeName));
        return kUnreadable;
    }
    return kDone;
}

// Opens the image, finds the chosen volume and scans it; returns an exit status (kDone on success).
int openSession(const Arguments& o, const CommandSyntax& syntax, Session& s) {
    if (int status = openSessionImage(o, s); status != kDone) return status;
    return openSessionVolume(o, syntax, s);
}

// Makes the report's temporary file (when there is a report) and the output
// folder, and proves that the folder takes files; returns an exit status
// (kDone when both are there, kSomeFailed when an output cannot be written).
int beginOutput(bool withReport, ReportFile& report, const std::string& out, Session& s) {
    std::string error;
    // The report's temporary file is begun before the folder is prepared; either failure ends the
    // command with kSomeFailed before any file is written.
    if (withReport && !report.begin(error)) {
        s.console.printError(error);
        return kSomeFailed;
    }
    // prepareOutputFolder returns empty text on success and the reason for refusal otherwise.
    if (std::string refused = prepareOutputFolder(out); !refused.empty()) {
        s.console.printError(refused);
        return kSomeFailed;
    }
    return kDone;
}

using Located = LocatedEntry;

std::vector<FileSystemView::Entry> childrenOf(FileSystemView& view, FileSystemView::Entry entry) {
    // A negative entry stands for no chosen entry, so the volume's top level is listed instead.
    return entry < 0 ? view.topLevel() : view.children(entry);
}

int locate(const Arguments& o, Session& s, Located& at) {
    // --path and --id are never both given here: checkSelection refused that pair earlier.
    if (o.has("--path")) {
        auto found = locatePath(*s.view, o.value("--path"));
        if (!found) {
            s.console.printError("no entry has the path " + escapedText(o.value("--path")));
            return kUnreadable;
        }
        at = *found;
    } else if (o.has("--id")) {
        auto found = locateId(*s.view, o.value("--id"));
        if (!found) {
            s.console.printError("no entry has the id " + escapedText(o.value("--id")));
            return kUnreadable;
        }
        at = *found;
    }
    // With neither --path nor --id, at keeps the value it was constructed with.
    return kDone;
}

// Empty UTC text, given when a view has no such time, becomes JSON null rather than an empty
// string.
std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

void printEntry(Session& s, FileSystemView::Entry entry, const std::string& path, bool json) {
    FileSystemView& view = *s.view;
    EntryListTexts t = view.texts(entry);
    bool folder = view.isFolder(entry);
    // Folders always report size 0 whatever the view holds for them.
    std::int64_t size = folder ? 0 : view.size(entry);
    // One JSON object per row, so --json output is JSON Lines; the id is written as a string, not
    // a number.
    if (json) {
        s.console.printRow("{\"id\":" + jsonString(view.id(entry)) + ",\"path\":" + jsonString(path) +
                           ",\"name\":" + jsonString(view.name(entry)) + ",\"type\":\"" + (folder ? "dir" : "file") +
                           "\",\"deleted\":" + (view.isDeleted(entry) ? "true" : "false") + ",\"size\":" +
                           integerText(size) + ",\"created\":" + jsonString(t.created) + ",\"accessed\":" +
                           jsonString(t.accessed) + ",\"modified\":" + jsonString(t.modified) + ",\"attributes\":" +
                           jsonString(t.attributes) + ",\"createdUtc\":" + jsonOrNull(t.createdUtc) +
                           ",\"accessedUtc\":" + jsonOrNull(t.accessedUtc) + ",\"modifiedUtc\":" +
                           jsonOrNull(t.modifiedUtc) + "}");
    } else {
        // Thirteen tab-separated columns, in the order of the JSON keys; missing UTC times leave
        // their columns empty.
        s.console.printRow(tsvRow({view.id(entry), path, view.name(entry), folder ? "dir" : "file",
                                   view.isDeleted(entry) ? "deleted" : "live", integerText(size), t.created, t.accessed,
                                   t.modified, t.attributes, t.createdUtc, t.accessedUtc, t.modifiedUtc}));
    }
}

} // namespace

int runLs(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("ls");
    Arguments o;
    if (auto ended = parseCommand(argc, argv, syntax, o)) return *ended;
    if (o.positional.size() != 1) return usageError("ls needs exactly one IMAGE", &syntax);
    if (int status = checkSelection(o, syntax); status != kDone) return status;
    Session s(o.verbosity());
    if (int status = openSession(o, syntax, s); status != kDone) return status;
    Located at;
    if (int status = locate(o, s, at); status != kDone) return status;
    const bool json = o.has("--json"), recursive = o.has("-r");
    FileSystemView& view = *s.view;
    // A chosen entry that is a file prints as the listing's only row; a chosen folder lists its
    // contents, never itself.
    if (at.entry >= 0 && !view.isFolder(at.entry)) {
        printEntry(s, at.entry, at.path, json);
        return kDone;
    }
    // The walk starts from the chosen folder's children, or the top level, with the chosen path as
    // prefix of every printed path.
    walkEntries(view, childrenOf(view, at.entry), at.path, [&](const WalkStep& step) {
        printEntry(s, step.entry, step.path, json);
        // Rows that cannot be written any more end the listing.
        if (s.console.rowsFailed()) return WalkChoice::Stop;
        // Without -r the walk stays on the first level; with it every folder met is entered.
        return recursive ? WalkChoice::Enter : WalkChoice::Skip;
    });
    return kDone;
}

int runSearch(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("search");
    Arguments o;
    if (auto ended = parseCommand(argc, argv, syntax, o)) return *ended;
    // The words IMAGE and PATTERN are both positional, in that order.
    if (o.positional.size() != 2) return usageError("search needs IMAGE and PATTERN", &syntax);
    if (int status = checkSelection(o, syntax); status != kDone) return status;
    Session s(o.verbosity());
    if (int status = openSession(o, syntax, s); status != kDone) return status;
    // The pattern is judged only by searchFiles, after the image is opened and the volume fully
    // scanned, so a bad pattern is told after the scan.
    SearchOutcome found = searchFiles(*s.view, o.positional[1], s.console);
    s.console.finish();
    if (!found.patternAccepted) {
        s.console.printError("the pattern " + escapedText(o.positional[1]) +
                             " is not a regular expression this search understands");
        // An invalid pattern counts as a usage error, kUsage, even though the volume was read.
        return kUsage;
    }
    for (const SearchHit& hit : found.hits) {
        // Plain output is the path alone, escaped; --json gives each hit the full row ls would
        // print.
        if (o.has("--json")) printEntry(s, hit.entry, hit.path, true);
        else s.console.printRow(escapedText(hit.path));
    }
    s.console.printMessage(countText(found.hits.size(), "file matches", "files match"));
    return kDone;
}

int runRecover(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("recover");
    Arguments o;
    if (auto ended = parseCommand(argc, argv, syntax, o)) return *ended;
    if (o.positional.size() != 1) return usageError("recover needs exactly one IMAGE", &syntax);
    // Every word is checked before the image is opened, so a wrong command line costs no reading.
    if (!o.has("--out")) return usageError("recover needs --out DIR", &syntax);
    if (o.has("--all") && (o.has("--path") || o.has("--id")))
        return usageError("--all saves the whole volume: no --path or --id with it", &syntax);
    const std::string reportPath = o.value("--report");
    std::optional<ReportFormat> format = reportFormatOf(reportPath);
    // reportFormatOf gets an empty path when --report is absent; whether format holds a value then
    // decides whether a report is made at all.
    if (o.has("--report") && !format) return usageError("--report FILE ends in .csv or .json", &syntax);
    if (o.has("--force") && !o.has("--report")) return usageError("--force belongs to --report FILE", &syntax);
    if (int status = checkSelection(o, syntax); status != kDone) return status;

    Session s(o.verbosity());
    if (int status = openSessionImage(o, s); status != kDone) return status;
    // The report's place is checked before the volume is read, so a refusal costs nothing.
    ReportFile report;
    std::string error;
    // The report's place is checked against the opened reader too, so the image or one of its
    // files is never chosen as the report.
    if (format && !report.check(reportPath, o.has("--force"), *s.image.reader, error)) {
        s.console.printError(error);
        return kSomeFailed;
    }
    if (int status = openSessionVolume(o, syntax, s); status != kDone) return status;
    Located at;
    if (int status = locate(o, s, at); status != kDone) return status;

    CliDialogs dialogs(s.console);
    RecoverJob job(*s.view, s.console, &dialogs);
    // SHA-256 values are computed only when a report will hold them.
    job.writer().setComputeHashes(format.has_value());
    // From here on an interrupt stops the save at the next piece of a file,
    // and the report says what was done.
    StopOnInterrupt interrupts(job.writer().stopFlag(), &s.view->checkpoint().stopFlag());
    const std::string out = o.value("--out");
    if (int status = beginOutput(format.has_value(), report, out, s); status != kDone) return status;
    const SaveTarget target = SaveTarget::located(*s.view, at);
    // The file count is measured only for this verbose line; without --verbose the run starts
    // directly.
    if (s.console.verbosity() == Verbosity::Verbose)
        s.console.printMessage("recovering " + countText(job.measure(target).files, "file", "files") + " into " + escapedText(out));
    SaveSummary summary = job.run(target, out);
    s.console.finish();

    for (const FileReport& r : summary.reports) {
        // Damaged and failed files go to stderr as errors, skipped ones show only with --verbose,
        // and written ones are only counted.
        if (r.outcome == FileOutcome::Damaged || r.outcome == FileOutcome::Failed)
            s.console.printError(escapedText(r.path) + ": " + escapedText(reportStatusText(r)));
        else if (r.outcome == FileOutcome::Skipped && s.console.verbosity() == Verbosity::Verbose)
            s.console.printMessage(escapedText(r.path) + ": " + escapedText(reportStatusText(r)));
    }
    s.console.printMessage(unsignedText(summary.ok) + " written, " + unsignedText(summary.damaged) + " damaged, " +
                           unsignedText(summary.failed) + " failed, " + unsignedText(summary.skipped) + " skipped" +
                           (summary.stopped ? " (stopped)" : "") + " into " + escapedText(out));
    if (summary.outputFull)
        s.console.printError("the output disk is full: the files after the first one that did not fit were not tried");
    bool reportWritten = true;
    if (format) {
        // The report is committed after a stop or failures too, so it records each file that was
        // tried.
        reportWritten = report.commit(reportText(summary.reports, *format), error);
        if (!reportWritten) s.console.printError(error);
    }
    // kDone needs every file written, the output disk not full and the report, if any, written;
    // anything less is kSomeFailed.
    return summary.allWritten() && !summary.outputFull && reportWritten ? kDone : kSomeFailed;
}

int runCandidates(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("candidates");
    Arguments o;
    if (auto ended = parseCommand(argc, argv, syntax, o)) return *ended;
    if (o.positional.size() != 1) return usageError("candidates needs exactly one IMAGE", &syntax);
    if (int status = checkSelection(o, syntax); status != kDone) return status;
    // --max is checked here, before any reading, since checkSelection does not know it.
    if (o.has("--max") && !isDecimalNumber(o.value("--max"))) return usageError("--max needs a number", &syntax);
    Session s(o.verbosity());
    if (int status = openSessionImage(o, s); status != kDone) return status;
    // No --mode is read: candidates opens the locator directly on the volume, without a
    // file-system scan.
    if (int status = findSessionVolume(o, syntax, s); status != kDone) return status;
    if (int status = openLocator(s); status != kDone) return status;
    bool stopped = false;
    // Empty text asks maxFileSystemsFrom for its default count, 3 of each kind per the usage note.
    searchStructures(s, maxFileSystemsFrom(o.has("--max") ? o.value("--max") : ""), &stopped);
    const StructureOffer& offer = s.locator->offer();
    const bool json = o.has("--json");
    // Offsets are in bytes and sectors are 512 bytes here, e.g. offset 1048576 prints as "1048576
    // (sector 2048)".
    auto place = [](std::int64_t offset) {
        return integerText(offset) + " (sector " + integerText(offset / 512) + ")";
    };
    if (json) {
        std::string row = "{\"candidates\":[";
        // candidates and candidateOffsets are read at the same index, so each text is paired with
        // its own offset.
        for (std::size_t i = 0; i < offer.candidates.size(); ++i)
            row += std::string(i ? "," : "") + "{\"text\":" + jsonString(offer.candidates[i]) +
                   ",\"offset\":" + integerText(offer.candidateOffsets[i]) + "}";
        row += "],\"clusterChoices\":[";
        for (std::size_t i = 0; i < offer.clusterChoices.size(); ++i)
            row += std::string(i ? "," : "") + jsonString(offer.clusterChoices[i]);
        row += "]";
        // The heaps array appears in JSON only when the offer has a heap choice; text output
        // prints the heap rows after the candidates either way.
        if (offer.heapChoice) {
            row += ",\"heaps\":[";
            for (std::size_t i = 0; i < offer.heaps.size(); ++i)
                row += std::string(i ? "," : "") + "{\"text\":" + jsonString(offer.heaps[i]) +
                       ",\"offset\":" + integerText(offer.heapOffsets[i]) + "}";
            row += "]";
        }
        s.console.printRow(row + "}");
    } else {
        for (std::size_t i = 0; i < offer.candidates.size(); ++i)
            s.console.printRow(tsvRow({offer.candidates[i], place(offer.candidateOffsets[i])}));
        for (std::size_t i = 0; i < offer.heaps.size(); ++i)
            s.console.printRow(tsvRow({offer.heaps[i], place(offer.heapOffsets[i])}));
        std::string sizes;
        for (const std::string& choice : offer.clusterChoices) sizes += (sizes.empty() ? "" : " ") + choice;
        // The last text row names the cluster sizes' unit: an exponent when heaps are offered, a
        // plain count otherwise.
        s.console.printRow(tsvRow({offer.heapChoice ? "sectors per cluster (exponent)" : "sectors per cluster", sizes}));
    }
    const std::string counted = candidateCountText(s.locator->kind(), offer.candidates.size(), offer.heaps.size());
    // A stopped search still prints what it found, then ends with kSomeFailed.
    if (stopped) {
        s.console.printError(counted + " before the search was stopped; the lists may lack some");
        return kSomeFailed;
    }
    s.console.printMessage(counted);
    return kDone;
}

int runCarve(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("carve");
    Arguments o;
    if (auto ended = parseCommand(argc, argv, syntax, o)) return *ended;
    if (o.positional.size() != 1) return usageError("carve needs exactly one IMAGE", &syntax);
    if (!o.has("--out")) return usageError("carve needs --out DIR", &syntax);
    const bool wholeDisk = o.has("--whole-disk");
    // Exactly one of the whole disk and a volume selection is allowed: both, or neither, are
    // refused; --fs alone selects nothing.
    if (wholeDisk == (o.has("--volume") || o.has("--start") || o.has("--size")))
        return usageError("choose a volume with --volume N or --start SECTOR --size MB, or the whole disk with --whole-disk",
                          &syntax);
    // A volume given by hand needs --start and --size; unlike the other commands, --fs may be left
    // out.
    if (!wholeDisk && !o.has("--volume") && !(o.has("--start") && o.has("--size")))
        return usageError("a volume given by hand needs --start SECTOR and --size MB", &syntax);
    if (o.has("--no-defaults") && !o.has("--signatures"))
        return usageError("--no-defaults leaves no signatures: give --signatures FILE", &syntax);
    if (int status = checkVolumeRow(o, syntax); status != kDone) return status;
    // size starts at -1 so a failed parse never looks like 0; --size 0 is refused, while a
    // non-numeric size is left for findSessionVolume to refuse.
    if (std::int64_t size = -1; !wholeDisk && !o.has("--volume") && decimalNumber(o.value("--size"), size) && size == 0)
        return usageError("--size 0 leaves nothing to carve: give the volume's size in MB", &syntax);
    const std::string reportPath = o.value("--report");
    std::optional<ReportFormat> format = reportFormatOf(reportPath);
    if (o.has("--report") && !format) return usageError("--report FILE ends in .csv or .json", &syntax);
    if (o.has("--force") && !o.has("--report")) return usageError("--force belongs to --report FILE", &syntax);

    Session s(o.verbosity());
    if (int status = openSessionImage(o, s); status != kDone) return status;
    ReportFile report;
    std::string error;
    // As in recover, the report's place is checked before the volume is read.
    if (format && !report.check(reportPath, o.has("--force"), *s.image.reader, error)) {
        s.console.printError(error);
        return kSomeFailed;
    }
    if (wholeDisk) {
        // The whole disk is treated as one volume, so the carving below needs no volume scan.
        s.volume = CarveJob::wholeDisk(*s.image.reader);
    } else if (int status = findSessionVolume(o, syntax, s, true); status != kDone) {
        return status;
    }
    CarveJob job(*s.image.reader, s.volume, s.console);
    // A volume's bytes are counted in whole megabytes, so a volume smaller than 1 MB gives nothing
    // to carve.
    if (job.volumeBytes() <= 0) {
        s.console.printError(wholeDisk ? std::string("the disk is empty: there is nothing to carve")
                                       : "volume " + escapedText(s.volume.volumeName) +
                                             " holds no whole megabyte on the disk: there is nothing to carve");
        return kUnreadable;
    }
    const std::string defaults = o.has("--no-defaults") ? std::string() : defaultSignaturePath();
    // Missing default definitions are only noted; carving goes on with the --signatures files, and
    // hasSignatures below ends the run when none loaded.
    if (!o.has("--no-defaults") && defaults.empty())
        s.console.printMessage("the default signature definitions (FileSetting.txt) are neither beside the program nor in its share/imagrex folder");
    // every["--signatures"] lists each given file in order; operator[] yields an empty list when
    // none was given.
    for (const DefinitionsLoad& loaded : job.loadDefinitions(defaults, o.every["--signatures"])) {
        if (loaded.load.ok) continue;
        // A broken default file is reported and skipped, while a broken file the user named ends
        // the command with kUnreadable.
        if (loaded.defaults) {
            s.console.printError(signatureLoadText(loaded.path, loaded.load, true));
            continue;
        }
        s.console.printError(signatureLoadText(loaded.path, loaded.load));
        return kUnreadable;
    }
    if (!job.hasSignatures()) {
        s.console.printError("no signature definitions to carve with: give --signatures FILE");
        return kUnreadable;
    }
    // The output is made ready before the scan, which may take long: an output
    // folder that cannot be written is told before it, not after.
    const std::string out = o.value("--out");
    if (int status = beginOutput(format.has_value(), report, out, s); status != kDone) return status;
    CarvedView& view = job.view();
    bool scanStopped = false;
    {
        StopOnInterrupt interrupt(view.checkpoint().stopFlag());
        // job.run returns whether the scan was stopped; the files found up to then are still
        // saved.
        scanStopped = job.run();
    }
    s.console.finish();

    // No dialogs are given, unlike recover: the carved files are saved without questions.
    RecoverJob save(view, s.console);
    save.writer().setComputeHashes(format.has_value());
    StopOnInterrupt interrupts(save.writer().stopFlag(), &view.checkpoint().stopFlag());
    SaveTarget target;
    target.kind = SaveTarget::Kind::Entries;
    // The target is the folders of the categories found, so every carved file is written under its
    // category's folder.
    target.entries = job.foundFolders();
    SaveSummary summary = save.run(target, out);
    s.console.finish();
    for (const FileReport& r : summary.reports)
        if (r.outcome == FileOutcome::Damaged || r.outcome == FileOutcome::Failed)
            s.console.printError(escapedText(r.path) + ": " + escapedText(reportStatusText(r)));
    s.console.printMessage(countText(view.engine().found.size(), "file", "files") + " found" +
                           (scanStopped ? " (the scan was stopped)" : "") + "; " + unsignedText(summary.ok) + " written, " +
                           unsignedText(summary.damaged) + " damaged, " + unsignedText(summary.failed) + " failed" +
                           (summary.stopped ? " (stopped)" : "") + " into " + escapedText(out));
    if (summary.outputFull)
        s.console.printError("the output disk is full: the files after the first one that did not fit were not tried");
    bool reportWritten = true;
    if (format) {
        const ReportColumns more = job.reportColumns();
        // The carve adds its own columns, each file's offset and type, to the common report rows.
        reportWritten = report.commit(reportText(summary.reports, *format, &more), error);
        if (!reportWritten) s.console.printError(error);
    }
    // A stopped scan alone gives kSomeFailed even when every file it found was written.
    return summary.allWritten() && !summary.outputFull && reportWritten && !scanStopped ? kDone : kSomeFailed;
}

} // namespace imagrex::cli
