/*
 * Builds one display line from a contact's names and id, with publicUid taking the place of uid
 * when present.
 */
#include "kit/contactlabels.h"

#include <QStringList>

QString contactLabels(const QJsonObject& contact)
{
    const QString publicUid = contact.value("publicUid").toString();
    const QString uid = publicUid.isEmpty() ? contact.value("uid").toString() : publicUid;
    QStringList parts;
    for (const QString& text : {contact.value("remark").toString(), contact.value("nickname").toString(),
                                contact.value("username").toString(), uid}) {
        // Remark "Ann", nickname "Ann", username "ann7" and uid "42" give "Ann · ann7 · 42".
        if (!text.isEmpty() && !parts.contains(text))
            parts.append(text);
    }
    if (parts.isEmpty())
        return uid;
    return parts.join(QStringLiteral(" · "));
}
