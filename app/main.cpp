#include "app/mainwindow.h"
#include "app/messagealerts.h"
#include "app/runtimecheck.h"
#include "conversation_view/openedcopies.h"
#include "kit/interfacelanguage.h"
#include "kit/livelanguage.h"
#include "updater/startuphandover.h"
#include "updater/updatecontroller.h"
#include "updater/updatestore.h"

#include "buildsettings.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstring>

namespace {

void printLine(FILE* stream, const QByteArray& text)
{
    const QByteArray line = text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}

void prepare(QTranslator& translator)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    if (!installTranslators(QCoreApplication::instance(), &translator))
        qWarning("Could not load the Velmor English translation");
    // Through the pixmap cache, so that the pages showing the same picture decode it only once.
    QGuiApplication::setWindowIcon(QIcon(QPixmap(QStringLiteral(":/icons/kivane.png"))));
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray buildNumber = QByteArray::number(VELMOR_BUILD_NUMBER);
    if (argc == 2 && std::strcmp(argv[1], "--velmor-release-id") == 0) {
        printLine(stdout, buildNumber);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--check-runtime") == 0) {
        // The self-check needs no widgets.
        QGuiApplication application(argc, argv);
        QTranslator translator;
        prepare(translator);
        return checkRuntime();
    }

    QApplication application(argc, argv);
    QTranslator translator;
    prepare(translator);

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.contains(QStringLiteral("--velmor-release-id"))) {
        printLine(stdout, buildNumber);
        return 0;
    }
    if (arguments.contains(QStringLiteral("--update-status"))) {
        printLine(stdout, updateStatusJson().toUtf8());
        return 0;
    }
    const qsizetype install = arguments.indexOf(QStringLiteral("--install-update"));
    if (install >= 0) {
        if (install + 1 >= arguments.size())
            return 2;
        const QString message = installLocalUpdate(arguments.at(install + 1));
        if (message.isEmpty())
            return 0;
        printLine(stderr, message.toUtf8());
        return 1;
    }
    if (arguments.contains(QStringLiteral("--check-runtime")))
        return checkRuntime();
    if (!arguments.contains(QStringLiteral("--velmor-original")) && startStagedVersion())
        return 0;

    // Decrypted copies a crashed run handed out are not left lying around.
    removeStaleOpenedDirectories();

    // The sign-in page on screen first; the rest of the window follows.
    MainWindow window(MainWindow::Build::FirstPageFirst);
    MessageAlerts alerts(&application);
    QObject::connect(&window, &MainWindow::notificationAccountChanged, &alerts, &MessageAlerts::setAccount);
    QObject::connect(&window, &MainWindow::notificationPreferencesChanged, &alerts, &MessageAlerts::setEnabled);
    QObject::connect(&window, &MainWindow::unreadCountChanged, &alerts, &MessageAlerts::setUnreadCount);
    QObject::connect(&window, &MainWindow::messageNotificationRequested, &alerts, &MessageAlerts::notifyMessage);
    QObject::connect(&alerts, &MessageAlerts::conversationRequested, &window, &MainWindow::openConversation);
    QObject::connect(&alerts, &MessageAlerts::pushTokenAvailable, &window, &MainWindow::registerPushToken);
    QObject::connect(&alerts, &MessageAlerts::pushAccessDenied, &window, &MainWindow::handlePushDenied);
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &alerts,
                     [&alerts](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             alerts.applicationActivated();
                     });

    installUpdateController(&window);
    // What was added after the window's own capture (the update menu) is
    // captured with the rest of the window.
    LiveLanguage::attachLater(&window);
    window.show();
    QTimer::singleShot(600, &application, &confirmUpdateChild);
    return application.exec();
}
