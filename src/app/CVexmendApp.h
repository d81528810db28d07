#pragma once

#include "app/WizardContext.h"
#include "core/SingleInstance.h"
#include "core/WizardState.h"

#include <QStringList>

#include <memory>

namespace imagrex {

class UserDialogs;
class VhdInputDialog;

inline constexpr const char* kAnotherInstanceMessage = "Another instance of application is already running";

// The application object: makes sure one copy runs, owns the wizard state
// and the first page, and starts the page chain. The wizard's window comes
// at the size and place the user left it at last time (QSettings, with the
// organisation and application names the program sets).
class CVexmendApp {
public:
    // The single-instance lock is taken here, before anything is shown.
    CVexmendApp(UserDialogs& dialogs, const std::string& lockFolder = SingleInstance::lockFolder());
    ~CVexmendApp();

    // Start-up: refuses a second copy (with a message, no page), else shows
    // the image page and starts choosing the image of arguments (the first one
    // that is not an option; the page opens it on its worker). False when the
    // application must end at once.
    bool start(const QStringList& arguments = {});

    WizardState& state() { return m_state; }
    VhdInputDialog* imagePage() const { return m_imagePage.get(); }

private:
    UserDialogs& m_dialogs;
    SingleInstance m_instance;
    WizardState m_state;
    WizardContext m_context;
    std::unique_ptr<VhdInputDialog> m_imagePage;
};

} // namespace imagrex
