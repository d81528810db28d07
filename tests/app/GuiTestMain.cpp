#include "TestSupport.h"

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// The offscreen platform says this of every window it shows; it means nothing here.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    qt_message_output(type, context, message);
}

// Every test starts from empty settings: what one test's wizard kept (its
// window's size and place) does not reach the next.
class FreshSettings final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        QSettings settings;
        settings.clear();
    }
};

} // namespace

// The pages need a QApplication; without a display they draw offscreen.
int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Without a runtime folder Qt makes one in the temporary folder and leaves
    // it there; the tests bring their own and remove it when they end.
    std::optional<imagrex::test::TempDir> runtime;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        runtime.emplace();
        setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    // The wizard keeps its settings in a folder of the tests, never in the user's.
    imagrex::test::TempDir settingsFolder;
    const QString settingsPath = QString::fromStdString(settingsFolder.path().string());
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, settingsPath);
    qInstallMessageHandler(quietHandler);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setOrganizationName(QStringLiteral("Tavrix"));
    QApplication::setApplicationName(QStringLiteral("Tavrix Imagrex"));
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshSettings);
    return RUN_ALL_TESTS();
}
