/*
 * Reports a fixed status in which only the build number carries information, and turns down each
 * install request.
 */
#include "updater/updatestore.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

// This build keeps no staged versions yet.
QString updateStatusJson()
{
    const QJsonObject status{{"active", 0}, {"build", VELMOR_BUILD_NUMBER}, {"pending", 0}, {"previous", 0}};
    return QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
}

QString installLocalUpdate(const QString&)
{
    // Being non-empty, this counts as a failure.
    return QCoreApplication::translate("QObject", "此版本尚不能安装更新。");
}
