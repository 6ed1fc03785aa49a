#include "app/messagealerts.h"

MessageAlerts::MessageAlerts(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("messageAlerts"));
}

MessageAlerts::~MessageAlerts() = default;

void MessageAlerts::setAccount(const QString&) {}

void MessageAlerts::setEnabled(bool) {}

void MessageAlerts::setUnreadCount(int) {}

void MessageAlerts::notifyMessage(const QString&, bool, const QString&, int) {}

void MessageAlerts::applicationActivated() {}
