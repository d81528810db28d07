#include "app/Artwork.h"
#include "app/CVexmendApp.h"
#include "app/QtUserDialogs.h"
#include "core/AppInfo.h"
#include "core/TextFormat.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: imagrex [IMAGE]\n"
    "Opens the recovery wizard, with IMAGE (a VDI, VHD, VHDX, VMDK, QCOW2 or raw disk image) chosen on its\n"
    "first page. The image is only ever read.\n"
    "  --help      this text\n"
    "  --version   the program's name and version\n"
    "Qt's own options (-platform NAME, -style NAME, ...) are accepted too.\n"
    "imagrex-cli does the same work on the command line; man imagrex tells more.\n";

// --help and --version answer before Qt starts, so they work without a display.
bool answeredOnTheTerminal(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("imagrex (%s) %s\n", std::string(imagrex::kApplicationName).c_str(),
                        std::string(imagrex::kApplicationVersion).c_str());
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    if (answeredOnTheTerminal(argc, argv)) return 0;
    imagrex::pinLocalTimeZone();
    QApplication application(argc, argv);
    // The settings (the window's size and place) live under these names.
    QApplication::setOrganizationName(QStringLiteral("Tavrix"));
    QApplication::setApplicationName(QStringLiteral("Tavrix Imagrex"));
    QApplication::setApplicationVersion(QStringLiteral("17.0"));
    // Ties the windows to the installed desktop entry (task bar icon, Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("imagrex"));
    QApplication::setWindowIcon(imagrex::artworkIcon(QStringLiteral("imagrex")));
    // Pages are hidden and shown as the user moves on; the application ends
    // only when the user closes it.
    QApplication::setQuitOnLastWindowClosed(false);

    imagrex::QtUserDialogs dialogs;
    imagrex::CVexmendApp app(dialogs);
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    if (!app.start(arguments)) return 0;
    return QApplication::exec();
}
