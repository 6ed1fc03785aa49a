/*
 * Gathers what Qt and the media module offer at run time into a JSON object and prints it as a
 * single line. One verdict, "ok", is derived from the individual checks and then becomes the exit
 * code, so output and code cannot disagree.
 */
#include "app/runtimecheck.h"

#include "conversation_view/mediabackend.h"
#include "kit/interfacelanguage.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>

#include <cstdio>

QJsonObject runtimeReport()
{
    const QList<QByteArray> imageFormats = QImageReader::supportedImageFormats();
    // Without the media module nothing can be recorded.
    MediaBackend* media = mediaBackend();
    // A missing module and a module without containers both give an empty array, and either makes
    // "ok" false.
    const QJsonArray containers = QJsonArray::fromStringList(media ? media->recordingContainers() : QStringList());
    const bool tls = QSslSocket::supportsSsl();
    const bool gif = imageFormats.contains("gif");
    const bool png = imageFormats.contains("png");
    // A pixmap is really rendered, because an icon object can be non-null although its image fails
    // to load.
    const bool windowIcon = !QGuiApplication::windowIcon().pixmap(QSize(32, 32), QIcon::Normal, QIcon::Off).isNull();
    // With TLS, GIF, PNG and the icon present but no container, "ok" is false and checkRuntime
    // returns 1.
    const bool ok = tls && gif && png && windowIcon && !containers.isEmpty();

    const char* version = qVersion();
    // QJsonObject keeps its keys sorted, so the report comes out in key order.
    return QJsonObject{
        {"backend", QSslSocket::activeBackend()},
        {"chatHost", QStringLiteral(VELMOR_CHAT_HOST)},
        {"chatPort", VELMOR_CHAT_PORT},
        {"gif", gif},
        {"language", effectiveLanguage() == QLatin1String("en") ? "en" : "zh"},
        {"ok", ok},
        {"png", png},
        {"qt", version ? QString::fromLatin1(version) : QString()},
        {"recordingContainers", containers},
        {"signInTitle", QCoreApplication::translate("AccountPage", "Velmor · 登录")},
        {"tls", tls},
        {"updatesOrigin", QStringLiteral(VELMOR_RELEASE_ORIGIN)},
        {"windowIcon", windowIcon},
    };
}

int checkRuntime()
{
    const QJsonObject report = runtimeReport();
    // The compact form has no line breaks of its own, so the added newline ends the report.
    const QByteArray line = QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    return report.value("ok").toBool() ? 0 : 1;
}
