#include "app/messagealerts.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <functional>

namespace {

// One tray icon and one shown message for the whole process.
QPointer<QSystemTrayIcon>& trayIcon()
{
    static QPointer<QSystemTrayIcon> icon;
    return icon;
}

QString& lastShownId()
{
    static QString id;
    return id;
}

int& badgeNumber()
{
    static int number = 0;
    return number;
}

QPointer<QWidget>& lastAlerted()
{
    static QPointer<QWidget> window;
    return window;
}

// Runs the step on the alerts object from the event loop; platform callbacks
// may hold no reference to it, and it may be gone by then.
void queueOnAlerts(std::function<void(MessageAlerts&)> step)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [step = std::move(step)] {
            QCoreApplication* application = QCoreApplication::instance();
            if (!application)
                return;
            auto* alerts = application->findChild<MessageAlerts*>(QStringLiteral("messageAlerts"),
                                                                  Qt::FindDirectChildrenOnly);
            if (alerts)
                step(*alerts);
        },
        Qt::QueuedConnection);
}

} // namespace

MessageAlerts::MessageAlerts(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("messageAlerts"));
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
}

MessageAlerts::~MessageAlerts() = default;

void MessageAlerts::deliverPushToken(const QString& provider, const QString& token, const QString& environment)
{
    queueOnAlerts([provider, token, environment](MessageAlerts& alerts) {
        alerts.acceptPushToken(provider, token, environment);
    });
}

void MessageAlerts::reportPushDenied()
{
    queueOnAlerts([](MessageAlerts& alerts) { emit alerts.pushAccessDenied(); });
}

void MessageAlerts::openFromNotification(const QString& id)
{
    queueOnAlerts([id](MessageAlerts& alerts) { alerts.openNotification(id); });
}

QString MessageAlerts::shownNotification()
{
    return lastShownId();
}

void MessageAlerts::trayMessageClicked()
{
    openFromNotification(lastShownId());
}

int MessageAlerts::applicationBadge()
{
    return badgeNumber();
}

QWidget* MessageAlerts::alertedWindow()
{
    return lastAlerted();
}

bool MessageAlerts::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LanguageChange
        && !languageChangePending) {
        languageChangePending = true;
        QTimer::singleShot(0, this, [this] { languageChangePending = false; });
    }
    return false;
}

void MessageAlerts::setAccount(const QString& next)
{
    if (next == account)
        return;
    if (!account.isEmpty())
        unregisterPlatformNotifications();
    account = next;
    enabled = false;
    pendingConversation.clear();
    notificationId.clear();
    unread = 0;
    clearTrayMessage();
    setApplicationBadge(0);
}

void MessageAlerts::setEnabled(bool effectiveEnabled)
{
    if (effectiveEnabled && !account.isEmpty()) {
        if (!enabled) {
            enabled = true;
            registerPlatformNotifications();
        }
        return;
    }
    if (!enabled)
        return;
    enabled = false;
    notificationId.clear();
    pendingConversation.clear();
    unregisterPlatformNotifications();
    clearTrayMessage();
}

void MessageAlerts::setUnreadCount(int total)
{
    unread = qMax(total, 0);
    setApplicationBadge(unread);
    if (unread == 0) {
        notificationId.clear();
        pendingConversation.clear();
        clearTrayMessage();
    }
}

void MessageAlerts::notifyMessage(const QString& forAccount, bool group, const QString& conversation, int count)
{
    if (!enabled || forAccount != account || conversation.isEmpty() || count <= 0)
        return;
    notificationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    pendingConversation = conversation;
    pendingGroup = group;
    showTrayMessage(notificationId);
}

void MessageAlerts::applicationActivated()
{
    if (enabled)
        registerPlatformNotifications();
}

void MessageAlerts::openNotification(const QString& id)
{
    if (id.isEmpty() || id != notificationId || account.isEmpty())
        return;
    notificationId.clear();
    emit conversationRequested(account, pendingGroup, pendingConversation);
}

void MessageAlerts::acceptPushToken(const QString& provider, const QString& token, const QString& environment)
{
    if (!enabled || token.isEmpty())
        return;
    if (provider == QLatin1String("apns"))
        emit pushTokenAvailable(QStringLiteral("ios"), provider, token, environment);
    else if (provider == QLatin1String("fcm"))
        emit pushTokenAvailable(QStringLiteral("android"), provider, token, environment);
}

void MessageAlerts::showTrayMessage(const QString& id)
{
    lastShownId() = id;
    const QString text = QCoreApplication::translate("Notifications", "你有新消息");
    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
        QPointer<QSystemTrayIcon>& icon = trayIcon();
        if (!icon) {
            icon = new QSystemTrayIcon(QGuiApplication::windowIcon(), QCoreApplication::instance());
            icon->setToolTip(QStringLiteral("Velmor"));
            // The click opens the message on screen at click time, not the one
            // shown when the icon was made.
            connect(icon, &QSystemTrayIcon::messageClicked, icon, &MessageAlerts::trayMessageClicked);
        }
        icon->setVisible(true);
        icon->showMessage(QStringLiteral("Velmor"), text, QSystemTrayIcon::NoIcon, 10000);
        return;
    }
    if (QWidget* window = QApplication::activeWindow()) {
        lastAlerted() = window;
        QApplication::alert(window, 0);
    }
}

void MessageAlerts::clearTrayMessage()
{
    lastShownId().clear();
    if (trayIcon()) {
        trayIcon()->hide();
        delete trayIcon();
    }
}

// The desktop has no push registration of its own.
void MessageAlerts::registerPlatformNotifications() {}
void MessageAlerts::unregisterPlatformNotifications() {}

void MessageAlerts::setApplicationBadge(int number)
{
    badgeNumber() = number;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        application->setBadgeNumber(number);
#endif
}
