#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Argon2id cost of an unlock key.
inline constexpr unsigned long long credentialOpsLimit = 3;
inline constexpr size_t credentialMemLimit = 67108864;
inline constexpr qsizetype credentialSaltSize = 16;
// Larger record files are not read.
inline constexpr qint64 credentialRecordLimit = 131072;
inline constexpr char biometricAliasPrefix[] = "org.velmor.credential.";

// Saved sign-in credentials of this computer: the account password sealed
// under a key that only a local unlock secret (local password, gesture or a
// biometric key) opens. Owned and driven by the sign-in page; all calls on the
// GUI thread. Every store and unlock ends with exactly one of stored(),
// unlocked(), failed() or canceled() unless the vault is destroyed first.
class CredentialVault : public QObject {
    Q_OBJECT

public:
    explicit CredentialVault(QObject* parent = nullptr);
    ~CredentialVault() override;

    // "password" always; "biometric" when a biometric key store exists.
    bool supports(const QString& method) const;
    // Abandons the running store or unlock, which then ends with canceled().
    void cancel();
    void store(const QString& server, const QString& identity, const QString& uid, const QString& accountPassword,
               const QString& method, const QString& secret);
    // Saved methods of the record the identity (or uid) finds, sorted.
    QStringList methods(const QString& server, const QString& identity) const;
    void unlock(const QString& server, const QString& identity, const QString& method, const QString& secret);
    // True when no record is left for the identity.
    bool forget(const QString& server, const QString& identity);

    // Key derivations of all vaults still running on their worker threads.
    static int runningDerivations();
    // Test hook: Unix seconds used for the unlock back-off; empty for the system clock.
    void setClockForTesting(std::function<qint64()> clock);

signals:
    void stored();
    void unlocked(QString identity, QString accountPassword);
    void failed(QString safeReason);
    void canceled();

private:
    struct StoreJob;
    struct UnlockJob;

    void derive(const QString& recordPath, const QString& context, const QString& method, const QString& secret,
                const QByteArray& salt, std::function<void(const QByteArray&)> done);
    void fail(const QString& safeReason);
    void finishStore(const StoreJob& job, const QByteArray& key, const QString& alias, const QByteArray& wrapped);
    void finishUnlock(const UnlockJob& job, const QByteArray& key);
    std::function<void()> takeCancelHook();
    qint64 now() const;

    qint64 generation = 0;
    bool busy = false;
    std::function<void()> cancelHook;
    std::function<qint64()> clock;
};

// Root of the saved credentials: "VL_PROFILE_DIR" when set and not empty, else
// the application's local data location.
QString credentialRoot();
// root + "/credentials-v1/" + sha256Hex(server).
QString credentialDirectory(const QString& server);
// The record's key directory: credential directory + "/keys-" + record base name.
QString credentialKeyDirectory(const QString& recordPath);
// Entropy and id of the record's protected key file.
QString credentialKeyId(const QString& recordPath);
// What the unlock key and the sealed payload are bound to.
QString credentialContext(const QString& server, const QString& recordPath, const QString& method);
// The record's 32-byte local secret, created on first use; empty on failure.
QByteArray loadCredentialSecret(const QString& recordPath);
// Empty when missing, unreadable, too large or not a JSON object.
QJsonObject readCredentialRecord(const QString& path);
bool writeCredentialRecord(const QString& path, const QJsonObject& record);
bool validUnlockSecret(const QString& method, const QString& secret);
// Path of the record whose aliases hold sha256Hex(identity), else empty.
QString findCredentialRecord(const QString& server, const QString& identity);
// The 32-byte unlock key: Argon2id over a BLAKE2b pre-hash of context, method and
// secret keyed with the local secret. Empty on failure.
QByteArray deriveCredentialKey(const QByteArray& localSecret, const QString& context, const QString& method,
                               const QByteArray& secretUtf8, const QByteArray& salt);
