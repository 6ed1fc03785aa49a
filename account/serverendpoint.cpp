/*
 * Turns server text typed by the user into a checked host and port, writes that pair back as one
 * endpoint string, derives a settings key from an endpoint, and copies certificates into local
 * storage. The functions share no state and report failure through their results: an address that
 * is not valid, or an import with an error text and an empty path. A caller has to test those
 * before using the host or the path.
 */
#include "account/serverendpoint.h"

#include "core/localsealing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QUrl>

ServerAddress normalizeServerAddress(const QString& text, int port)
{
    const QString trimmed = text.trimmed();
    // A stored port may be anything; only a usable one makes a server.
    const bool portUsable = port >= 1 && port <= 65535;
    // A bare IP address is tried first because an IPv6 address without brackets, such as ::1, has
    // colons that the URL parser below would read as a port separator.
    QHostAddress address;
    if (address.setAddress(trimmed)) {
        if (!portUsable)
            return {};
        return {true, address.toString(), quint16(port)};
    }
    // The URL parser would take text before an @ as user information and would accept an empty
    // port after a final colon, so both are refused here.
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('@')) || trimmed.endsWith(QLatin1Char(':')))
        return {};
    const QUrl url = QUrl::fromEncoded(("tls://" + trimmed).toUtf8(), QUrl::StrictMode);
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty() || !url.path().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return {};
    // A port in the text wins: "host:9000" with port 443 gives 9000. An unusable port argument
    // therefore matters only when the text has none.
    const int chosen = url.port(-1) == -1 ? port : url.port();
    if (chosen < 1 || chosen > 65535)
        return {};
    return {true, url.host(QUrl::FullyDecoded), quint16(chosen)};
}

QString formatEndpoint(const ServerAddress& address)
{
    const QString pattern = address.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2")
                                                                     : QStringLiteral("%1:%2");
    // Both values go into one arg call, so a percent sign in an IPv6 scope is not taken for a
    // placeholder.
    return pattern.arg(address.host, QString::number(address.port));
}

QString certificateSettingsKey(const QString& endpoint)
{
    return QStringLiteral("server/certificates/") + sha256Hex(endpoint);
}

CertificateImport importCertificateFile(const QString& sourcePath)
{
    const auto refused = [](const char* text) {
        return CertificateImport{QString(), QCoreApplication::translate("AccountPage", text)};
    };
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return refused(QT_TRANSLATE_NOOP("AccountPage", "无法读取所选证书。"));
    // One byte more than allowed tells an oversized file apart.
    const QByteArray bytes = source.read(certificateImportLimit + 1);
    // This test comes before parsing because a PEM file holding both a key and certificates would
    // still yield certificates.
    if (bytes.contains("PRIVATE KEY"))
        return refused(QT_TRANSLATE_NOOP("AccountPage", "请仅选择公开证书。此文件包含私钥，无法导入。"));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(bytes, QSsl::Pem);
    if (bytes.size() > certificateImportLimit || certificates.isEmpty())
        return refused(QT_TRANSLATE_NOOP("AccountPage", "请选择 256 KiB 以内的 PEM 证书文件。"));

    // Only the re-encoded certificates are written, not other text from the source. Their digest
    // names the file, so the same certificates in the same order lead to the same path.
    QByteArray stored;
    for (const QSslCertificate& certificate : certificates)
        stored += certificate.toPem();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/certificates";
    const QString path = folder + "/" + sha256Hex(QString::fromLatin1(stored)) + ".pem";
    // QSaveFile replaces the target only on commit, so a failed write leaves an earlier copy
    // intact.
    QSaveFile file(path);
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(stored) != stored.size()
        || !file.commit())
        return refused(QT_TRANSLATE_NOOP("AccountPage", "无法在本机保存所选证书。"));
    return {path, QString()};
}
