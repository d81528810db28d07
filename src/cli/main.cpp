// imagrex-cli: the command-line front end. stdout carries data only; the
// command line's own messages and the progress bar go to stderr.

#include "cli/CliArguments.h"
#include "cli/CliBrowse.h"
#include "cli/CliMessages.h"
#include "cli/CliOutput.h"
#include "core/Checkpoint.h"
#include "core/NumberText.h"
#include "core/TextFormat.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/DiskImageExport.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeListRules.h"
#include "volumes/VolumeScan.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace imagrex::cli {
namespace {

// A geometry field becomes a bare JSON number only when it is all decimal digits and at most 18 of
// them, which always fits a signed 64-bit value: "63" gives 63, while "-1", "16a" or a 19-digit
// text stay quoted strings, and an empty text gives null.
std::string jsonNumberOrText(const std::string& text) {
    if (text.empty()) return "null";
    for (char c : text)
        if (c < '0' || c > '9') return jsonString(text);
    return text.size() > 18 ? jsonString(text) : text;
}

// Opens the image and prints either one JSON object or one labelled line per field, then one line
// for each parent image.
int runInfo(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("info");
    Arguments args;
    // parseCommand returns a status when the parse ends the command by itself, for a usage error
    // or a help request; nothing is opened then.
    if (auto ended = parseCommand(argc, argv, syntax, args)) return *ended;
    if (args.positional.size() != 1) return usageError("info needs exactly one IMAGE", &syntax);
    const std::string& path = args.positional[0];
    TerminalProgress console(args.verbosity());

    WizardState state;
    OpenedImage image = openCommandImage(path, state, args, console);
    if (!image.reader) return kUnreadable;
    ImageInformation info = image.reader->information();
    const char* container = imageKindName(info.kind);
    // A snapshot or differencing image reads through its parents: nearest first.
    std::vector<std::pair<std::string, const char*>> parents;
    // The walk goes upward from the nearest parent; a parent without files is listed with an empty
    // path.
    for (const readWriteInterface* p = image.reader->parent(); p; p = p->parent())
        parents.emplace_back(p->files().empty() ? std::string() : p->files().front()->path(), imageKindName(p->kind()));
    if (args.has("--json")) {
        std::string chain;
        for (const auto& [file, kind] : parents)
            chain += std::string(chain.empty() ? "" : ",") + "{\"path\":" + jsonString(file) + ",\"container\":" + jsonString(kind) + "}";
        // diskBytes comes from the reader rather than from the image information, and only the
        // JSON form carries it.
        console.printRow("{\"container\":" + jsonString(container) + ",\"version\":" + jsonString(info.version) +
                         ",\"sizeMB\":" + unsignedText(info.sizeMB) + ",\"diskBytes\":" +
                         unsignedText(image.reader->diskBytes()) + ",\"sectorsPerTrack\":" +
                         jsonNumberOrText(info.sectorsPerTrack) + ",\"heads\":" + jsonNumberOrText(info.heads) +
                         ",\"cylinders\":" + jsonNumberOrText(info.cylinders) + ",\"parents\":[" + chain + "]}");
    } else {
        console.printRow(std::string("Container: ") + container);
        console.printRow("File Format Version: " + escapedText(info.version));
        console.printRow("Size of HDD: " + unsignedText(info.sizeMB) + " MB");
        // The text rows print the geometry fields escaped as they are, without the JSON typing of
        // jsonNumberOrText.
        console.printRow("Sector per track: " + escapedText(info.sectorsPerTrack));
        console.printRow("Head: " + escapedText(info.heads));
        console.printRow("Cylinder: " + escapedText(info.cylinders));
        for (const auto& [file, kind] : parents) console.printRow(std::string("Parent: ") + escapedText(file) + " (" + kind + ")");
    }
    return kDone;
}

// A text field of the JSON rows that has no value when it is empty.
std::string jsonTextOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string volumeLine(const VolumeRecord& volume, bool json) {
    // The label and the partition name are JSON's only: the tab-separated row keeps its four columns.
    if (json)
        return "{\"volume\":" + jsonString(volume.volumeName) + ",\"fileSystem\":" + jsonString(volume.fileSystem) +
               ",\"sizeText\":" + jsonString(volume.sizeText) + ",\"sizeMB\":" + integerText(leadingNumber(volume.sizeText)) +
               ",\"startSector\":" + unsignedText(volume.startSector) + ",\"label\":" + jsonTextOrNull(volume.label) +
               ",\"partitionName\":" + jsonTextOrNull(volume.partitionName) + "}";
    return tsvRow({volume.volumeName, volume.fileSystem, volume.sizeText, unsignedText(volume.startSector)});
}

// Prints each volume the sector scan finds the moment it is found, with its label.
class PrintingVolumeSink final : public VolumeSink {
public:
    PrintingVolumeSink(TerminalProgress& console, const ByteSource& disk, bool json)
        : m_console(console), m_disk(disk), m_json(json) {}
    void volumeFound(const VolumeRecord& volume) override {
        VolumeRecord labelled = volume;
        // The label is read from the disk only for JSON, because the tab-separated row has no
        // column for it; the copy leaves the scan's record untouched.
        if (m_json) labelled.label = volumeLabel(m_disk, volume);
        m_console.printRow(volumeLine(labelled, m_json));
    }

private:
    TerminalProgress& m_console;
    const ByteSource& m_disk;
    bool m_json;
};

// Checks the scan options, opens the image, runs the chosen scan and prints one row per volume,
// followed by a summary on stderr.
int runVolumes(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("volumes");
    Arguments args;
    if (auto ended = parseCommand(argc, argv, syntax, args)) return *ended;
    if (args.positional.size() != 1) return usageError("volumes needs exactly one IMAGE", &syntax);
    VolumeScanOptions options;
    options.advanced = args.has("--advanced");
    options.gpt = args.has("--gpt");
    // Skipping is on unless --no-skip is given.
    options.skipVolumes = !args.has("--no-skip");
    if (options.advanced && options.gpt) return usageError("--gpt and --advanced are different scans", &syntax);
    // --start, --end and --no-skip tune only the sector scan, so they are refused without
    // --advanced.
    if (!options.advanced && (args.has("--start") || args.has("--end") || args.has("--no-skip")))
        return usageError("--start, --end and --no-skip belong to --advanced", &syntax);
    if (args.has("--start") && !decimalNumber(args.value("--start"), options.startSector))
        return usageError("--start needs a sector number", &syntax);
    if (args.has("--end") && !decimalNumber(args.value("--end"), options.endSector))
        return usageError("--end needs a sector number", &syntax);
    const bool json = args.has("--json");
    const std::string& path = args.positional[0];
    TerminalProgress console(args.verbosity());

    WizardState state;
    OpenedImage image = openCommandImage(path, state, args, console);
    if (!image.reader) return kUnreadable;
    // The range can be checked against the disk's size only after the image is open and
    // totalSectors is known.
    if (int status = checkScanRange(options, state.totalSectors, syntax); status != kDone) return status;
    PrintingVolumeSink sink(console, *image.reader, json);
    // The sector scan announces its volumes as it finds them; the tables' volumes come as one list.
    VolumeScanResult result = scanVolumes(*image.reader, state.totalSectors, options, console, options.advanced ? &sink : nullptr);
    console.finish();
    // For the table volumes the labels are read in one pass after the scan, and only for JSON.
    if (!options.advanced && json) readVolumeLabels(*image.reader, result.volumes);
    if (!options.advanced)
        for (const VolumeRecord& volume : result.volumes) console.printRow(volumeLine(volume, json));
    // Rows found before the read error are already printed; the error follows them and the status
    // marks the image as unreadable.
    if (result.error != 0) {
        console.printError(std::string("the scan stopped at a sector that cannot be read: ") + std::strerror(result.error));
        return kUnreadable;
    }
    // The summary goes through printMessage to stderr, so it is silent when quiet and stdout
    // carries rows only.
    if (!result.volumes.empty())
        console.printMessage(countText(result.volumes.size(), "volume", "volumes") + " found");
    else if (options.advanced)
        console.printMessage("the sector scan found no volume");
    else
        console.printMessage("no volume found in the partition tables; `imagrex-cli volumes --advanced " + escapedText(path) +
                             "` searches the whole disk for file systems");
    return kDone;
}

// Works out the output name, copies the disk image into it as a flat file, then reports Saved,
// Stopped or Failed with matching exit statuses.
int runExport(int argc, char** argv) {
    const CommandSyntax& syntax = commandSyntax("export");
    Arguments args;
    if (auto ended = parseCommand(argc, argv, syntax, args)) return *ended;
    std::string outputPath;
    if (args.has("--into")) {
        if (args.positional.size() != 1) return usageError("export --into DIR takes exactly one IMAGE", &syntax);
        // --into always picks a name that is free, so replacing has no meaning there.
        if (args.has("--force")) return usageError("--force does not go with --into (it always picks a free name)", &syntax);
        // exportOutputPath makes the name from the folder and the image's path.
        outputPath = exportOutputPath(args.value("--into"), args.positional[0]);
    } else {
        if (args.positional.size() != 2) return usageError("export needs IMAGE and OUTFILE (or --into DIR)", &syntax);
        outputPath = args.positional[1];
        // The flat image is written into a file it can seek in and leave
        // holes in; standard output is neither, and a file named "-" is
        // never made by mistake.
        if (outputPath == "-")
            return usageError("export writes the flat image into a file, not to standard output: give OUTFILE a name "
                              "(./- for a file named -)",
                              &syntax);
    }
    const std::string& imagePath = args.positional[0];
    TerminalProgress console(args.verbosity());

    WizardState state;
    OpenedImage image = openCommandImage(imagePath, state, args, console);
    if (!image.reader) return kUnreadable;
    ExportOptions options;
    options.replaceExisting = args.has("--force");
    // SIGINT or SIGTERM set this flag while interrupts lives, which covers the whole copy; the
    // checkpoint is how copyDiskImage sees it.
    std::atomic<bool> stop{false};
    StopOnInterrupt interrupts(stop);
    Checkpoint checkpoint(stop);
    ExportOutcome outcome = copyDiskImage(*image.reader, state.totalSectors, outputPath, options, console, checkpoint);
    // The bar is cleared before any of the closing messages or the row.
    console.finish();

    const std::string output = escapedText(outputPath);
    switch (outcome.result) {
    case ExportResult::Saved:
        console.printMessage("saved the disk image to " + output);
        // On success the output's path is the only row on stdout, for scripts; the message for the
        // user goes to stderr.
        console.printRow(output);
        return kDone;
    case ExportResult::Stopped:
        console.printError("the export was stopped; the partial file " + output + " was removed");
        return kSomeFailed;
    case ExportResult::Failed: break;
    }
    // detail is preferred when it is present; message is the fallback.
    std::string reason = !outcome.detail.empty() ? outcome.detail : outcome.message;
    // A fault in reading the image exits with kUnreadable; a fault in writing the output exits
    // with kSomeFailed.
    if (outcome.imageFault) {
        console.printError("cannot read the disk image " + escapedText(imagePath) + ": " + reason + "; " + output +
                           " was not written");
        return kUnreadable;
    }
    // EEXIST without --force means the output name was already taken, and the message names both
    // ways around it.
    if (outcome.errorNumber == EEXIST && !options.replaceExisting)
        console.printError(output + " exists; give --force to replace it, or --into DIR for a free name");
    else
        console.printError("cannot write " + output + ": " + reason);
    return kSomeFailed;
}

} // namespace
} // namespace imagrex::cli

namespace {

// Dispatches on the first word. Help followed by a known command name prints that command's full
// usage; otherwise it prints the general usage.
int runCommand(int argc, char** argv) {
    using namespace imagrex::cli;
    if (argc < 2) return usageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        // An unknown name after help yields a null syntax and therefore the general usage.
        const CommandSyntax* syntax = argc > 2 ? findCommand(argv[2]) : nullptr;
        std::fputs(syntax ? usageText(*syntax, true).c_str() : usageText().c_str(), stdout);
        return kDone;
    }
    if (command == "--version") {
        std::fputs(versionText().c_str(), stdout);
        return kDone;
    }
    if (command == "info") return runInfo(argc, argv);
    if (command == "export") return runExport(argc, argv);
    if (command == "volumes") return runVolumes(argc, argv);
    if (command == "ls") return runLs(argc, argv);
    if (command == "recover") return runRecover(argc, argv);
    if (command == "search") return runSearch(argc, argv);
    if (command == "candidates") return runCandidates(argc, argv);
    if (command == "carve") return runCarve(argc, argv);
    // A word that matches no command is a usage error naming it.
    return usageError("unknown command " + command);
}

} // namespace

int main(int argc, char** argv) {
    imagrex::pinLocalTimeZone();
    // A file larger than the user's file-size limit fails with EFBIG and is
    // reported like any failed file, instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that closed the pipe on standard output makes the writes fail
    // with EPIPE, which is told, instead of the signal ending the program
    // without a word.
    std::signal(SIGPIPE, SIG_IGN);
    // The command's status passes through finishStandardOutput, which flushes stdout and turns a 0
    // into kSomeFailed when the data did not arrive.
    return imagrex::cli::finishStandardOutput(runCommand(argc, argv));
}
