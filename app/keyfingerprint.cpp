#include "app/keyfingerprint.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>

QString keyFingerprint(const QString& base64Key)
{
    const QByteArray key = QByteArray::fromBase64(base64Key.toLatin1());
    const QString hex = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()).toUpper();
    QStringList groups;
    for (qsizetype i = 0; i < hex.size(); i += 4)
        groups.append(hex.mid(i, 4));
    return groups.join(' ');
}
