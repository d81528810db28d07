#include "TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// The offscreen platform says this of every window it shows; it means nothing here.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    qt_message_output(type, context, message);
}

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
    qInstallMessageHandler(quietHandler);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
