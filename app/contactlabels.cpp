#include "app/contactlabels.h"

#include <QStringList>

QString contactLabels(const QJsonObject& contact)
{
    QStringList parts;
    for (const char* field : {"remark", "nickname", "username", "uid"}) {
        const QString text = contact.value(QLatin1String(field)).toString();
        if (!text.isEmpty() && !parts.contains(text))
            parts.append(text);
    }
    if (parts.isEmpty())
        return contact.value("uid").toString();
    return parts.join(QStringLiteral(" · "));
}
