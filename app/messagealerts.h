#pragma once

#include <QObject>
#include <QString>

class QWidget;

// Turns the main window's notification requests into one tray message for the
// newest unread message, the application badge and a way back from a clicked
// tray message to its conversation. It reads nothing from the client.
class MessageAlerts : public QObject {
    Q_OBJECT

public:
    explicit MessageAlerts(QObject* parent = nullptr);
    ~MessageAlerts() override;

    // Entry points for platform push callbacks and the tray icon: each queues its
    // step for the object named "messageAlerts" among the application's children.
    static void deliverPushToken(const QString& provider, const QString& token, const QString& environment);
    static void reportPushDenied();
    static void openFromNotification(const QString& id);

    // The id of the tray message on screen; empty when none.
    static QString shownNotification();
    // A click on the tray message: opens the message on screen at click time.
    static void trayMessageClicked();

    // The badge number last given to the application (readable where Qt cannot show it).
    static int applicationBadge();
    // The window last asked for attention in place of a tray message.
    static QWidget* alertedWindow();

    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void setAccount(const QString& account);
    void setEnabled(bool effectiveEnabled);
    void setUnreadCount(int total);
    void notifyMessage(const QString& account, bool group, const QString& conversation, int unread);
    void applicationActivated();
    void openNotification(const QString& id);
    void acceptPushToken(const QString& provider, const QString& token, const QString& environment);

signals:
    void conversationRequested(QString account, bool group, QString conversation);
    void pushTokenAvailable(QString platform, QString provider, QString token, QString environment);
    void pushAccessDenied();

private:
    void showTrayMessage(const QString& id);
    void clearTrayMessage();
    void registerPlatformNotifications();
    void unregisterPlatformNotifications();
    void setApplicationBadge(int number);

    bool languageChangePending = false;
    QString account;
    QString pendingConversation;
    QString notificationId;
    bool pendingGroup = false;
    bool enabled = false;
    int unread = 0;
};
