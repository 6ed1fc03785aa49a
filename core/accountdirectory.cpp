/*
 * Locates an account's directory and loads the device key kept in it. The device-scope file names
 * the scope, which becomes part of the entropy passed to loadProtectedKey, so scope and key belong
 * together and the scope must not change while the key is in use. loadDeviceKey handles both under
 * one lock file.
 */
#include "core/chatclient.h"
#include "core/localsealing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QUuid>

namespace {

// "primary" or a UUID in the 8-4-4-4-12 form, braces allowed, never the nil UUID.
bool validScopeUuid(const QString& text)
{
    // Anchored at both ends: "$" would also accept a final line feed, which would
    // then enter the data-protection entropy.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        "\\{?[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}?"));
    if (!form.match(text).hasMatch())
        return false;
    // The pattern makes each brace optional by itself, so a text with only one of them gets this
    // far.
    if (text.startsWith('{') != text.endsWith('}'))
        return false;
    return !QUuid::fromString(text).isNull();
}

// Files that only exist once a device key was made here: the key itself or a store sealed with it.
QStringList deviceMaterial(const QString& directory)
{
    return QDir(directory).entryList({"*.box", "test-device.key", "device.dpapi"}, QDir::Files);
}

} // namespace

bool ChatClient::hasDeviceKey(const QString& accountName) const
{
    const QString directory = accountDirectory(accountName);
    // The scope file alone proves nothing: loadDeviceKey writes it before the key is made, and
    // making the key can still fail.
    return QFileInfo::exists(directory + "/device-scope") && !deviceMaterial(directory).isEmpty();
}

QString ChatClient::accountDirectory(const QString& accountName) const
{
    // The hash turns any account name into a valid directory name of fixed length.
    return profileDirectory + "/" + serverKey + "/" + sha256Hex(accountName);
}

// Empty while no uid is known. The server instance is included, so the same uid on another
// instance gives a different key.
QString ChatClient::accountKey() const
{
    if (uid.isEmpty())
        return {};
    return sha256Hex(serverKey + "\n" + serverInstanceId + "\n" + uid);
}

bool ChatClient::loadDeviceKey(const QString& accountName, bool create, QByteArray& secret, bool freshScope)
{
    const QString directory = accountDirectory(accountName);
    if (!QDir().mkpath(directory)) {
        fail(tr("无法创建账号目录。"));
        return false;
    }
    // Waits up to 50 ms. The lock is held until the method returns, so two clients cannot both
    // choose a scope and create a key.
    QLockFile lock(directory + "/device.lock");
    if (!lock.tryLock(50)) {
        fail(tr("另一客户端正在访问设备密钥，请重试。"));
        return false;
    }

    QString suffix;
    QFile scopeFile(directory + "/device-scope");
    if (scopeFile.exists()) {
        if (!scopeFile.open(QIODevice::ReadOnly)) {
            fail(tr("无法读取设备标识。"));
            return false;
        }
        // A valid UUID takes at most 38 bytes, so a longer file still fails the check below.
        const QString scope = QString::fromUtf8(scopeFile.read(128));
        if (scope != QLatin1String("primary")) {
            if (!validScopeUuid(scope)) {
                fail(tr("设备标识无效。"));
                return false;
            }
            // Used exactly as stored, since other braces or letter case would give other entropy.
            suffix = "/" + scope;
        }
    } else {
        const QStringList material = deviceMaterial(directory);
        if (create || !material.isEmpty()) {
            QString scope = QStringLiteral("primary");
            // Device files without a scope file count as "primary" even when a fresh scope is
            // asked for, as a new scope would change the entropy for the key already there.
            if (freshScope && material.isEmpty()) {
                scope = QUuid::createUuid().toString(QUuid::WithoutBraces);
                suffix = "/" + scope;
            }
            // Written before the key is made, so no key is created under a scope that was not
            // recorded.
            if (create && !writePrivateFile(directory + "/device-scope", scope.toUtf8())) {
                fail(tr("无法写入设备标识。"));
                return false;
            }
        } else if (!qEnvironmentVariable("VL_PROFILE_DIR").isEmpty()) {
            fail(tr("本配置中没有已登记设备，请申请新设备并在受信设备上批准。若全部受信设备和备份恢复密钥均已丢失，旧记录可能无法恢复。"));
            return false;
        } else if (freshScope) {
            suffix = "/" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
    }

    // "primary" leaves the suffix empty; any other scope is appended after a slash.
    const QString entropy = serverKey + "/" + sha256Hex(accountName) + suffix;
    QString error;
    if (!loadProtectedKey(entropy, directory, create, secret, error)) {
        fail(error);
        return false;
    }
    return true;
}
