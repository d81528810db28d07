// imagrex-cli: the command-line front end. stdout carries data only; status
// lines, messages and the progress bar go to stderr.

#include "cli/CliArguments.h"
#include "cli/CliBrowse.h"
#include "cli/CliOutput.h"
#include "core/AppInfo.h"
#include "core/NumberText.h"
#include "core/WizardState.h"
#include "image/DiskImageExport.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeListRules.h"
#include "volumes/VolumeScan.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace imagrex::cli {
namespace {


std::atomic<bool> g_stop{false};

extern "C" void onInterrupt(int) { g_stop.store(true, std::memory_order_relaxed); }


void say(bool quiet, const std::string& text) {
    if (!quiet && !text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
}

void reportOpenFailure(const std::string& path, const std::string& message, int systemError) {
    std::fprintf(stderr, "%s\n", message.c_str());
    if (systemError != 0) std::fprintf(stderr, "imagrex-cli: %s: %s\n", path.c_str(), std::strerror(systemError));
}

std::string jsonNumberOrText(const std::string& text) {
    if (text.empty()) return "null";
    for (char c : text)
        if (c < '0' || c > '9') return jsonString(text);
    return text.size() > 18 ? jsonString(text) : text;
}

int runInfo(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!parseArguments(argc, argv, {"--json", "--quiet"}, {}, args, error)) return usageError(error);
    if (args.positional.size() != 1) return usageError("info needs exactly one IMAGE");
    const std::string& path = args.positional[0];

    WizardState state;
    OpenedImage image = openImage(path, state);
    if (!image.reader) {
        reportOpenFailure(path, image.message, image.systemError);
        return kUnreadable;
    }
    ImageInformation info = image.reader->information();
    const char* container = imageKindName(info.kind);
    if (args.has("--json")) {
        std::printf("{\"container\":%s,\"version\":%s,\"sizeMB\":%s,\"diskBytes\":%s,\"sectorsPerTrack\":%s,"
                    "\"heads\":%s,\"cylinders\":%s}\n",
                    jsonString(container).c_str(), jsonString(info.version).c_str(),
                    unsignedText(info.sizeMB).c_str(), unsignedText(image.reader->diskBytes()).c_str(),
                    jsonNumberOrText(info.sectorsPerTrack).c_str(), jsonNumberOrText(info.heads).c_str(),
                    jsonNumberOrText(info.cylinders).c_str());
    } else {
        std::printf("Container: %s\n", container);
        std::printf("File Format Version: %s\n", info.version.c_str());
        std::printf("Size of HDD: %s MB\n", unsignedText(info.sizeMB).c_str());
        std::printf("Sector per track: %s\n", info.sectorsPerTrack.c_str());
        std::printf("Head: %s\n", info.heads.c_str());
        std::printf("Cylinder: %s\n", info.cylinders.c_str());
    }
    return kDone;
}

std::string volumeLine(const VolumeRecord& volume, bool json) {
    if (json)
        return "{\"volume\":" + jsonString(volume.volumeName) + ",\"fileSystem\":" + jsonString(volume.fileSystem) +
               ",\"sizeText\":" + jsonString(volume.sizeText) + ",\"sizeMB\":" + integerText(leadingNumber(volume.sizeText)) +
               ",\"startSector\":" + unsignedText(volume.startSector) + "}";
    return volume.volumeName + "\t" + volume.fileSystem + "\t" + volume.sizeText + "\t" + unsignedText(volume.startSector);
}

// Prints each volume the sector scan finds the moment it is found.
class PrintingVolumeSink final : public VolumeSink {
public:
    explicit PrintingVolumeSink(bool json) : m_json(json) {}
    void volumeFound(const VolumeRecord& volume) override {
        std::printf("%s\n", volumeLine(volume, m_json).c_str());
        std::fflush(stdout);
    }

private:
    bool m_json;
};

bool parseSector(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
    value = std::stoll(text);
    return true;
}

int runVolumes(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!parseArguments(argc, argv, {"--json", "--quiet", "--gpt", "--advanced", "--no-skip"}, {"--start", "--end"},
                        args, error))
        return usageError(error);
    if (args.positional.size() != 1) return usageError("volumes needs exactly one IMAGE");
    VolumeScanOptions options;
    options.advanced = args.has("--advanced");
    options.gpt = args.has("--gpt");
    options.skipVolumes = !args.has("--no-skip");
    if (options.advanced && options.gpt) return usageError("--gpt and --advanced are different scans");
    if (!options.advanced && (args.has("--start") || args.has("--end") || args.has("--no-skip")))
        return usageError("--start, --end and --no-skip belong to --advanced");
    if (args.has("--start") && !parseSector(args.value("--start"), options.startSector))
        return usageError("--start needs a sector number");
    if (args.has("--end") && !parseSector(args.value("--end"), options.endSector))
        return usageError("--end needs a sector number");
    const bool json = args.has("--json");
    const std::string& path = args.positional[0];

    WizardState state;
    OpenedImage image = openImage(path, state);
    if (!image.reader) {
        std::fprintf(stderr, "file not opened..\n");
        reportOpenFailure(path, image.message, image.systemError);
        return kUnreadable;
    }
    TerminalProgress progress(args.has("--quiet") || !options.advanced);
    PrintingVolumeSink sink(json);
    VolumeScanResult result = scanVolumes(*image.reader, state.totalSectors, options, progress, &sink);
    progress.finish();
    if (!options.advanced)
        for (const VolumeRecord& volume : result.volumes) std::printf("%s\n", volumeLine(volume, json).c_str());
    if (result.error != 0) {
        std::fprintf(stderr, "imagrex-cli: the scan stopped at a sector that cannot be read: %s\n",
                     std::strerror(result.error));
        return kUnreadable;
    }
    if (!args.has("--quiet"))
        std::fprintf(stderr, "%s\n", result.volumes.empty() ? "No volume found." : "Finished Scanning.");
    return kDone;
}

int runExport(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!parseArguments(argc, argv, {"--force", "--quiet"}, {"--into"}, args, error)) return usageError(error);
    const bool quiet = args.has("--quiet");
    std::string outputPath;
    if (args.has("--into")) {
        if (args.positional.size() != 1) return usageError("export --into DIR takes exactly one IMAGE");
        if (args.has("--force")) return usageError("--force does not go with --into (it always picks a free name)");
        outputPath = exportOutputPath(args.value("--into"), args.positional[0]);
    } else {
        if (args.positional.size() != 2) return usageError("export needs IMAGE and OUTFILE (or --into DIR)");
        outputPath = args.positional[1];
    }
    const std::string& imagePath = args.positional[0];

    int systemError = 0;
    ImageKind kind = detectImageKind(imagePath, &systemError);
    if (kind == ImageKind::None) {
        reportOpenFailure(imagePath, systemError ? kInvalidHandleMessage : notAnImageMessage(imagePath), systemError);
        return kUnreadable;
    }

    WizardState state;
    state.imageSourcePage = kImagePageNumber;
    ExportOptions options;
    options.replaceExisting = args.has("--force");
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    TerminalProgress progress(quiet);
    ExportOutcome outcome = exportDiskImage(state, kind, imagePath, outputPath, options, progress, g_stop);
    progress.finish();

    switch (outcome.result) {
    case ExportResult::Saved:
        say(quiet, outcome.status);
        std::printf("%s\n", outputPath.c_str());
        return kDone;
    case ExportResult::Stopped:
        say(quiet, outcome.status);
        return kSomeFailed;
    case ExportResult::Failed: break;
    }
    if (!outcome.status.empty()) std::fprintf(stderr, "%s\n", outcome.status.c_str());
    if (!outcome.message.empty()) std::fprintf(stderr, "%s\n", outcome.message.c_str());
    if (!outcome.detail.empty()) std::fprintf(stderr, "imagrex-cli: %s: %s\n", outputPath.c_str(), outcome.detail.c_str());
    return outcome.imageFault ? kUnreadable : kSomeFailed;
}

} // namespace
} // namespace imagrex::cli

int main(int argc, char** argv) {
    using namespace imagrex::cli;
    if (argc < 2) return usageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s (command line)\n%s", std::string(imagrex::kApplicationTitle).c_str(), kUsageText);
        return kDone;
    }
    if (command == "info") return runInfo(argc, argv);
    if (command == "export") return runExport(argc, argv);
    if (command == "volumes") return runVolumes(argc, argv);
    if (command == "ls") return runLs(argc, argv);
    if (command == "recover") return runRecover(argc, argv);
    if (command == "search") return runSearch(argc, argv);
    return usageError("unknown command " + command);
}
