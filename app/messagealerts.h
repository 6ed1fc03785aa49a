#pragma once

#include <QObject>
#include <QString>

// Turns the main window's notification requests into tray messages and the
// application badge. For now it only offers its connections; the tray and the
// badge come with the alerts themselves.
class MessageAlerts : public QObject {
    Q_OBJECT

public:
    explicit MessageAlerts(QObject* parent = nullptr);
    ~MessageAlerts() override;

public slots:
    void setAccount(const QString& account);
    void setEnabled(bool effectiveEnabled);
    void setUnreadCount(int total);
    void notifyMessage(const QString& account, bool group, const QString& conversation, int unread);
    void applicationActivated();

signals:
    void conversationRequested(QString account, bool group, QString conversation);
    void pushTokenAvailable(QString platform, QString provider, QString token, QString environment);
    void pushAccessDenied();
};
