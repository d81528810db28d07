#pragma once

#include "core/ReaderOptions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imagrex {

class readWriteInterface;

// The values every page and reader shares. The GUI's application object owns
// one; the command line and the tests make their own. Nothing reaches it
// through a global.
struct WizardState {
    WizardState();
    ~WizardState();
    WizardState(const WizardState&) = delete;
    WizardState& operator=(const WizardState&) = delete;

    // The one image reader; replaced, never shared. The reader's class lies in
    // the image layer above this one, so it is held through a shared_ptr: the
    // deleter comes with the pointer from the code that made the reader, and
    // this state is destroyed without seeing the class.
    std::shared_ptr<readWriteInterface> imageReader;
    // The image file imageReader was opened from; "" while it is not open
    // (replaceReader and releaseReader clear it, whoever opens it sets it).
    // A page that finds the reader open on its image reads through it
    // instead of opening the image again.
    std::string imageReaderPath;
    // Size of the virtual disk in 512-byte sectors: whoever opens the reader
    // sets it from the reader's diskBytes().
    std::uint64_t totalSectors = 0;
    // Page number of the page that chose the image (142: the image page).
    std::int32_t imageSourcePage = 0;
    std::uint8_t driveFormatted = 0;
    // Label of every tree's root item.
    std::string rootName = "ROOT";
    // Files the user allowed the chosen image to read as its parent or extent
    // although they lie outside the image's folder and are no disk images
    // (the command line's --parent, the image page's question). Compared with
    // the named files after symbolic links are resolved; the readers get a
    // copy when they are made (ImageOpenOptions).
    std::vector<std::string> allowedNamedFiles;

    // What the file-system readers take from the choices above.
    ReaderOptions readerOptions() const { return {rootName, driveFormatted != 0}; }

    // Deletes the reader held now, then stores the new one.
    void replaceReader(std::shared_ptr<readWriteInterface> reader);
    // Deletes the reader for good: no reader, no disk size.
    void releaseReader();
};

inline constexpr std::int32_t kImagePageNumber = 142;

} // namespace imagrex
