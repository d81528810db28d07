#pragma once

namespace imagrex {

struct WizardState;
class UserDialogs;

// What every page reaches: the shared wizard state and the user's dialogs.
struct WizardContext {
    WizardState& state;
    UserDialogs& dialogs;
};

// Page numbers of the wizard's pages.
inline constexpr int kScanModePageNumber = 152;
inline constexpr int kVolumeListPageNumber = 134;
inline constexpr int kRecoveryModePageNumber = 136;
inline constexpr int kStructureChoicePageNumber = 153;
inline constexpr int kScanPageNumber = 139;
inline constexpr int kRawRecoveryPageNumber = 151;

} // namespace imagrex
