/*
 * Keeps imageReaderPath in step with imageReader: whenever the reader is dropped or replaced, its
 * path is cleared with it.
 */
#include "core/WizardState.h"

#include <utility>

namespace imagrex {

WizardState::WizardState() = default;
WizardState::~WizardState() = default;

void WizardState::replaceReader(std::shared_ptr<readWriteInterface> reader) {
    imageReader.reset();
    imageReaderPath.clear();
    imageReader = std::move(reader);
}

void WizardState::releaseReader() {
    imageReader.reset();
    imageReaderPath.clear();
    totalSectors = 0;
}

} // namespace imagrex
