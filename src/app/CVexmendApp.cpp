#include "app/CVexmendApp.h"

#include "app/VhdInputDialog.h"
#include "core/UserDialogs.h"

#include <QFileInfo>
#include <QSettings>

namespace imagrex {

CVexmendApp::CVexmendApp(UserDialogs& dialogs, const std::string& lockFolder)
    : m_dialogs(dialogs), m_instance(lockFolder), m_context{m_state, dialogs} {}

// The image page owns every later page (each is the child of its opener),
// so this ends them all; their workers are stopped and waited for. The
// window's place is kept for the next run first.
CVexmendApp::~CVexmendApp() {
    if (!m_imagePage) return;
    QSettings settings;
    m_imagePage->place().save(settings);
}

bool CVexmendApp::start(const QStringList& arguments) {
    m_state.rootName = "ROOT";
    m_state.totalSectors = 0;
    if (m_instance.anotherRunning()) {
        m_dialogs.showMessage(kAnotherInstanceMessage);
        return false;
    }
    m_imagePage = std::make_unique<VhdInputDialog>(m_context);
    m_state.driveFormatted = 0;
    QSettings settings;
    m_imagePage->place().load(settings);
    m_imagePage->showInPlace();
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1Char('-'))) continue;
        // Opened on the page's worker while the page is already shown.
        m_imagePage->openImage(QFileInfo(argument).absoluteFilePath());
        break;
    }
    return true;
}

} // namespace imagrex
