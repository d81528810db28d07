#include "cli/CliBrowse.h"

#include "cli/CliArguments.h"

#include "browse/BrowseOperations.h"
#include "browse/NtfsView.h"
#include "cli/CliOutput.h"
#include "core/NumberText.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "fs/ntfs/ntfs.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeListRules.h"
#include "volumes/VolumeScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace imagrex::cli {
namespace {



bool number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
}

// Questions are answered Yes; their text and messages go to stderr.
class CliDialogs final : public UserDialogs {
public:
    explicit CliDialogs(bool quiet) : m_quiet(quiet) {}
    void showMessage(const std::string& text, MessageIcon) override {
        if (!m_quiet) std::fprintf(stderr, "%s\n", text.c_str());
    }
    bool askYesNo(const std::string& text, MessageIcon) override {
        if (!m_quiet) std::fprintf(stderr, "%s yes\n", text.c_str());
        return true;
    }
    std::string chooseFolder(const std::string&) override { return {}; }
    std::string chooseFile(const std::string&, const std::string&) override { return {}; }
    void openUrl(const std::string&) override {}
    void endApplication(int) override {}

private:
    bool m_quiet;
};

// An image, its chosen volume and the scanned reader.
struct Session {
    WizardState state;
    OpenedImage image;
    VolumeRecord volume;
    std::unique_ptr<TerminalProgress> progress;
    std::unique_ptr<ntfs> reader;
    std::unique_ptr<FileSystemView> view;
};

const std::set<std::string> kSelectionFlags = {"--gpt", "--advanced", "--no-skip", "--quiet", "--json", "-r", "--all"};
const std::set<std::string> kSelectionValues = {"--volume", "--start", "--end", "--size", "--fs", "--mode", "--path", "--id",
                                                "--out", "--report", "--candidate", "--cluster", "--heap"};

// Opens the image, finds the chosen volume and scans it; returns an exit status (kDone on success).
int openSession(const Arguments& o, Session& s) {
    const std::string& path = o.positional.at(0);
    bool quiet = o.has("--quiet");
    s.progress = std::make_unique<TerminalProgress>(quiet);
    s.image = openImage(path, s.state);
    if (!s.image.reader) {
        std::fprintf(stderr, "%s\n", s.image.message.c_str());
        if (s.image.systemError) std::fprintf(stderr, "imagrex-cli: %s: %s\n", path.c_str(), std::strerror(s.image.systemError));
        return kUnreadable;
    }
    std::string mode = o.has("--mode") ? o.value("--mode") : "standard";
    if (mode == "advanced") return usageError("--mode advanced is not available yet");
    if (mode != "standard" && mode != "deep") return usageError("--mode takes standard or deep");

    if (o.has("--volume")) {
        VolumeScanOptions scan;
        scan.advanced = o.has("--advanced");
        scan.gpt = o.has("--gpt");
        scan.skipVolumes = !o.has("--no-skip");
        std::uint64_t v = 0;
        if (o.has("--start")) {
            if (!number(o.value("--start"), v)) return usageError("--start needs a sector number");
            scan.startSector = static_cast<std::int64_t>(v);
        }
        if (o.has("--end")) {
            if (!number(o.value("--end"), v)) return usageError("--end needs a sector number");
            scan.endSector = static_cast<std::int64_t>(v);
        }
        VolumeScanResult found = scanVolumes(*s.image.reader, s.state.totalSectors, scan, *s.progress);
        s.progress->finish();
        auto match = std::find_if(found.volumes.begin(), found.volumes.end(),
                                  [&](const VolumeRecord& r) { return r.volumeName == o.value("--volume"); });
        if (match == found.volumes.end()) {
            std::fprintf(stderr, "please select a valid volume.\n");
            return kUnreadable;
        }
        s.volume = *match;
    } else if (o.has("--start") && o.has("--size") && o.has("--fs")) {
        std::uint64_t start = 0, size = 0;
        if (!number(o.value("--start"), start) || !number(o.value("--size"), size))
            return usageError("--start and --size need numbers");
        auto custom = customVolume(start, size, o.value("--fs"));
        if (!custom) return usageError("--fs names no known file system: " + o.value("--fs"));
        s.volume = *custom;
    } else {
        return usageError("choose a volume with --volume N, or --start SECTOR --size MB --fs KIND");
    }
    if (isUnknownFileSystem(s.volume.fileSystem)) {
        std::fprintf(stderr, "can not parse unknown volume\n");
        return kUnreadable;
    }
    std::string kind = s.volume.fileSystem;
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (kind != "NTFS") {
        std::fprintf(stderr, "imagrex-cli: reading %s volumes is not available yet\n", s.volume.fileSystem.c_str());
        return kUnreadable;
    }
    s.reader = std::make_unique<ntfs>(s.state, *s.image.reader, s.volume, *s.progress);
    s.reader->scan(mode == "deep" ? ntfs::Mode::Deep : ntfs::Mode::Standard);
    s.progress->finish();
    if (s.reader->entries.size() <= 1) {
        std::fprintf(stderr, "imagrex-cli: no NTFS entries were found on this volume\n");
        return kUnreadable;
    }
    s.view = std::make_unique<NtfsView>(*s.reader);
    restoreRecycleBinNames(*s.view);
    return kDone;
}

using Located = LocatedEntry;

std::vector<FileSystemView::Entry> childrenOf(FileSystemView& view, FileSystemView::Entry entry) {
    return entry < 0 ? view.topLevel() : view.children(entry);
}

int locate(const Arguments& o, Session& s, Located& at) {
    if (o.has("--path") && o.has("--id")) return usageError("--path and --id choose the same thing: give one");
    if (o.has("--path")) {
        auto found = locatePath(*s.view, o.value("--path"));
        if (!found) {
            std::fprintf(stderr, "imagrex-cli: no entry has the path %s\n", o.value("--path").c_str());
            return kUnreadable;
        }
        at = *found;
    } else if (o.has("--id")) {
        auto found = locateId(*s.view, o.value("--id"));
        if (!found) {
            std::fprintf(stderr, "imagrex-cli: no entry has the id %s\n", o.value("--id").c_str());
            return kUnreadable;
        }
        at = *found;
    }
    return kDone;
}

std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

void printEntry(FileSystemView& view, FileSystemView::Entry entry, const std::string& path, bool json) {
    EntryListTexts t = view.texts(entry);
    bool folder = view.isFolder(entry);
    std::int64_t size = folder ? 0 : view.size(entry);
    if (json) {
        std::printf("{\"id\":%s,\"path\":%s,\"name\":%s,\"type\":\"%s\",\"deleted\":%s,\"size\":%s,\"created\":%s,"
                    "\"accessed\":%s,\"modified\":%s,\"attributes\":%s,\"createdUtc\":%s,\"accessedUtc\":%s,"
                    "\"modifiedUtc\":%s}\n",
                    jsonString(view.id(entry)).c_str(), jsonString(path).c_str(), jsonString(view.name(entry)).c_str(),
                    folder ? "dir" : "file", view.isDeleted(entry) ? "true" : "false", integerText(size).c_str(),
                    jsonString(t.created).c_str(), jsonString(t.accessed).c_str(), jsonString(t.modified).c_str(),
                    jsonString(t.attributes).c_str(), jsonOrNull(t.createdUtc).c_str(), jsonOrNull(t.accessedUtc).c_str(),
                    jsonOrNull(t.modifiedUtc).c_str());
    } else {
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", view.id(entry).c_str(), path.c_str(),
                    view.name(entry).c_str(), folder ? "dir" : "file", view.isDeleted(entry) ? "deleted" : "live",
                    integerText(size).c_str(), t.created.c_str(), t.accessed.c_str(), t.modified.c_str(),
                    t.attributes.c_str(), t.createdUtc.c_str(), t.accessedUtc.c_str(), t.modifiedUtc.c_str());
    }
}

} // namespace

int runLs(int argc, char** argv) {
    Arguments o;
    std::string error;
    if (!parseArguments(argc, argv, kSelectionFlags, kSelectionValues, o, error)) return usageError(error);
    if (o.positional.size() != 1) return usageError("ls needs exactly one IMAGE");
    Session s;
    if (int status = openSession(o, s); status != kDone) return status;
    Located at;
    if (int status = locate(o, s, at); status != kDone) return status;
    const bool json = o.has("--json"), recursive = o.has("-r");
    FileSystemView& view = *s.view;
    if (at.entry >= 0 && !view.isFolder(at.entry)) {
        printEntry(view, at.entry, at.path, json);
        return kDone;
    }
    std::function<void(FileSystemView::Entry, const std::string&, int)> list = [&](FileSystemView::Entry folder,
                                                                                   const std::string& prefix, int depth) {
        for (FileSystemView::Entry child : childrenOf(view, folder)) {
            std::string path = prefix + "/" + view.name(child);
            printEntry(view, child, path, json);
            if (recursive && view.isFolder(child) && view.isWalked(child) && depth < 4096) list(child, path, depth + 1);
        }
    };
    list(at.entry, at.path, 0);
    return kDone;
}

int runSearch(int argc, char** argv) {
    Arguments o;
    std::string error;
    if (!parseArguments(argc, argv, kSelectionFlags, kSelectionValues, o, error)) return usageError(error);
    if (o.positional.size() != 2) return usageError("search needs IMAGE and PATTERN");
    Session s;
    if (int status = openSession(o, s); status != kDone) return status;
    SearchOutcome found = searchFiles(*s.view, o.positional[1], *s.progress);
    s.progress->finish();
    if (!found.patternAccepted) {
        std::fprintf(stderr, "%s\n", kPatternRefused);
        return kUsage;
    }
    for (const SearchHit& hit : found.hits) {
        if (o.has("--json")) printEntry(*s.view, hit.entry, hit.path, true);
        else std::printf("%s\n", hit.path.c_str());
    }
    if (!o.has("--quiet")) std::fprintf(stderr, "Searching Finished\n");
    return kDone;
}

int runRecover(int argc, char** argv) {
    Arguments o;
    std::string error;
    if (!parseArguments(argc, argv, kSelectionFlags, kSelectionValues, o, error)) return usageError(error);
    if (o.positional.size() != 1) return usageError("recover needs exactly one IMAGE");
    if (!o.has("--out")) return usageError("recover needs --out DIR");
    if (o.has("--all") && (o.has("--path") || o.has("--id"))) return usageError("--all saves the whole volume: no --path or --id with it");
    std::string report = o.value("--report");
    if (!report.empty() && !report.ends_with(".csv") && !report.ends_with(".json"))
        return usageError("--report FILE ends in .csv or .json");
    Session s;
    if (int status = openSession(o, s); status != kDone) return status;
    Located at;
    if (int status = locate(o, s, at); status != kDone) return status;

    std::error_code ec;
    std::filesystem::create_directories(o.value("--out"), ec);
    if (!std::filesystem::is_directory(o.value("--out"))) {
        std::fprintf(stderr, "Please select valid output folder\n");
        return kUsage;
    }
    CliDialogs dialogs(o.has("--quiet"));
    RecoveryWriter writer(*s.view, *s.progress, &dialogs);
    writer.setComputeHashes(!report.empty());
    SaveSummary summary;
    if (at.entry >= 0 && !s.view->isFolder(at.entry))
        summary = writer.saveFile(at.entry, o.value("--out"), at.path);
    else if (at.entry >= 0)
        summary = writer.saveFolder(at.entry, o.value("--out"), at.path);
    else
        summary = writer.saveEntries(s.view->topLevel(), o.value("--out"), "");
    s.progress->finish();

    auto statusText = [](const FileReport& r) -> std::string {
        switch (r.outcome) {
        case FileOutcome::Ok: return "ok";
        case FileOutcome::Damaged: return "damaged: " + r.reason;
        case FileOutcome::Failed: return "failed: " + r.reason;
        case FileOutcome::Skipped: return "skipped: " + r.reason;
        }
        return "failed";
    };
    if (!report.empty()) {
        std::ofstream out(report, std::ios::trunc);
        if (report.ends_with(".csv")) {
            auto csv = [](const std::string& text) {
                std::string quoted = "\"";
                for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                return quoted + "\"";
            };
            out << "path,size,deleted,sha256,status\n";
            for (const FileReport& r : summary.reports)
                out << csv(r.path) << ',' << r.size << ',' << (r.deleted ? "true" : "false") << ',' << r.sha256 << ','
                    << csv(statusText(r)) << '\n';
        } else {
            out << "[\n";
            for (std::size_t i = 0; i < summary.reports.size(); ++i) {
                const FileReport& r = summary.reports[i];
                out << "{\"path\":" << jsonString(r.path) << ",\"size\":" << r.size
                    << ",\"deleted\":" << (r.deleted ? "true" : "false") << ",\"sha256\":" << jsonOrNull(r.sha256)
                    << ",\"status\":" << jsonString(statusText(r)) << '}' << (i + 1 < summary.reports.size() ? "," : "")
                    << '\n';
            }
            out << "]\n";
        }
        if (!out) std::fprintf(stderr, "imagrex-cli: the report %s could not be written\n", report.c_str());
    }
    if (!o.has("--quiet")) {
        for (const FileReport& r : summary.reports)
            if (r.outcome != FileOutcome::Ok) std::fprintf(stderr, "%s: %s\n", r.path.c_str(), statusText(r).c_str());
        std::fprintf(stderr, "%s written, %s damaged, %s failed, %s skipped%s\n", unsignedText(summary.ok).c_str(),
                     unsignedText(summary.damaged).c_str(), unsignedText(summary.failed).c_str(),
                     unsignedText(summary.skipped).c_str(), summary.stopped ? " (stopped)" : "");
        if (summary.allWritten()) std::fprintf(stderr, "work done\n");
    }
    return summary.failed > 0 || summary.stopped ? kSomeFailed : kDone;
}

} // namespace imagrex::cli
