#include "app/Artwork.h"
#include "app/CVexmendApp.h"
#include "app/QtUserDialogs.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrix Imagrex"));
    QApplication::setApplicationVersion(QStringLiteral("17.0"));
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
