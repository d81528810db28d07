#include "core/WizardState.h"

#include "image/readWriteInterface.h"

namespace imagrex {

WizardState::WizardState() = default;
WizardState::~WizardState() = default;

void WizardState::replaceReader(std::unique_ptr<readWriteInterface> reader) {
    imageReader.reset();
    imageReader = std::move(reader);
}

void WizardState::releaseReader() {
    imageReader.reset();
    totalSectors = 0;
}

} // namespace imagrex
