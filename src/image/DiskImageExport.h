#pragma once

#include "image/ImageInformation.h"

#include <cstdint>
#include <string>

namespace imagrex {

class Checkpoint;
class ProgressSink;
class readWriteInterface;
struct WizardState;

// Texts of the export, as the user sees them.
inline constexpr const char* kImageSavedStatus = "Image Saved,Choose any one of the mode and click next.";
inline constexpr const char* kInsufficientSpaceMessage = "Insufficient Disk Space in saving Location";
inline constexpr const char* kImageFileCannotBeCreatedMessage = "Disk Image file cannot be created";
inline constexpr const char* kInformationLostMessage = "Information lost, please click Back button and parse again";
inline constexpr const char* kSufficientSpaceReminder =
    "Make sure you have sufficient disk space at saving location of Image File";
inline constexpr const char* kChooseFolderTitle = "Please choose a folder.";

// The message for an output that failed with errno error: the insufficient
// space message for a full disk or quota, else "The image could not be
// saved: " and the system's text (a read-only, missing or special folder).
std::string exportFailureMessage(int error);

// Bytes copied per step; the progress bar moves every two steps.
inline constexpr std::uint32_t kExportChunkBytes = 5 * 1024 * 1024;

enum class ExportResult { Saved, Stopped, Failed };

struct ExportOutcome {
    ExportResult result = ExportResult::Failed;
    std::string status;  // the status line the export ended with
    std::string message; // text for a message box, empty when there is none
    std::string detail;  // the system's reason, when there is one
    int errorNumber = 0; // errno of a failed read or write
    bool imageFault = false; // the image could not be opened or read (otherwise: the output failed)
    std::uint64_t bytesCopied = 0;
};

// The text a message box shows for an outcome: its message, with the detail
// on a line of its own when the message does not say it already.
std::string exportMessageText(const ExportOutcome& outcome);

struct ExportOptions {
    // Replace an existing output file (only once the copy is complete).
    // Without it an existing file is never touched.
    bool replaceExisting = false;
};

// The output name for an image exported into folder: the image file's name +
// ".img", or when that exists "1" + name + ".img", "2" + ..., the first free
// one. "Recovered_diskimg.img" (and "1Recovered_diskimg.img", ...) when the
// image path has no file name.
std::string exportOutputPath(const std::string& folder, const std::string& imagePath);

// The export worker. When the image page chose the image (imageSourcePage is
// 142), it builds a reader of kind for imagePath in the wizard state, opens it
// and copies the whole disk into outputPath; at the end the wizard state holds
// no reader and totalSectors is 0. The copy passes checkpoint once per
// chunk: it waits there while the checkpoint is paused, and a stop request
// ends it (and is cleared). A stopped or failed export removes its partial file.
ExportOutcome exportDiskImage(WizardState& state, ImageKind kind, const std::string& imagePath,
                              const std::string& outputPath, const ExportOptions& options, ProgressSink& progress,
                              Checkpoint& checkpoint);

// The copy itself, from an opened reader: totalSectors sectors of the disk
// into outputPath as a flat file of exactly totalSectors * 512 bytes.
ExportOutcome copyDiskImage(const readWriteInterface& reader, std::uint64_t totalSectors,
                            const std::string& outputPath, const ExportOptions& options, ProgressSink& progress,
                            Checkpoint& checkpoint);

// "%Ld MB of %s MB or %Lf GB of %s GB Saved" for done of total bytes.
std::string exportProgressText(std::uint64_t doneBytes, std::uint64_t totalBytes);

} // namespace imagrex
