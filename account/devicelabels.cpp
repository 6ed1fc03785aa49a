/*
 * Builds the short texts by which lists and cards tell devices apart, from names, platform words
 * and safety codes; each function is stateless and leaves out parts that are empty.
 */
#include "account/devicelabels.h"

#include "nearby/verificationlink.h"

#include <QObject>

QString platformLabel(const QString& platform)
{
    if (platform == QLatin1String("ios"))
        return QStringLiteral("iOS");
    if (platform == QLatin1String("macos"))
        return QStringLiteral("macOS");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("Windows");
    if (platform == QLatin1String("android"))
        return QStringLiteral("Android");
    if (platform == QLatin1String("linux"))
        return QStringLiteral("Linux");
    return {};
}

QString deviceLine(const QJsonObject& device)
{
    QString name = device.value("deviceName").toString().trimmed();
    const QString label = platformLabel(device.value("platform").toString());
    if (name.isEmpty())
        return label;
    // "Anna's phone" on "ios" gives "Anna's phone · iOS", while "ANDROID" on "android" stays as it
    // is.
    if (!label.isEmpty() && name.compare(label, Qt::CaseInsensitive) != 0)
        name += QStringLiteral(" · ") + label;
    return name;
}

QString deviceRowText(const QStringList& names, const QString& origin, const QString& uid, const QString& key)
{
    QStringList parts;
    for (const QString& name : names) {
        if (!name.isEmpty() && !parts.contains(name))
            parts.append(name);
    }
    // Takes what stands before the first space: "A1 B2 C3" gives "A1". An empty code adds no part,
    // so the row can end with the names.
    const QString code = safetyCode(origin, uid, key).section(QLatin1Char(' '), 0, 0);
    if (!code.isEmpty())
        parts.append(QObject::tr("安全码 %1").arg(code));
    return parts.join(QStringLiteral(" · "));
}
