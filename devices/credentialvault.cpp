/*
 * Keeps account passwords on this device, sealed in one JSON record per server and uid with a
 * separate box for each unlock method. store() gets a key, by derivation from a typed secret or at
 * random for biometrics, and finishStore() seals and writes; unlock() counts typed attempts, gets
 * the key again, and finishUnlock() opens the box and emits the password. Keys arrive
 * asynchronously: each start notes the current generation, cancel() advances it, and an answer
 * from an older generation is discarded. Lock files guard the changes to a record but are not held
 * while a key is being obtained.
 */
#include "devices/credentialvault.h"

#include "core/localsealing.h"
#include "core/secretbytes.h"
#include "devices/localbiometric.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace {

// Enters every unlock key and every sealed payload; changing it orphans all records.
constexpr char contextLabel[] = "velmor-credential-v1:";
static_assert(sizeof(contextLabel) - 1 == 21);
// Keys the account-password tag; the terminating zero is part of the label.
constexpr char tagLabel[] = "velmor:saved-password-tag:";
static_assert(sizeof(tagLabel) == 27);

// Longest waits for a lock file, in milliseconds. When the time is up the operation fails; it does
// not go on without the lock.
constexpr int recordLockMs = 300;
constexpr int createLockMs = 1500;
constexpr qsizetype keySize = 32;
constexpr qsizetype maxAccountPassword = 4096;
// A stored count is cut to this before it is raised by one, so it stays at 17 at most; the wait
// has stopped growing by then.
constexpr qint64 maxCountedAttempts = 16;

static_assert(credentialSaltSize == crypto_pwhash_SALTBYTES);

// Atomic because derive() raises it on the calling thread and each worker thread lowers it as it
// finishes.
std::atomic<int> derivationsRunning{0};

const QString passwordMethod = QStringLiteral("password");
const QString gestureMethod = QStringLiteral("gesture");
const QString biometricMethod = QStringLiteral("biometric");

QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, '\0');
    if (count > 0)
        randombytes_buf(bytes.data(), static_cast<size_t>(count));
    return bytes;
}

QString genericFailure()
{
    return QCoreApplication::translate("QObject", "本机验证失败。可重试、选择其他方式，或手动输入账号口令。");
}

// A member that is absent or not a string gives an empty array, which unlock() turns down for the
// box and the salt.
QByteArray decodedField(const QJsonObject& entry, const QString& key)
{
    return QByteArray::fromBase64(entry.value(key).toString().toLatin1());
}

QString encoded(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// "x.json" gives "x". This name enters the key id, the key directory and the context, so a renamed
// record can no longer be opened.
QString recordBaseName(const QString& recordPath)
{
    const QString name = QFileInfo(recordPath).fileName();
    return name.endsWith(QLatin1String(".json")) ? name.chopped(5) : name;
}

// Wait before the next attempt, given the attempts counted before this one.
qint64 waitAfter(qint64 attempts)
{
    // No wait after the first two attempts, then 2, 4, 8 seconds and so on up to 2048 for a count
    // of 12, and one hour beyond.
    if (attempts <= 1)
        return 0;
    if (attempts <= 12)
        return qint64(1) << (attempts - 1);
    return 3600;
}

// The hash of message keyed with localSecret, or empty when hashing failed; message is
// wiped either way.
QByteArray keyedHash(QByteArray& message, const QByteArray& localSecret)
{
    QByteArray hash(keySize, '\0');
    const bool ok = crypto_generichash(mutableBytes(hash), keySize, constBytes(message),
                                       static_cast<unsigned long long>(message.size()), constBytes(localSecret),
                                       static_cast<size_t>(localSecret.size()))
        == 0;
    wipeBytes(message);
    if (!ok) {
        wipeBytes(hash);
        return {};
    }
    return hash;
}

// Lets finishStore() see whether the password differs from the one the other methods hold, without
// opening their boxes. An empty tag means failure.
QString tagOf(const QString& accountPassword, const QByteArray& localSecret)
{
    QByteArray password = accountPassword.toUtf8();
    QByteArray message;
    // Reserved up front so that no partial copy of the password is left behind by a reallocation.
    message.reserve(static_cast<qsizetype>(sizeof tagLabel) + password.size());
    message.append(tagLabel, sizeof tagLabel);
    message.append(password);
    wipeBytes(password);
    const QByteArray tag = keyedHash(message, localSecret);
    return tag.isEmpty() ? QString() : encoded(tag);
}

} // namespace

QString credentialRoot()
{
    const QString fromEnvironment = qEnvironmentVariable("VL_PROFILE_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString credentialDirectory(const QString& server)
{
    const QString root = credentialRoot();
    // Without a root the path would start at the file system's root.
    if (root.isEmpty())
        return {};
    return root + QStringLiteral("/credentials-v1/") + sha256Hex(server);
}

QString credentialKeyDirectory(const QString& recordPath)
{
    return QFileInfo(recordPath).path() + QStringLiteral("/keys-") + recordBaseName(recordPath);
}

QString credentialKeyId(const QString& recordPath)
{
    return QStringLiteral("local-credentials/") + QFileInfo(QFileInfo(recordPath).path()).fileName() + "/"
        + recordBaseName(recordPath);
}

// Names the server, the record and the method. It enters the derived key and is sealed as "bind",
// so a box copied to another record or method does not unlock there.
QString credentialContext(const QString& server, const QString& recordPath, const QString& method)
{
    return QLatin1String(contextLabel) + sha256Hex(server) + "/" + recordBaseName(recordPath) + "/" + method;
}

// Returns the record's local secret, or an empty array on any failure. The lock spans
// loadProtectedKey(), so worker threads and other processes that ask for the same record's key
// take turns.
QByteArray loadCredentialSecret(const QString& recordPath)
{
    const QString directory = credentialKeyDirectory(recordPath);
    if (!QDir().mkpath(directory))
        return {};
    QLockFile lock(directory + QStringLiteral("/create.lock"));
    if (!lock.tryLock(createLockMs))
        return {};
    QByteArray key;
    QString error;
    if (!loadProtectedKey(credentialKeyId(recordPath), directory, true, key, error)) {
        wipeBytes(key);
        return {};
    }
    return key;
}

// Any failure reads as an empty object, so finishStore() treats an unreadable or oversized record
// like a missing one and writes a new one.
QJsonObject readCredentialRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > credentialRecordLimit)
        return {};
    // One byte past the limit is requested, so a file that grew after the size check is still
    // noticed.
    const QByteArray bytes = file.read(credentialRecordLimit + 1);
    if (bytes.size() > credentialRecordLimit)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

bool writeCredentialRecord(const QString& path, const QJsonObject& record)
{
    return writePrivateFile(path, QJsonDocument(record).toJson(QJsonDocument::Compact));
}

// Checks only the form of a secret: a password has 10 to 512 UTF-16 units, a gesture 6 to 9
// different points from 0 to 8, and a biometric unlock has no text. "012345" passes as a gesture;
// "012340" repeats the 0 and fails.
bool validUnlockSecret(const QString& method, const QString& secret)
{
    if (method == passwordMethod)
        return secret.size() >= 10 && secret.size() <= 512;
    if (method == gestureMethod) {
        if (secret.size() < 6 || secret.size() > 9)
            return false;
        unsigned seen = 0;
        for (const QChar point : secret) {
            if (point < QLatin1Char('0') || point > QLatin1Char('8'))
                return false;
            // One bit per point: '3' sets 1 << 3 = 8, and a second '3' finds it set.
            const unsigned bit = 1u << (point.unicode() - u'0');
            if (seen & bit)
                return false;
            seen |= bit;
        }
        return true;
    }
    if (method == biometricMethod)
        return secret.isEmpty();
    return false;
}

// Records are named after the uid, but the user may type another identity, so each record is read
// until one lists the identity's hash among its aliases. An empty path means none was found.
QString findCredentialRecord(const QString& server, const QString& identity)
{
    if (server.isEmpty() || identity.isEmpty())
        return {};
    const QString directory = credentialDirectory(server);
    if (directory.isEmpty())
        return {};
    const QJsonValue hash(sha256Hex(identity));
    const QStringList names = QDir(directory).entryList({QStringLiteral("*.json")},
                                                        QDir::Files | QDir::CaseSensitive, QDir::Unsorted);
    for (const QString& name : names) {
        const QString path = directory + "/" + name;
        if (readCredentialRecord(path).value(QLatin1String("aliases")).toArray().contains(hash))
            return path;
    }
    return {};
}

// Derives an unlock key in two steps: a hash keyed with the local secret, then Argon2id over that
// hash and the salt. The typed secret is therefore not enough without the local one. Any failure
// gives an empty array, which finishStore() and finishUnlock() reject by its size.
QByteArray deriveCredentialKey(const QByteArray& localSecret, const QString& context, const QString& method,
                               const QByteArray& secretUtf8, const QByteArray& salt)
{
    if (localSecret.size() != keySize || salt.size() != credentialSaltSize || sodium_init() < 0)
        return {};
    const QByteArray contextBytes = context.toUtf8();
    const QByteArray methodBytes = method.toUtf8();
    QByteArray message;
    // Room for both zero separators too, so appending does not reallocate and leave a copy of the
    // secret behind.
    message.reserve(contextBytes.size() + methodBytes.size() + secretUtf8.size() + 2);
    message.append(contextBytes).append('\0').append(methodBytes).append('\0').append(secretUtf8);

    QByteArray prehash = keyedHash(message, localSecret);
    QByteArray key;
    if (!prehash.isEmpty()) {
        key = QByteArray(keySize, '\0');
        if (crypto_pwhash(mutableBytes(key), keySize, prehash.constData(), keySize, constBytes(salt),
                          credentialOpsLimit, credentialMemLimit, crypto_pwhash_ALG_ARGON2ID13)
            != 0)
            wipeBytes(key);
    }
    wipeBytes(prehash);
    return key;
}

// What finishStore() needs once the key is there. The steps share one job, which cannot be copied,
// so the password has one holder and is wiped with it.
struct CredentialVault::StoreJob {
    QString recordPath;
    QString context;
    QString method;
    QJsonArray aliases;
    QByteArray salt;
    QString accountPassword;

    StoreJob() = default;
    StoreJob(const StoreJob&) = delete;
    StoreJob& operator=(const StoreJob&) = delete;
    ~StoreJob() { wipeText(accountPassword); }
};

// The box is kept so that finishUnlock() can tell whether the record still holds the one this
// attempt started from.
struct CredentialVault::UnlockJob {
    QString recordPath;
    QString identity;
    QString method;
    QString context;
    QByteArray box;
};

CredentialVault::CredentialVault(QObject* parent)
    : QObject(parent)
{
}

// The generation moves first, so an answer given by the hook itself is already stale. Unlike
// cancel(), this emits nothing.
CredentialVault::~CredentialVault()
{
    ++generation;
    if (auto hook = takeCancelHook())
        hook();
}

int CredentialVault::runningDerivations()
{
    return derivationsRunning.load();
}

void CredentialVault::setClockForTesting(std::function<qint64()> next)
{
    clock = std::move(next);
}

qint64 CredentialVault::now() const
{
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

// Empties the member before the hook runs, so a hook that leads back into cancel() is not called
// twice.
std::function<void()> CredentialVault::takeCancelHook()
{
    return std::exchange(cancelHook, {});
}

bool CredentialVault::supports(const QString& method) const
{
    if (method == passwordMethod)
        return true;
    if (method == biometricMethod)
        return LocalBiometric::isAvailable();
    return false;
}

// store(), unlock() and forget() begin here, so starting one of them ends a running operation;
// canceled() is emitted only if there was one.
void CredentialVault::cancel()
{
    ++generation;
    const bool wasBusy = std::exchange(busy, false);
    if (auto hook = takeCancelHook())
        hook();
    if (wasBusy)
        emit canceled();
}

void CredentialVault::fail(const QString& safeReason)
{
    // Reset before the signal, so a receiver can start the next attempt from its slot.
    busy = false;
    cancelHook = nullptr;
    emit failed(safeReason);
}

// Runs the costly derivation on a thread of its own and passes the key to `done` on the vault's
// thread. If cancel() or a new operation came in between, `done` is not called and the key is
// wiped. If the vault is gone, the connection is too, and the shared holders wipe themselves.
void CredentialVault::derive(const QString& recordPath, const QString& context, const QString& method,
                             const QString& secret, const QByteArray& salt,
                             std::function<void(const QByteArray&)> done)
{
    const qint64 started = generation;
    auto result = std::make_shared<SecretBytes>();
    auto typed = std::make_shared<SecretBytes>();
    typed->bytes = secret.toUtf8();

    ++derivationsRunning;
    QThread* thread = QThread::create([recordPath, context, method, salt, typed, result] {
        QByteArray localSecret = loadCredentialSecret(recordPath);
        if (!localSecret.isEmpty())
            result->bytes = deriveCredentialKey(localSecret, context, method, typed->bytes, salt);
        wipeBytes(localSecret);
        wipeBytes(typed->bytes);
    });
    connect(thread, &QThread::finished, this, [this, started, result, done = std::move(done)] {
        // Held here so the key is wiped even if a receiver destroys the vault.
        const std::shared_ptr<SecretBytes> key = result;
        if (generation == started)
            done(key->bytes);
        wipeBytes(key->bytes);
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Connected last: once the count drops, the delivery above is already queued.
    connect(thread, &QThread::finished, thread, [] { --derivationsRunning; }, Qt::DirectConnection);
    thread->start();
}

void CredentialVault::store(const QString& server, const QString& identity, const QString& uid,
                            const QString& accountPassword, const QString& method, const QString& secret)
{
    cancel();
    busy = true;
    if (sodium_init() < 0 || server.isEmpty() || identity.isEmpty() || uid.isEmpty() || accountPassword.isEmpty()
        || accountPassword.size() > maxAccountPassword || !supports(method) || !validUnlockSecret(method, secret)) {
        fail(tr("请检查本机解锁方式及输入。密码至少 10 个字符，手势至少连接 6 个不同的点。"));
        return;
    }
    const QString directory = credentialDirectory(server);
    if (directory.isEmpty() || !QDir().mkpath(directory)) {
        fail(genericFailure());
        return;
    }
    auto job = std::make_shared<StoreJob>();
    // Named by uid alone, so a second store under another identity updates the same record.
    job->recordPath = directory + "/" + sha256Hex(uid) + QStringLiteral(".json");
    job->context = credentialContext(server, job->recordPath, method);
    job->method = method;
    job->salt = randomBytes(credentialSaltSize);
    job->aliases = QJsonArray{sha256Hex(uid), sha256Hex(identity)};
    // An own buffer, so that wiping it never touches the caller's string.
    job->accountPassword = QString(accountPassword.constData(), accountPassword.size());

    if (method != biometricMethod) {
        derive(job->recordPath, job->context, method, secret, job->salt,
               [this, job](const QByteArray& key) { finishStore(*job, key, QString(), QByteArray()); });
        return;
    }

    // A new alias for each store leaves the key of the existing record usable until finishStore()
    // has written its replacement.
    const QString alias = QLatin1String(biometricAliasPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto key = std::make_shared<SecretBytes>();
    key->bytes = randomBytes(keySize);
    const qint64 started = generation;
    auto answered = std::make_shared<bool>(false);
    LocalBiometric::CancelFunction hook = LocalBiometric::request(
        this, alias, true, key->bytes,
        [this, job, alias, key, started, answered](LocalBiometric::Outcome outcome, QByteArray wrapped) {
            *answered = true;
            const std::shared_ptr<SecretBytes> held = key;
            // Canceled or replaced meanwhile: no record will name this alias, so it is released
            // here.
            if (generation != started) {
                LocalBiometric::release(alias);
                wipeBytes(held->bytes);
                return;
            }
            // The request has answered; its cancel function has nothing left to cancel.
            cancelHook = nullptr;
            if (outcome == LocalBiometric::Success) {
                finishStore(*job, held->bytes, alias, wrapped);
            } else if (outcome == LocalBiometric::Cancelled) {
                LocalBiometric::release(alias);
                cancel();
            } else {
                LocalBiometric::release(alias);
                fail(genericFailure());
            }
            wipeBytes(held->bytes);
        });
    // A store that answered before returning leaves nothing to cancel.
    if (!*answered && generation == started)
        cancelHook = std::move(hook);
}

// Seals the password, then replaces this method's entry under the record lock. The key length is
// tested first, since a failed derivation arrives as an empty key.
void CredentialVault::finishStore(const StoreJob& job, const QByteArray& key, const QString& alias,
                                  const QByteArray& wrapped)
{
    // Until the record is written nothing refers to the new alias, so each failure path has to
    // release it.
    const auto releaseNew = [&alias] {
        if (!alias.isEmpty())
            LocalBiometric::release(alias);
    };
    if (key.size() != keySize) {
        releaseNew();
        fail(genericFailure());
        return;
    }
    // "bind" and "aliases" are sealed along with the password; finishUnlock() compares them with
    // the context and identity of the request.
    QByteArray payload = QJsonDocument(QJsonObject{{QStringLiteral("aliases"), job.aliases},
                                                   {QStringLiteral("bind"), job.context},
                                                   {QStringLiteral("password"), job.accountPassword}})
                             .toJson(QJsonDocument::Compact);
    const QByteArray box = sealLocal(payload, key);
    wipeBytes(payload);

    QLockFile lock(job.recordPath + QStringLiteral(".lock"));
    if (box.isEmpty() || !lock.tryLock(recordLockMs)) {
        releaseNew();
        fail(genericFailure());
        return;
    }
    // Read under the lock, so a method another process has just added is not lost by the write
    // below.
    QJsonObject record = readCredentialRecord(job.recordPath);
    QJsonObject methods = record.value(QLatin1String("methods")).toObject();

    QByteArray localSecret = loadCredentialSecret(job.recordPath);
    const QString tag = localSecret.isEmpty() ? QString() : tagOf(job.accountPassword, localSecret);
    wipeBytes(localSecret);
    if (tag.isEmpty()) {
        lock.unlock();
        releaseNew();
        fail(genericFailure());
        return;
    }

    QString oldAlias;
    // An equal tag replaces just this method's entry; a different one drops all entries. A record
    // without a tag is handled like an equal one.
    if (record.contains(QLatin1String("tag")) && record.value(QLatin1String("tag")).toString().toLatin1() != tag.toLatin1()) {
        // Another account password (or a new local secret): the other methods hold a stale password.
        oldAlias = methods.value(biometricMethod).toObject().value(QLatin1String("alias")).toString();
        methods = QJsonObject();
    } else {
        oldAlias = methods.value(job.method).toObject().value(QLatin1String("alias")).toString();
    }
    methods.insert(job.method, QJsonObject{{QStringLiteral("box"), encoded(box)},
                                           {QStringLiteral("salt"), encoded(job.salt)},
                                           {QStringLiteral("alias"), alias},
                                           {QStringLiteral("wrapped"), encoded(wrapped)}});
    record.insert(QStringLiteral("tag"), tag);
    record.insert(QStringLiteral("v"), 1);
    record.insert(QStringLiteral("methods"), methods);
    record.insert(QStringLiteral("aliases"), job.aliases);

    // The old alias is released only after this succeeds, because until then the record on disk
    // still names it.
    if (!writeCredentialRecord(job.recordPath, record)) {
        lock.unlock();
        releaseNew();
        fail(genericFailure());
        return;
    }
    // Only aliases of our own making are handed to the key store.
    if (oldAlias.startsWith(QLatin1String(biometricAliasPrefix)))
        LocalBiometric::release(oldAlias);
    lock.unlock();
    busy = false;
    cancelHook = nullptr;
    emit stored();
}

// Lists what the record holds, without asking supports(), so a method can appear that is
// unavailable at the moment.
QStringList CredentialVault::methods(const QString& server, const QString& identity) const
{
    const QString path = findCredentialRecord(server, identity);
    if (path.isEmpty())
        return {};
    return readCredentialRecord(path).value(QLatin1String("methods")).toObject().keys();
}

void CredentialVault::unlock(const QString& server, const QString& identity, const QString& method,
                             const QString& secret)
{
    cancel();
    busy = true;
    const QString path = findCredentialRecord(server, identity);
    if (path.isEmpty() || !supports(method) || sodium_init() < 0) {
        fail(genericFailure());
        return;
    }
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(recordLockMs)) {
        fail(genericFailure());
        return;
    }
    QJsonObject record = readCredentialRecord(path);
    QJsonObject methods = record.value(QLatin1String("methods")).toObject();
    QJsonObject entry = methods.value(method).toObject();
    const qint64 current = now();
    if (entry.isEmpty()) {
        lock.unlock();
        fail(genericFailure());
        return;
    }
    // Turned away without counting, so trying too early does not lengthen the wait.
    if (current < entry.value(QLatin1String("next")).toInteger(0)) {
        lock.unlock();
        fail(tr("本机验证尝试过于频繁，请稍后再试或手动登录。"));
        return;
    }
    auto job = std::make_shared<UnlockJob>();
    job->recordPath = path;
    job->identity = identity;
    job->method = method;
    job->context = credentialContext(server, path, method);
    job->box = decodedField(entry, QStringLiteral("box"));
    const QByteArray salt = decodedField(entry, QStringLiteral("salt"));
    if (job->box.isEmpty() || salt.size() != credentialSaltSize) {
        lock.unlock();
        fail(genericFailure());
        return;
    }
    if (method != biometricMethod) {
        // Counted before the secret is tested, so a crash or a kill cannot skip the count.
        const qint64 attempts = std::clamp<qint64>(entry.value(QLatin1String("attempts")).toInteger(0), 0,
                                                   maxCountedAttempts);
        // With two attempts counted, this one writes 3 and a next time 2 seconds ahead. The wait
        // is set even for a correct secret; finishUnlock() removes it.
        entry.insert(QStringLiteral("attempts"), attempts + 1);
        entry.insert(QStringLiteral("next"), current + waitAfter(attempts));
        methods.insert(method, entry);
        record.insert(QStringLiteral("methods"), methods);
        if (!writeCredentialRecord(path, record)) {
            lock.unlock();
            fail(genericFailure());
            return;
        }
    }
    // Released before the slow part. The record may change from here on, which is why
    // finishUnlock() compares the box again.
    lock.unlock();

    if (method == biometricMethod) {
        const QString alias = entry.value(QLatin1String("alias")).toString();
        if (!alias.startsWith(QLatin1String(biometricAliasPrefix))) {
            fail(genericFailure());
            return;
        }
        const QByteArray wrapped = decodedField(entry, QStringLiteral("wrapped"));
        const qint64 started = generation;
        auto answered = std::make_shared<bool>(false);
        LocalBiometric::CancelFunction hook = LocalBiometric::request(
            this, alias, false, wrapped,
            [this, job, started, answered](LocalBiometric::Outcome outcome, QByteArray key) {
                *answered = true;
                if (generation != started) {
                    wipeBytes(key);
                    return;
                }
                cancelHook = nullptr;
                if (outcome == LocalBiometric::Success)
                    finishUnlock(*job, key);
                else if (outcome == LocalBiometric::Cancelled)
                    cancel();
                else
                    fail(genericFailure());
                wipeBytes(key);
            });
        if (!*answered && generation == started)
            cancelHook = std::move(hook);
        return;
    }

    // Tested after the count was written, so a malformed secret also uses up an attempt.
    if (!validUnlockSecret(method, secret)) {
        fail(genericFailure());
        return;
    }
    derive(path, job->context, method, secret, salt, [this, job](const QByteArray& key) { finishUnlock(*job, key); });
}

// Opens the box and hands out the password once the attempt count is cleared. A wrong secret, a
// failed derivation and a mismatched record all end in the same message.
void CredentialVault::finishUnlock(const UnlockJob& job, const QByteArray& key)
{
    QByteArray plaintext;
    const bool opened = key.size() == keySize && openLocal(job.box, key, plaintext);
    const QJsonObject payload = opened ? QJsonDocument::fromJson(plaintext).object() : QJsonObject();
    wipeBytes(plaintext);
    QString password = payload.value(QLatin1String("password")).toString();
    if (!opened || payload.value(QLatin1String("bind")) != QJsonValue(job.context)
        || !payload.value(QLatin1String("aliases")).toArray().contains(QJsonValue(sha256Hex(job.identity)))
        || password.isEmpty()) {
        wipeText(password);
        fail(genericFailure());
        return;
    }

    // If the count cannot be cleared, the password is withheld and the attempt fails, although the
    // secret was right.
    QLockFile lock(job.recordPath + QStringLiteral(".lock"));
    bool cleared = lock.tryLock(recordLockMs);
    if (cleared) {
        QJsonObject record = readCredentialRecord(job.recordPath);
        QJsonObject methods = record.value(QLatin1String("methods")).toObject();
        QJsonObject entry = methods.value(job.method).toObject();
        // Stored again or removed during the derivation: this box is no longer the saved one.
        cleared = !entry.isEmpty() && decodedField(entry, QStringLiteral("box")) == job.box;
        if (cleared) {
            entry.remove(QLatin1String("attempts"));
            entry.remove(QLatin1String("next"));
            methods.insert(job.method, entry);
            record.insert(QStringLiteral("methods"), methods);
            cleared = writeCredentialRecord(job.recordPath, record);
        }
        lock.unlock();
    }
    if (!cleared) {
        wipeText(password);
        fail(genericFailure());
        return;
    }
    busy = false;
    cancelHook = nullptr;
    // From here on only local values are used, since a receiver of the signal may destroy the
    // vault. wipeText() detaches first, so a copy the receiver kept stays intact.
    const QString identity = job.identity;
    emit unlocked(identity, password);
    wipeText(password);
}

// Returns true when nothing is stored for the identity, false when the lock or a removal fails.
bool CredentialVault::forget(const QString& server, const QString& identity)
{
    cancel();
    const QString path = findCredentialRecord(server, identity);
    if (path.isEmpty())
        return true;
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(recordLockMs))
        return false;
    const QString alias = readCredentialRecord(path)
                              .value(QLatin1String("methods"))
                              .toObject()
                              .value(biometricMethod)
                              .toObject()
                              .value(QLatin1String("alias"))
                              .toString();
    // The local secret goes first: without it the key of a password box cannot be derived again.
    // If its removal fails, the record stays and forget() can be called once more.
    if (!removeCredentialKeyFile(credentialKeyId(path), credentialKeyDirectory(path)))
        return false;
    // A file that is already gone counts as removed.
    if (!QFile::remove(path) && QFileInfo::exists(path))
        return false;
    // Released last, when no record names the alias any more.
    if (alias.startsWith(QLatin1String(biometricAliasPrefix)))
        LocalBiometric::release(alias);
    return true;
}
