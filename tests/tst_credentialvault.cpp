#include "core/dataprotection.h"
#include "core/localsealing.h"
#include "devices/credentialvault.h"
#include "devices/localbiometric.h"
#include "support/testhelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sodium.h>

#include <sys/stat.h>

#include <memory>
#include <utility>

namespace {

// Given when store refuses its arguments before any work has begun.
const QString inputText
    = QString::fromUtf8("请检查本机解锁方式及输入。密码至少 10 个字符，手势至少连接 6 个不同的点。");
// Failures with quite different causes share this text, so a test that needs to know how far an
// attempt got looks at the attempt count and the record's bytes instead.
const QString genericText = QString::fromUtf8("本机验证失败。可重试、选择其他方式，或手动输入账号口令。");
// Given while a wait set by earlier failures is still running, even to the right password.
const QString waitText = QString::fromUtf8("本机验证尝试过于频繁，请稍后再试或手动登录。");

// The port belongs to the server's name: the same host with port 8444 has to count as another
// server.
const QString server = QStringLiteral("chat.example.org:8443");
const QString identity = QStringLiteral("alice");
// Names the record file, while lookups accept either this or the identity.
const QString uid = QStringLiteral("u-1001");
const QString accountPassword = QString::fromUtf8("账号口令 correct horse");
const QString localPassword = QStringLiteral("local-secret-123");
const QString wrongPassword = QStringLiteral("local-secret-999");

// Tests that check waits put this in place of the real clock, so the expected times are exact
// seconds.
constexpr qint64 fixedNow = 1700000000;

// A function and not a constant, because the directory follows the profile variable at the moment
// of the call: during the initial setup it leads into the saved profile, later into that of the
// running test.
QString recordPath()
{
    return credentialDirectory(server) + "/" + sha256Hex(uid) + ".json";
}

// The key file sits in a directory of its own beside the record. Losing it changes the tag of the
// next store, and forgetting the record removes it.
QString keyFile()
{
    return credentialKeyDirectory(recordPath()) + "/device.dpapi";
}

// A missing record, method or field reads as an empty object. A check that some key is absent
// therefore passes without an entry too, and does not prove that the entry exists.
QJsonObject entryOf(const QString& method)
{
    return readCredentialRecord(recordPath()).value("methods").toObject().value(method).toObject();
}

// Rewrites one method entry of the saved record as another process would.
void editEntry(const QString& method, const std::function<void(QJsonObject&)>& edit)
{
    // QJsonObject hands out copies, so the changed entry has to be put back level by level, entry
    // into methods and methods into record. No lock is taken here.
    QJsonObject record = readCredentialRecord(recordPath());
    QJsonObject methods = record.value("methods").toObject();
    QJsonObject entry = methods.value(method).toObject();
    edit(entry);
    methods.insert(method, entry);
    record.insert("methods", methods);
    // A failed check in a helper is recorded but leaves just the helper; the calling test goes on.
    QVERIFY(writeCredentialRecord(recordPath(), record));
}

// Copies files with their relative paths, hidden ones included. Empty directories are not carried
// over, and since QFile::copy does not overwrite, a file already present at the target makes the
// copy fail.
bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The rest of the path keeps its leading slash: from /a, the file /a/b/c gives /b/c, which
        // is appended to the target.
        const QString target = to + source.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target))
            return false;
    }
    return true;
}

// Counts the answers of a vault from the moment it is built. A test makes a new one for each step
// it wants to count from zero, and several can watch one vault at once.
struct Spies {
    QSignalSpy stored;
    QSignalSpy unlocked;
    QSignalSpy failed;
    QSignalSpy canceled;

    explicit Spies(CredentialVault* vault)
        : stored(vault, &CredentialVault::stored)
        , unlocked(vault, &CredentialVault::unlocked)
        , failed(vault, &CredentialVault::failed)
        , canceled(vault, &CredentialVault::canceled)
    {
    }
    // Sums all four signals, so that a total of 1 also rules out a second answer of another kind.
    qsizetype total() const { return stored.count() + unlocked.count() + failed.count() + canceled.count(); }
    // Runs the event loop until something has been answered, and returns at once if an answer came
    // during the call. The long limit leaves room for a slow derivation.
    bool waitForEnd(int ms = 30000)
    {
        return QTest::qWaitFor([this] { return total() > 0; }, ms);
    }
    // Empty when nothing failed, so comparing it with an expected text checks both that there was
    // a failure and what it said.
    QString failure() const { return failed.isEmpty() ? QString() : failed.constFirst().constFirst().toString(); }
};

// Lets every derivation still running end and its (discarded) result arrive.
bool settle()
{
    // The count is static and belongs to no single vault, so derivations whose operation was
    // cancelled are waited for as well.
    const bool idle = QTest::qWaitFor([] { return CredentialVault::runningDerivations() == 0; }, 30000);
    // A derivation posts its result before its count drops: delivering what is posted delivers it.
    QCoreApplication::sendPostedEvents();
    return idle;
}

// A biometric key store kept in memory: wraps keys with a per-alias pad and
// answers at once, from the event loop, or only when told to.
class FakeBiometric final : public LocalBiometric::Backend {
public:
    // Immediately answers inside the request itself, before the caller has received its cancel
    // function. Never leaves the request open until it is cancelled or answered by hand.
    enum class Answer { Immediately, Later, Never };

    // These defaults hold at the start of every test, because cleanup assigns a new object over
    // the old one.
    Answer answer = Answer::Immediately;
    LocalBiometric::Outcome outcome = LocalBiometric::Success;
    // What a request that was cancelled while pending still answers, later.
    LocalBiometric::Outcome lateOutcome = LocalBiometric::Cancelled;
    // Aliases in order of arrival. Comparing the two lists shows whether a key made for a store
    // that failed was given back, and whether a key still in use was left alone.
    QStringList requested;
    QStringList released;
    // Counts calls of the cancel function even when the request had already been answered, so a
    // needless cancel shows up here.
    int cancels = 0;

    bool isAvailable() const override { return true; }

    // Builds one deliver function and shares it between the answer chosen by the test and the
    // cancel function. Whichever runs first gives the answer and the other then does nothing.
    LocalBiometric::CancelFunction request(QObject* context, const QString& alias, bool protect,
                                           const QByteArray& data, LocalBiometric::Done done) override
    {
        requested << alias;
        // Held through a shared pointer because deliver is copied into timers and into the cancel
        // function. With a copy of the callback in each, a request could be answered twice.
        auto once = std::make_shared<LocalBiometric::Done>(std::move(done));
        // Goes null when the requester is destroyed, after which no callback is made.
        QPointer<QObject> guard(context);
        auto deliver = [this, once, guard, alias, protect, data](LocalBiometric::Outcome result) {
            if (!guard || !*once)
                return;
            // Stays empty unless the answer is a success. A key that cannot be transformed turns
            // success into failure, for instance when unwrapping under an alias that was released.
            QByteArray bytes;
            if (result == LocalBiometric::Success && !transform(alias, protect, data, bytes))
                result = LocalBiometric::Failure;
            // Emptied before the call, so a callback that cancels or starts another request cannot
            // lead back to itself.
            const LocalBiometric::Done call = std::exchange(*once, {});
            call(result, bytes);
        };
        const auto cancelFunction = [this, guard, deliver] {
            ++cancels;
            // Cancelling does not answer on the spot: the late outcome comes with the next turn of
            // the event loop, as from a system prompt that is still closing. If the requester is
            // gone by then, the timer is dropped with it.
            QTimer::singleShot(0, guard, [this, deliver] { deliver(lateOutcome); });
        };
        switch (answer) {
        case Answer::Immediately:
            deliver(outcome);
            break;
        case Answer::Later:
            QTimer::singleShot(0, context, [this, deliver] { deliver(outcome); });
            break;
        case Answer::Never:
            pending = deliver;
            break;
        }
        // Handed out even when the answer has already been given; not calling it then is up to the
        // caller.
        return cancelFunction;
    }

    void release(const QString& alias) override
    {
        // With the pad gone, anything wrapped under this alias can no longer be unwrapped.
        released << alias;
        pads.remove(alias);
    }

    void answerPending(LocalBiometric::Outcome result)
    {
        if (pending)
            std::exchange(pending, {})(result);
    }

private:
    // Wraps by XOR with a random pad and unwraps by doing the same again: 0x41 with pad byte 0x0f
    // gives 0x4e, and 0x4e with 0x0f gives 0x41 back. Every refusal comes before the output is
    // touched.
    bool transform(const QString& alias, bool protect, const QByteArray& data, QByteArray& out)
    {
        // Keys are 32 bytes, and XOR keeps the length, so wrapped keys are 32 bytes too.
        if (data.size() != 32)
            return false;
        if (protect) {
            // Each wrap draws a new pad and replaces an older one for that alias.
            QByteArray pad(32, '\0');
            randombytes_buf(pad.data(), 32);
            pads.insert(alias, pad);
        } else if (!pads.contains(alias)) {
            return false;
        }
        const QByteArray pad = pads.value(alias);
        out = QByteArray(32, '\0');
        for (int i = 0; i < 32; ++i)
            out[i] = static_cast<char>(data.at(i) ^ pad.at(i));
        return true;
    }

    QHash<QString, QByteArray> pads;
    std::function<void(LocalBiometric::Outcome)> pending;
};

} // namespace

// Lets the two enums be columns of a test table, whose values travel as QVariant. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(FakeBiometric::Answer)
Q_DECLARE_METATYPE(LocalBiometric::Outcome)

class CredentialVaultTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once, and init and cleanup around every row of every table, so rows share
    // nothing but the data members below.
    void initTestCase();
    void init();
    void cleanup();

    void supports_data();
    void supports();
    void validUnlockSecret_data();
    void validUnlockSecret();
    void paths();
    void storeRefusesInput_data();
    void storeRefusesInput();
    void storeAndUnlock_data();
    void storeAndUnlock();
    void lookup_data();
    void lookup();
    void recordSizeLimit_data();
    void recordSizeLimit();
    void backoffTable_data();
    void backoffTable();
    void backoffSequence();
    void cancel_data();
    void cancel();
    void newerOperationWins_data();
    void newerOperationWins();
    void boxChangedDuringUnlock();
    void lockContention_data();
    void lockContention();
    void corruptedRecord_data();
    void corruptedRecord();
    void forget_data();
    void forget();
    void biometricWithoutStore();
    void biometricStore_data();
    void biometricStore();
    void biometricAbandoned_data();
    void biometricAbandoned();
    void biometricUnwritableRecord();
    void passwordChangeDropsOtherMethods();
    void foreignAliasIsNeverReleased();
    void boxBoundElsewhere_data();
    void boxBoundElsewhere();
    void derivationKnownAnswer();

    void benchmarkDerivation();

private:
    // Kept out of the slots, as Qt Test would otherwise run it as a test.
    void seed();

    // Holds the master key for the whole run, apart from the profiles that come and go.
    QTemporaryDir keys;
    // The profile with the one record saved at the start; tests copy from it and do not write to
    // it.
    QTemporaryDir saved;
    std::unique_ptr<QTemporaryDir> profile;
    // One object for all tests. It takes effect just where a test installs it as the backend.
    FakeBiometric biometric;
};

void CredentialVaultTest::initTestCase()
{
    // The result is 0 at the first call and 1 if the library was already set up; a negative value
    // alone means failure.
    QVERIFY(sodium_init() >= 0);
    QVERIFY(keys.isValid());
    QVERIFY(saved.isValid());
    // Set before the first store and left alone afterwards, so the record saved here and those the
    // tests write use the same master key file.
    DataProtection::setMasterKeyPathForTesting(keys.path() + "/master.key");

    // One record saved once; tests that only need a saved record start from a copy.
    qputenv("VL_PROFILE_DIR", QFile::encodeName(saved.path()));
    CredentialVault vault;
    Spies spies(&vault);
    vault.store(server, identity, uid, accountPassword, "password", localPassword);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.stored.count(), 1);
}

// The new directory is empty, so a test that does not call seed starts with nothing saved.
void CredentialVaultTest::init()
{
    profile = std::make_unique<QTemporaryDir>();
    QVERIFY(profile->isValid());
    qputenv("VL_PROFILE_DIR", QFile::encodeName(profile->path()));
}

void CredentialVaultTest::cleanup()
{
    // Comes first, because a derivation still running could otherwise deliver its result while the
    // key store and the profile are being taken away, or into the next test.
    QVERIFY(settle());
    // The backend is detached before the fake is overwritten. This also gives the next test the
    // state without a key store that several of them count on.
    LocalBiometric::setBackendForTesting(nullptr);
    biometric = FakeBiometric();
    profile.reset();
}

// The copy opens in another directory because the record's names, key id and binding come from
// hashes of server and uid, not from the profile path.
void CredentialVaultTest::seed()
{
    QVERIFY(copyTree(saved.path(), profile->path()));
    QVERIFY(QFileInfo::exists(recordPath()));
}

// Gestures are refused even with a key store present, although their secrets still have a valid
// form, and method names are compared with case.
void CredentialVaultTest::supports_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("withStore");
    QTest::addColumn<bool>("expected");
    QTest::newRow("password") << "password" << false << true;
    QTest::newRow("gesture") << "gesture" << false << false;
    QTest::newRow("gesture, store present") << "gesture" << true << false;
    QTest::newRow("biometric") << "biometric" << false << false;
    QTest::newRow("biometric, store present") << "biometric" << true << true;
    QTest::newRow("Password") << "Password" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void CredentialVaultTest::supports()
{
    QFETCH(QString, method);
    QFETCH(bool, withStore);
    QFETCH(bool, expected);
    if (withStore)
        LocalBiometric::setBackendForTesting(&biometric);
    CredentialVault vault;
    QCOMPARE(vault.supports(method), expected);
}

// Lengths are tested on both sides of each limit: 9 and 10, 512 and 513.
void CredentialVaultTest::validUnlockSecret_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("valid");
    QTest::newRow("password 9") << "password" << QString(9, 'x') << false;
    QTest::newRow("password 10") << "password" << QString(10, 'x') << true;
    QTest::newRow("password 512") << "password" << QString(512, 'x') << true;
    QTest::newRow("password 513") << "password" << QString(513, 'x') << false;
    // Counted in UTF-16 units: five characters outside the BMP are ten units.
    QTest::newRow("password 5 astral") << "password" << QString::fromUtf8("😀😀😀😀😀") << true;
    QTest::newRow("password empty") << "password" << QString() << false;
    // A gesture is a path over the points 0 to 8 without coming back to one. That caps it at nine
    // digits, and order is free.
    QTest::newRow("gesture 6") << "gesture" << "012345" << true;
    QTest::newRow("gesture 6 reordered") << "gesture" << "531042" << true;
    QTest::newRow("gesture 9") << "gesture" << "876543210" << true;
    QTest::newRow("gesture 5") << "gesture" << "01234" << false;
    QTest::newRow("gesture 10") << "gesture" << "0123456780" << false;
    QTest::newRow("gesture repeated") << "gesture" << "012344" << false;
    QTest::newRow("gesture digit 9") << "gesture" << "012349" << false;
    QTest::newRow("gesture letter") << "gesture" << "01234a" << false;
    // Here the key comes from the key store, so a typed secret is a mistake and just the empty one
    // is valid.
    QTest::newRow("biometric empty") << "biometric" << QString() << true;
    QTest::newRow("biometric secret") << "biometric" << "0123456789" << false;
    QTest::newRow("other method") << "pin" << "0123456789" << false;
}

void CredentialVaultTest::validUnlockSecret()
{
    QFETCH(QString, method);
    QFETCH(QString, secret);
    QFETCH(bool, valid);
    // The leading colons are needed: inside the class the plain name means this test slot, not the
    // function under test.
    QCOMPARE(::validUnlockSecret(method, secret), valid);
}

void CredentialVaultTest::paths()
{
    const QString directory = profile->path() + "/credentials-v1/" + sha256Hex(server);
    QCOMPARE(credentialRoot(), profile->path());
    QCOMPARE(credentialDirectory(server), directory);
    const QString record = directory + "/" + sha256Hex(uid) + ".json";
    QCOMPARE(credentialKeyDirectory(record), directory + "/keys-" + sha256Hex(uid));
    QCOMPARE(credentialKeyId(record), "local-credentials/" + sha256Hex(server) + "/" + sha256Hex(uid));
    const QString context = credentialContext(server, record, "password");
    QVERIFY(context.endsWith(sha256Hex(server) + "/" + sha256Hex(uid) + "/password"));
    // The prefix of 21 characters, two SHA-256 hashes of 64 hex digits with a slash after each,
    // and the 8 letters of the method make 159.
    QCOMPARE(context.toUtf8().size(), 21 + 64 + 1 + 64 + 1 + 8);
    // Without its last 7 letters, gesture, the one context equals the other without its 8,
    // password: the two differ in the method alone.
    QCOMPARE(credentialContext(server, record, "gesture").chopped(7), context.chopped(8));

    // An empty variable counts as an unset one. These checks stand last because from here on the
    // paths lead into the user's own data directory, until init sets the variable for the next
    // test.
    qputenv("VL_PROFILE_DIR", QByteArray());
    QCOMPARE(credentialRoot(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    qunsetenv("VL_PROFILE_DIR");
    QCOMPARE(credentialRoot(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

// Each row starts from arguments that would be accepted and spoils one thing, so a refusal can be
// put down to that.
void CredentialVaultTest::storeRefusesInput_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("secret");
    QTest::newRow("gesture") << server << identity << uid << accountPassword << "gesture" << "012345";
    // Refused because no key store is installed here; the empty secret is the right one for this
    // method.
    QTest::newRow("biometric") << server << identity << uid << accountPassword << "biometric" << "";
    QTest::newRow("unknown method") << server << identity << uid << accountPassword << "pin" << localPassword;
    QTest::newRow("local password 9") << server << identity << uid << accountPassword << "password" << "123456789";
    QTest::newRow("local password 513")
        << server << identity << uid << accountPassword << "password" << QString(513, 'x');
    QTest::newRow("empty server") << "" << identity << uid << accountPassword << "password" << localPassword;
    QTest::newRow("empty identity") << server << "" << uid << accountPassword << "password" << localPassword;
    QTest::newRow("empty uid") << server << identity << "" << accountPassword << "password" << localPassword;
    QTest::newRow("empty password") << server << identity << uid << "" << "password" << localPassword;
    // One past the longest account password that storeAndUnlock saves and reads back.
    QTest::newRow("password 4097")
        << server << identity << uid << QString(4097, 'p') << "password" << localPassword;
}

void CredentialVaultTest::storeRefusesInput()
{
    // The fetched values hide the constants of the same names, so an empty server in a row really
    // reaches the vault.
    QFETCH(QString, server);
    QFETCH(QString, identity);
    QFETCH(QString, uid);
    QFETCH(QString, password);
    QFETCH(QString, method);
    QFETCH(QString, secret);
    CredentialVault vault;
    Spies spies(&vault);
    vault.store(server, identity, uid, password, method, secret);
    // Refused before anything starts, so the answer is already there.
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), inputText);
    QCOMPARE(CredentialVault::runningDerivations(), 0);
    // A refusal leaves no trace on disk, not even the directory.
    QVERIFY(!QFileInfo::exists(profile->path() + "/credentials-v1"));
}

void CredentialVaultTest::storeAndUnlock_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("unlockAs");
    QTest::newRow("by identity") << accountPassword << QString(10, 'k') << identity;
    // The character takes three bytes in UTF-8, so this password is 12288 bytes long. It is
    // accepted because the limit of 4096 counts characters and not bytes.
    QTest::newRow("by uid, longest inputs") << QString(4096, QChar(0x53E3)) << QString(512, 'k') << uid;
}

void CredentialVaultTest::storeAndUnlock()
{
    QFETCH(QString, password);
    QFETCH(QString, secret);
    QFETCH(QString, unlockAs);
    CredentialVault vault;
    {
        // The inner scope ends these counters before the unlock, which gets its own below.
        Spies spies(&vault);
        vault.store(server, identity, uid, password, "password", secret);
        QVERIFY(spies.waitForEnd());
        QCOMPARE(spies.stored.count(), 1);
        QCOMPARE(spies.total(), 1);
    }

    const QJsonObject record = readCredentialRecord(recordPath());
    QCOMPARE(record.value("v").toInt(), 1);
    // Lookups compare hashes, so the record itself does not spell out the uid or the identity. The
    // uid's hash comes first.
    QCOMPARE(record.value("aliases").toArray(), (QJsonArray{sha256Hex(uid), sha256Hex(identity)}));
    // 32 bytes make 44 characters in base64: eleven groups of three bytes, the last one padded, at
    // four characters each.
    QCOMPARE(record.value("tag").toString().size(), 44);
    QCOMPARE(QByteArray::fromBase64(record.value("tag").toString().toLatin1()).size(), 32);
    QCOMPARE(record.value("methods").toObject().keys(), QStringList{"password"});
    const QJsonObject entry = entryOf("password");
    // A password entry has the same four keys as a biometric one, with alias and wrapped present
    // but empty.
    QCOMPARE(entry.keys(), (QStringList{"alias", "box", "salt", "wrapped"}));
    QCOMPARE(entry.value("alias").toString(), QString());
    QCOMPARE(entry.value("wrapped").toString(), QString());
    QCOMPARE(QByteArray::fromBase64(entry.value("salt").toString().toLatin1()).size(), 16);
    // More than the password is sealed in the box: the aliases and the binding lie beside it.
    QVERIFY(QByteArray::fromBase64(entry.value("box").toString().toLatin1()).size() > password.toUtf8().size() + 40);
    // Written whole and owner-only, keys sorted.
    const QByteArray raw = readAll(recordPath());
    // Parsing the file and writing it compactly again gives the same bytes, so there is no
    // indentation and nothing behind the closing brace.
    QCOMPARE(raw, QJsonDocument(record).toJson(QJsonDocument::Compact));
    QCOMPARE(modeOf(recordPath()), 0600);
    QVERIFY(QFileInfo::exists(keyFile()));
    QVERIFY(!QFileInfo::exists(recordPath() + ".lock"));
    QCOMPARE(vault.methods(server, unlockAs), QStringList{"password"});

    Spies spies(&vault);
    vault.unlock(server, unlockAs, "password", secret);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.unlocked.count(), 1);
    QCOMPARE(spies.total(), 1);
    // The answer repeats the name the caller used, even when that was the uid.
    QCOMPARE(spies.unlocked.constFirst().at(0).toString(), unlockAs);
    QCOMPARE(spies.unlocked.constFirst().at(1).toString(), password);
    // The attempt is counted before the derivation, so these keys were there for a moment; success
    // removes them again.
    QVERIFY(!entryOf("password").contains("attempts"));
    QVERIFY(!entryOf("password").contains("next"));
}

// Names have to match exactly. Neither case nor blanks at the ends are evened out.
void CredentialVaultTest::lookup_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<bool>("found");
    QTest::newRow("identity") << server << identity << true;
    QTest::newRow("uid") << server << uid << true;
    QTest::newRow("other case") << server << "Alice" << false;
    QTest::newRow("leading blank") << server << " alice" << false;
    QTest::newRow("trailing blank") << server << "alice " << false;
    QTest::newRow("other server") << "chat.example.org:8444" << identity << false;
    QTest::newRow("empty identity") << server << "" << false;
    QTest::newRow("empty server") << "" << identity << false;
}

void CredentialVaultTest::lookup()
{
    QFETCH(QString, server);
    QFETCH(QString, identity);
    QFETCH(bool, found);
    seed();
    const QByteArray before = readAll(recordPath());
    CredentialVault vault;
    QCOMPARE(findCredentialRecord(server, identity), found ? recordPath() : QString());
    QCOMPARE(vault.methods(server, identity), found ? QStringList{"password"} : QStringList());
    // Opening the record is covered by storeAndUnlock; the rest is about names that lead nowhere.
    if (found)
        return;
    Spies spies(&vault);
    vault.unlock(server, identity, "password", localPassword);
    // Without a record there is nothing to derive, so the failure is there as soon as the call
    // returns.
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), genericText);
    // Having nothing to forget counts as success, and the record of the other name must come
    // through unchanged.
    QVERIFY(vault.forget(server, identity));
    QCOMPARE(readAll(recordPath()), before);
}

// The limit of 128 KiB is inclusive: a file of exactly 131072 bytes is still read.
void CredentialVaultTest::recordSizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("read");
    QTest::newRow("131072 bytes") << 131072 << true;
    QTest::newRow("131073 bytes") << 131073 << false;
}

void CredentialVaultTest::recordSizeLimit()
{
    QFETCH(int, size);
    QFETCH(bool, read);
    seed();
    QByteArray bytes = readAll(recordPath());
    QVERIFY(bytes.size() < size);
    // Blanks after the JSON do not change its meaning, so the size alone decides whether the
    // record is read.
    bytes.append(QByteArray(size - bytes.size(), ' '));
    QVERIFY(writeRaw(recordPath(), bytes));
    QCOMPARE(readCredentialRecord(recordPath()).isEmpty(), !read);
    QCOMPARE(CredentialVault().methods(server, identity).isEmpty(), !read);
}

// Lists the count before an attempt, the count after it and the wait that the attempt sets. A
// refused attempt counts like one with a wrong password, as the last two rows confirm with a real
// derivation.
void CredentialVaultTest::backoffTable_data()
{
    QTest::addColumn<QJsonValue>("before");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<int>("after");
    QTest::addColumn<qint64>("wait");
    // A secret against the rules fails without a derivation but is counted all the same.
    const QString refused = QStringLiteral("too-short");
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << refused << 1 << qint64(0);
    for (int a = 0; a <= 16; ++a) {
        // The wait doubles from the third failure on: 2 counted before give 2 seconds, 3 give 4
        // and 12 give 2048. With 13 it would be 4096, which the cap cuts to an hour.
        const qint64 wait = a <= 1 ? 0 : a <= 12 ? (qint64(1) << (a - 1)) : 3600;
        QTest::addRow("%d before", a) << QJsonValue(a) << refused << a + 1 << wait;
    }
    // The count stops at 17, however large the stored number was.
    QTest::newRow("17 before") << QJsonValue(17) << refused << 17 << qint64(3600);
    QTest::newRow("1000 before") << QJsonValue(1000) << refused << 17 << qint64(3600);
    // A stored count that is negative, not whole or not a number is read as 0, so this attempt
    // becomes the first.
    QTest::newRow("negative") << QJsonValue(-3) << refused << 1 << qint64(0);
    QTest::newRow("fraction") << QJsonValue(2.5) << refused << 1 << qint64(0);
    QTest::newRow("text") << QJsonValue("7") << refused << 1 << qint64(0);
    QTest::newRow("wrong password, 0 before") << QJsonValue(0) << wrongPassword << 1 << qint64(0);
    QTest::newRow("wrong password, 2 before") << QJsonValue(2) << wrongPassword << 3 << qint64(2);
}

void CredentialVaultTest::backoffTable()
{
    QFETCH(QJsonValue, before);
    QFETCH(QString, secret);
    QFETCH(int, after);
    QFETCH(qint64, wait);
    seed();
    editEntry("password", [&before](QJsonObject& entry) {
        if (before.isUndefined())
            entry.remove("attempts");
        else
            entry.insert("attempts", before);
        // Equal to the clock, which is the earliest moment an attempt is let through; one second
        // more and these rows would get the waiting text.
        entry.insert("next", fixedNow);
    });
    CredentialVault vault;
    vault.setClockForTesting([] { return fixedNow; });
    Spies spies(&vault);
    vault.unlock(server, identity, "password", secret);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), genericText);
    const QJsonObject entry = entryOf("password");
    QCOMPARE(entry.value("attempts"), QJsonValue(after));
    // The next allowed time is written even when the wait is 0, and then equals the present.
    QCOMPARE(entry.value("next").toInteger(), fixedNow + wait);
}

// Plays through a run of failures with a clock moved by hand. An attempt made during the wait must
// not be counted, or impatient retries would prolong it.
void CredentialVaultTest::backoffSequence()
{
    seed();
    qint64 clock = fixedNow;
    CredentialVault vault;
    vault.setClockForTesting([&clock] { return clock; });
    // Gives an empty text unless there was exactly one answer and it was a failure, so a surprise
    // success or a double answer fails the comparison as well.
    const auto attempt = [&vault](const QString& secret) {
        Spies spies(&vault);
        vault.unlock(server, identity, "password", secret);
        return spies.waitForEnd() && spies.total() == 1 && !spies.failed.isEmpty() ? spies.failure() : QString();
    };

    // The first three follow each other at once; the third sets a 2-second wait.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(attempt("short"), genericText);
    QCOMPARE(entryOf("password").value("attempts").toInt(), 3);
    QCOMPARE(entryOf("password").value("next").toInteger(), fixedNow + 2);

    // One second before the wait ends.
    clock = fixedNow + 1;
    const QByteArray waiting = readAll(recordPath());
    QCOMPARE(attempt("short"), waitText);
    QCOMPARE(readAll(recordPath()), waiting);

    // The wait is over at its very last second, not one later. Three failures were counted before
    // this one, so the new wait is 4 seconds.
    clock = fixedNow + 2;
    QCOMPARE(attempt("short"), genericText);
    QCOMPARE(entryOf("password").value("attempts").toInt(), 4);
    QCOMPARE(entryOf("password").value("next").toInteger(), fixedNow + 2 + 4);

    clock = fixedNow + 5;
    // The right password is turned away too while the wait runs, until second 6.
    QCOMPARE(attempt(localPassword), waitText);

    clock = fixedNow + 6;
    Spies spies(&vault);
    vault.unlock(server, identity, "password", localPassword);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.unlocked.count(), 1);
    QCOMPARE(spies.unlocked.constFirst().at(1).toString(), accountPassword);
    // Success wipes the history: the next failure would start again at 1.
    QVERIFY(!entryOf("password").contains("attempts"));
    QVERIFY(!entryOf("password").contains("next"));
}

void CredentialVaultTest::cancel_data()
{
    QTest::addColumn<bool>("unlocking");
    QTest::newRow("store") << false;
    QTest::newRow("unlock") << true;
}

void CredentialVaultTest::cancel()
{
    QFETCH(bool, unlocking);
    CredentialVault vault;
    Spies spies(&vault);
    // With nothing under way a cancel is silent.
    vault.cancel();
    QCOMPARE(spies.total(), 0);

    if (unlocking) {
        seed();
        vault.unlock(server, identity, "password", localPassword);
    } else {
        vault.store(server, identity, uid, accountPassword, "password", localPassword);
    }
    // The derivation has been started by the call itself, and its answer cannot arrive before the
    // event loop runs. That makes the moment of the cancel certain.
    QCOMPARE(spies.total(), 0);
    QCOMPARE(CredentialVault::runningDerivations(), 1);
    vault.cancel();
    // The signal comes from within cancel, and a second cancel finds nothing left to end.
    QCOMPARE(spies.canceled.count(), 1);
    vault.cancel();
    QCOMPARE(spies.canceled.count(), 1);

    // Cancelling does not stop the derivation. It runs to its end, and its result must then
    // neither answer nor write a record.
    QVERIFY(settle());
    QCOMPARE(spies.total(), 1);
    if (unlocking) {
        // The attempt was counted before the derivation and stays counted.
        QCOMPARE(entryOf("password").value("attempts").toInt(), 1);
    } else {
        QVERIFY(!QFileInfo::exists(recordPath()));
    }
}

void CredentialVaultTest::newerOperationWins_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("store, store") << "store" << "store";
    QTest::newRow("unlock, store") << "unlock" << "store";
    QTest::newRow("wrong unlock, unlock") << "unlock" << "unlock";
}

// Starts two operations in a row without returning to the event loop, so the second always meets
// the first in mid-derivation. Starting it cancels the first inside the same call.
void CredentialVaultTest::newerOperationWins()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const QString newPassword = QStringLiteral("second account password");
    const QString newSecret = QStringLiteral("second-local-secret");
    if (first == "unlock")
        seed();

    CredentialVault vault;
    Spies spies(&vault);
    if (first == "store")
        vault.store(server, identity, uid, accountPassword, "password", localPassword);
    else
        vault.unlock(server, identity, "password", second == "unlock" ? wrongPassword : localPassword);
    if (second == "store")
        vault.store(server, identity, uid, newPassword, "password", newSecret);
    else
        vault.unlock(server, identity, "password", localPassword);
    QCOMPARE(spies.canceled.count(), 1);
    QCOMPARE(spies.total(), 1);

    // Both derivations run to their end; only the newer one may answer.
    QVERIFY(QTest::qWaitFor([&spies] { return spies.total() > 1; }, 30000));
    QVERIFY(settle());
    QCOMPARE(spies.failed.count(), 0);
    QCOMPARE(spies.total(), 2);
    if (second == "unlock") {
        QCOMPARE(spies.unlocked.count(), 1);
        QCOMPARE(spies.unlocked.constFirst().at(1).toString(), accountPassword);
        // Both attempts were counted, and the second one's success clears them together. The
        // second could start at once because a single failure sets no wait.
        QVERIFY(!entryOf("password").contains("attempts"));
        return;
    }
    QCOMPARE(spies.stored.count(), 1);
    // Storing replaces the entry, and the count of the abandoned unlock goes with it.
    QVERIFY(!entryOf("password").contains("attempts"));
    // The older derivation also ran to its end, so opening the record shows that it did not
    // overwrite the newer one.
    if (first == "store") {
        Spies check(&vault);
        vault.unlock(server, identity, "password", newSecret);
        QVERIFY(check.waitForEnd());
        QCOMPARE(check.unlocked.count(), 1);
        QCOMPARE(check.unlocked.constFirst().at(1).toString(), newPassword);
    }
}

// An unlock must be finished against the entry it started from. If the box is another one by then,
// the result is thrown away although the password was right.
void CredentialVaultTest::boxChangedDuringUnlock()
{
    seed();
    CredentialVault vault;
    Spies spies(&vault);
    // The unlock has taken its entry when this returns, and no event is processed before the edit
    // below, so the change falls between start and finish.
    vault.unlock(server, identity, "password", localPassword);
    // Another process stores the method again while the key is derived.
    editEntry("password", [](QJsonObject& entry) {
        QByteArray box = QByteArray::fromBase64(entry.value("box").toString().toLatin1());
        box[0] = static_cast<char>(box.at(0) ^ 1);
        entry.insert("box", QString::fromLatin1(box.toBase64()));
    });
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), genericText);
    // The attempt stays counted, because its finish did not get as far as clearing it.
    QCOMPARE(entryOf("password").value("attempts").toInt(), 1);
}

void CredentialVaultTest::lockContention_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("store") << "store";
    QTest::newRow("unlock") << "unlock";
    QTest::newRow("unlock finish") << "unlock finish";
    QTest::newRow("forget") << "forget";
    QTest::newRow("store, local secret busy") << "create";
}

void CredentialVaultTest::lockContention()
{
    QFETCH(QString, operation);
    if (operation.startsWith("unlock") || operation == "forget")
        seed();
    // A lock file needs its directory to exist, and the rows that do not seed have none yet.
    QVERIFY(QDir().mkpath(credentialKeyDirectory(recordPath())));
    const QByteArray before = readAll(recordPath());
    // Two locks matter: one guards the record, the other the making of the local secret.
    const QString lockPath
        = operation == "create" ? credentialKeyDirectory(recordPath()) + "/create.lock" : recordPath() + ".lock";
    // A separate lock object on the same path shuts the vault out just as another process would.
    QLockFile other(lockPath);

    CredentialVault vault;
    Spies spies(&vault);
    if (operation == "forget") {
        QVERIFY(other.tryLock(0));
        // Forget answers through its return value and emits nothing. Without the lock it must
        // leave record and key file whole.
        QVERIFY(!vault.forget(server, identity));
        QCOMPARE(readAll(recordPath()), before);
        QVERIFY(QFileInfo::exists(keyFile()));
        QCOMPARE(spies.total(), 0);
        return;
    }
    if (operation == "unlock finish") {
        // The lock is still free here, so the attempt is counted and the derivation starts. Taking
        // it right after makes the closing step fail instead.
        vault.unlock(server, identity, "password", localPassword);
        QVERIFY(other.tryLock(0));
    } else {
        QVERIFY(other.tryLock(0));
        if (operation == "unlock")
            vault.unlock(server, identity, "password", localPassword);
        else
            vault.store(server, identity, uid, accountPassword, "password", localPassword);
    }
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), genericText);
    other.unlock();
    // Once the attempt has been written it stays counted. In the other rows the lock was missed
    // before anything was written, so the file is as before.
    if (operation == "unlock finish")
        QCOMPARE(entryOf("password").value("attempts").toInt(), 1);
    else
        QCOMPARE(readAll(recordPath()), before);
}

// The last column tells how far the attempt gets: a record or entry of the wrong shape is turned
// down before anything is counted, a well-formed one is counted first and fails when its box is
// opened or its contents are compared.
void CredentialVaultTest::corruptedRecord_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("unlockAs");
    QTest::addColumn<bool>("counted");
    QTest::newRow("not JSON") << "not json" << identity << false;
    QTest::newRow("JSON array") << "array" << identity << false;
    QTest::newRow("too large") << "too large" << identity << false;
    QTest::newRow("methods not an object") << "methods" << identity << false;
    QTest::newRow("box missing") << "no box" << identity << false;
    QTest::newRow("salt of 15 bytes") << "short salt" << identity << false;
    QTest::newRow("box edited") << "edited box" << identity << true;
    // The outer list of aliases can be edited by whoever can write the file, but the box holds a
    // sealed copy. The name is found by the lookup and then refused after the box has opened.
    QTest::newRow("identity added to the record only") << "foreign alias" << "mallory" << true;
}

void CredentialVaultTest::corruptedRecord()
{
    QFETCH(QString, damage);
    QFETCH(QString, unlockAs);
    QFETCH(bool, counted);
    seed();
    // Read before the damage, since some rows make the record unreadable; it is also what the box
    // is compared with at the end.
    QByteArray box = QByteArray::fromBase64(entryOf("password").value("box").toString().toLatin1());
    QJsonObject record = readCredentialRecord(recordPath());
    if (damage == "not json") {
        QVERIFY(writeRaw(recordPath(), "{\"aliases\": ["));
    } else if (damage == "array") {
        // Valid JSON with the whole intact record inside, yet not an object at the top.
        QVERIFY(writeRaw(recordPath(), QJsonDocument(QJsonArray{record}).toJson()));
    } else if (damage == "too large") {
        // The blanks alone fill the limit, so any record in front of them pushes the file over it.
        QVERIFY(writeRaw(recordPath(), QJsonDocument(record).toJson() + QByteArray(131072, ' ')));
    } else if (damage == "methods") {
        record.insert("methods", QJsonArray{"password"});
        QVERIFY(writeCredentialRecord(recordPath(), record));
    } else if (damage == "no box") {
        editEntry("password", [](QJsonObject& entry) { entry.remove("box"); });
    } else if (damage == "short salt") {
        editEntry("password",
                  [](QJsonObject& entry) { entry.insert("salt", QString::fromLatin1(QByteArray(15, 's').toBase64())); });
    } else if (damage == "edited box") {
        // Changes one bit of the last byte. The length and the encoding stay valid, so the entry
        // passes the checks of its shape.
        box[box.size() - 1] = static_cast<char>(box.at(box.size() - 1) ^ 0x40);
        editEntry("password", [&box](QJsonObject& entry) { entry.insert("box", QString::fromLatin1(box.toBase64())); });
    } else if (damage == "foreign alias") {
        QJsonArray aliases = record.value("aliases").toArray();
        aliases.append(sha256Hex(unlockAs));
        record.insert("aliases", aliases);
        QVERIFY(writeCredentialRecord(recordPath(), record));
    }
    // Taken after the damage, so it shows that the unlock neither repairs nor rewrites what it
    // cannot use.
    const QByteArray before = readAll(recordPath());

    CredentialVault vault;
    Spies spies(&vault);
    vault.unlock(server, unlockAs, "password", localPassword);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure(), genericText);
    // A damaged record must not cost the local secret, which could not be had back.
    QVERIFY(QFileInfo::exists(keyFile()));
    if (!counted) {
        QCOMPARE(readAll(recordPath()), before);
        return;
    }
    // Only the count changes; the damaged box stays as it was.
    const QJsonObject entry = entryOf("password");
    QCOMPARE(entry.value("attempts").toInt(), 1);
    QCOMPARE(QByteArray::fromBase64(entry.value("box").toString().toLatin1()), box);
}

void CredentialVaultTest::forget_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("saved") << "saved";
    QTest::newRow("found by uid") << "uid";
    QTest::newRow("nothing saved") << "nothing";
    QTest::newRow("while unlocking") << "unlocking";
}

void CredentialVaultTest::forget()
{
    QFETCH(QString, situation);
    if (situation != "nothing")
        seed();
    CredentialVault vault;
    Spies spies(&vault);
    if (situation == "unlocking")
        vault.unlock(server, identity, "password", localPassword);

    QVERIFY(vault.forget(server, situation == "uid" ? uid : identity));
    // Forgetting ends an operation under way, which gets its one answer before the call returns.
    QCOMPARE(spies.canceled.count(), situation == "unlocking" ? 1 : 0);
    QVERIFY(!QFileInfo::exists(recordPath()));
    QVERIFY(!QFileInfo::exists(recordPath() + ".lock"));
    QVERIFY(vault.methods(server, identity).isEmpty());
    // A second call finds nothing and still reports success.
    QVERIFY(vault.forget(server, identity));
    // Waits for the abandoned unlock, whose late result must not bring an answer of its own.
    QVERIFY(settle());
    QCOMPARE(spies.total(), situation == "unlocking" ? 1 : 0);
    if (situation == "nothing" || situation == "unlocking")
        return;
    // The key directory stays behind, empty.
    QVERIFY(!QFileInfo::exists(keyFile()));
    QVERIFY(QFileInfo(credentialKeyDirectory(recordPath())).isDir());
    // Hidden entries are asked for explicitly, as the default filter would pass over a leftover
    // dot file.
    QVERIFY(QDir(credentialKeyDirectory(recordPath())).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void CredentialVaultTest::biometricWithoutStore()
{
    QVERIFY(!LocalBiometric::isAvailable());
    int calls = 0;
    // Both start with values the answer must change, so a callback that did not set them would be
    // noticed.
    LocalBiometric::Outcome outcome = LocalBiometric::Success;
    QByteArray bytes("x");
    QObject context;
    const LocalBiometric::CancelFunction cancel = LocalBiometric::request(
        &context, "org.velmor.credential.x", true, QByteArray(32, 'k'),
        [&](LocalBiometric::Outcome answered, QByteArray answer) {
            ++calls;
            outcome = answered;
            bytes = answer;
        });
    // Answered before the request returned, and only once.
    QCOMPARE(calls, 1);
    // Compared as a number, which also catches a change in the order of the enum.
    QCOMPARE(int(outcome), 2);
    QVERIFY(bytes.isEmpty());
    // With the request already answered there is nothing to cancel, so the function returned is
    // empty.
    QVERIFY(!cancel);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    LocalBiometric::release("org.velmor.credential.x");
}

void CredentialVaultTest::biometricStore_data()
{
    QTest::addColumn<FakeBiometric::Answer>("answer");
    QTest::addColumn<LocalBiometric::Outcome>("outcome");
    for (const auto& [name, answer] : {std::pair{"at once", FakeBiometric::Answer::Immediately},
                                       std::pair{"later", FakeBiometric::Answer::Later}}) {
        QTest::addRow("%s, success", name) << answer << LocalBiometric::Success;
        QTest::addRow("%s, cancelled", name) << answer << LocalBiometric::Cancelled;
        QTest::addRow("%s, failure", name) << answer << LocalBiometric::Failure;
        // A value outside the enum, as a platform might send one, has to be handled like a
        // failure.
        QTest::addRow("%s, outcome 7", name) << answer << LocalBiometric::Outcome(7);
    }
}

// Follows one biometric entry from the request for its key through to unlocking. Outcomes other
// than success have to leave no record and release the key just made, since no entry would point
// to it any more.
void CredentialVaultTest::biometricStore()
{
    QFETCH(FakeBiometric::Answer, answer);
    QFETCH(LocalBiometric::Outcome, outcome);
    LocalBiometric::setBackendForTesting(&biometric);
    biometric.answer = answer;
    biometric.outcome = outcome;
    CredentialVault vault;
    Spies spies(&vault);
    vault.store(server, identity, uid, accountPassword, "biometric", "");
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    QCOMPARE(biometric.requested.size(), 1);
    const QString alias = biometric.requested.constFirst();
    // The fixed prefix is followed by a lower-case UUID without braces; the prefix is what marks
    // an alias as the vault's own.
    QVERIFY(QRegularExpression("^org\\.velmor\\.credential\\.[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
                .match(alias)
                .hasMatch());
    vault.cancel();
    QCoreApplication::processEvents();
    // The request had answered: its cancel function is never called.
    QCOMPARE(biometric.cancels, 0);
    // The biometric way takes its key from the key store and runs no derivation.
    QCOMPARE(CredentialVault::runningDerivations(), 0);

    // A prompt dismissed by the user is reported as cancelled, not as failed.
    if (outcome == LocalBiometric::Cancelled) {
        QCOMPARE(spies.canceled.count(), 1);
        QCOMPARE(biometric.released, QStringList{alias});
        QVERIFY(!QFileInfo::exists(recordPath()));
        return;
    }
    if (outcome != LocalBiometric::Success) {
        QCOMPARE(spies.failure(), genericText);
        QCOMPARE(biometric.released, QStringList{alias});
        QVERIFY(!QFileInfo::exists(recordPath()));
        return;
    }
    QCOMPARE(spies.stored.count(), 1);
    QVERIFY(biometric.released.isEmpty());
    const QJsonObject entry = entryOf("biometric");
    QCOMPARE(entry.value("alias").toString(), alias);
    // The wrapped key is what the fake's XOR produced, hence the same 32 bytes in length.
    QCOMPARE(QByteArray::fromBase64(entry.value("wrapped").toString().toLatin1()).size(), 32);
    QCOMPARE(QByteArray::fromBase64(entry.value("salt").toString().toLatin1()).size(), 16);
    QCOMPARE(vault.methods(server, identity), QStringList{"biometric"});
    QVERIFY(QFileInfo::exists(keyFile()));

    // Compared as bytes, which would show even a count that was written and removed again in
    // another form.
    const QByteArray before = readAll(recordPath());
    Spies unlocking(&vault);
    // Uses the uid where the store was given the identity as well, so the second alias is covered
    // too.
    vault.unlock(server, uid, "biometric", "");
    QVERIFY(unlocking.waitForEnd());
    QCOMPARE(unlocking.unlocked.count(), 1);
    QCOMPARE(unlocking.unlocked.constFirst().at(0).toString(), uid);
    QCOMPARE(unlocking.unlocked.constFirst().at(1).toString(), accountPassword);
    // Biometric unlocks are never counted, so nothing was rewritten.
    QCOMPARE(readAll(recordPath()), before);

    // A store that refuses to unwrap fails the unlock.
    biometric.outcome = LocalBiometric::Failure;
    Spies refused(&vault);
    vault.unlock(server, identity, "biometric", "");
    QVERIFY(refused.waitForEnd());
    QCOMPARE(refused.failure(), genericText);
    QCOMPARE(biometric.cancels, 0);
}

void CredentialVaultTest::biometricAbandoned_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<LocalBiometric::Outcome>("late");
    QTest::newRow("cancel, late success") << "cancel" << LocalBiometric::Success;
    QTest::newRow("cancel, late cancelled") << "cancel" << LocalBiometric::Cancelled;
    QTest::newRow("forget, late success") << "forget" << LocalBiometric::Success;
    QTest::newRow("unlock, late failure") << "unlock" << LocalBiometric::Failure;
    QTest::newRow("destroyed") << "destroy" << LocalBiometric::Success;
}

// Leaves a request open and abandons its store in different ways. The key may already exist when
// the late answer comes, so giving it back depends on that answer still reaching the vault.
void CredentialVaultTest::biometricAbandoned()
{
    QFETCH(QString, how);
    QFETCH(LocalBiometric::Outcome, late);
    LocalBiometric::setBackendForTesting(&biometric);
    biometric.answer = FakeBiometric::Answer::Never;
    biometric.lateOutcome = late;
    // On the heap, so that one row can destroy it in the middle of a request.
    auto vault = std::make_unique<CredentialVault>();
    Spies spies(vault.get());
    vault->store(server, identity, uid, accountPassword, "biometric", "");
    QCOMPARE(spies.total(), 0);
    const QString alias = biometric.requested.constFirst();

    if (how == "cancel") {
        vault->cancel();
    } else if (how == "forget") {
        QVERIFY(vault->forget(server, identity));
    } else if (how == "unlock") {
        // Nothing is saved, so this unlock fails at once, but starting it has already cancelled
        // the store. That makes two answers in this row.
        vault->unlock(server, identity, "biometric", "");
    } else {
        // The destructor calls the cancel function but emits no signal. With the requester gone
        // the late answer has no receiver, and so nobody releases the alias.
        vault.reset();
        QCOMPARE(biometric.cancels, 1);
        QCOMPARE(spies.total(), 0);
        QCoreApplication::processEvents();
        QVERIFY(biometric.released.isEmpty());
        return;
    }
    QCOMPARE(biometric.cancels, 1);
    QCOMPARE(spies.canceled.count(), 1);
    // The request answers after its cancel function ran: discarded, its fresh key released.
    QTRY_COMPARE(biometric.released, QStringList{alias});
    QCOMPARE(spies.total(), how == "unlock" ? 2 : 1);
    if (how == "unlock")
        QCOMPARE(spies.failure(), genericText);
    QVERIFY(!QFileInfo::exists(recordPath()));
}

void CredentialVaultTest::biometricUnwritableRecord()
{
    LocalBiometric::setBackendForTesting(&biometric);
    // A directory where the record belongs: the record cannot be written.
    QVERIFY(QDir().mkpath(recordPath()));
    CredentialVault vault;
    Spies spies(&vault);
    vault.store(server, identity, uid, accountPassword, "biometric", "");
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.failure(), genericText);
    // The key was made before the write failed, so the one alias requested is also the one given
    // back.
    QCOMPARE(biometric.released, biometric.requested);
    QVERIFY(QFileInfo(recordPath()).isDir());
}

// A method's box holds the account password, so entries sealed with an older password would unlock
// to something the server no longer takes. The tag tells the vault whether the password is still
// the same, without opening the other boxes.
void CredentialVaultTest::passwordChangeDropsOtherMethods()
{
    seed();
    LocalBiometric::setBackendForTesting(&biometric);
    CredentialVault vault;
    // Each call counts its own answers and is true just for one completed store.
    const auto storeBiometric = [&vault](const QString& password) {
        Spies spies(&vault);
        vault.store(server, identity, uid, password, "biometric", "");
        return spies.waitForEnd() && spies.stored.count() == 1;
    };
    const QString firstTag = readCredentialRecord(recordPath()).value("tag").toString();

    QVERIFY(storeBiometric(accountPassword));
    QCOMPARE(vault.methods(server, identity), (QStringList{"biometric", "password"}));
    // The same account password and the same local secret give the same tag, and that is why the
    // password entry was kept.
    QCOMPARE(readCredentialRecord(recordPath()).value("tag").toString(), firstTag);
    QVERIFY(biometric.released.isEmpty());

    // Stored again: the entry is replaced, its count gone, the other method kept.
    editEntry("password", [](QJsonObject& entry) { entry.insert("attempts", 3); });
    // Gives the biometric entry a history that the next store has to drop, while the one on the
    // password entry must survive.
    editEntry("biometric", [](QJsonObject& entry) {
        entry.insert("attempts", 2);
        entry.insert("next", fixedNow);
    });
    QVERIFY(storeBiometric(accountPassword));
    // The earlier key is released once its entry has been replaced; the key now in use is not on
    // the list.
    QCOMPARE(biometric.released, QStringList{biometric.requested.at(0)});
    QCOMPARE(entryOf("biometric").keys(), (QStringList{"alias", "box", "salt", "wrapped"}));
    QCOMPARE(entryOf("biometric").value("alias").toString(), biometric.requested.at(1));
    QCOMPARE(entryOf("password").value("attempts").toInt(), 3);

    // Another account password: every other method goes, the old key is released.
    QVERIFY(storeBiometric("a changed account password"));
    QCOMPARE(vault.methods(server, identity), QStringList{"biometric"});
    // The first alias was released by the store before, so just the second is added; the third
    // belongs to the new entry.
    QCOMPARE(biometric.released, (QStringList{biometric.requested.at(0), biometric.requested.at(1)}));
    QVERIFY(readCredentialRecord(recordPath()).value("tag").toString() != firstTag);

    // A lost local secret is made anew, and the tag no longer matches either.
    QJsonObject record = readCredentialRecord(recordPath());
    QJsonObject methods = record.value("methods").toObject();
    // It could not be unlocked, and need not be: it is there to see whether the next store drops
    // it.
    methods.insert("password", QJsonObject{{"box", "AAAA"}, {"salt", "AAAA"}, {"alias", ""}, {"wrapped", ""}});
    record.insert("methods", methods);
    QVERIFY(writeCredentialRecord(recordPath(), record));
    const QByteArray oldKeyFile = readAll(keyFile());
    QVERIFY(QFile::remove(keyFile()));
    // The password is unchanged this time. The new local secret alone makes the tag differ, which
    // is enough to drop the other entry.
    QVERIFY(storeBiometric("a changed account password"));
    QVERIFY(QFileInfo::exists(keyFile()));
    QVERIFY(readAll(keyFile()) != oldKeyFile);
    QCOMPARE(vault.methods(server, identity), QStringList{"biometric"});
    // Four keys were requested and three released; the fourth belongs to the entry just written.
    QCOMPARE(biometric.released.size(), 3);
    QCOMPARE(biometric.released.last(), biometric.requested.at(2));
}

// The alias in the record can be edited by others, and passing it on would let the vault use or
// delete a key that is not its own. Aliases without its prefix must therefore never reach the key
// store.
void CredentialVaultTest::foreignAliasIsNeverReleased()
{
    seed();
    LocalBiometric::setBackendForTesting(&biometric);
    CredentialVault vault;
    {
        Spies spies(&vault);
        vault.store(server, identity, uid, accountPassword, "biometric", "");
        QVERIFY(spies.waitForEnd());
        QCOMPARE(spies.stored.count(), 1);
    }
    // A name without the vault's own prefix.
    editEntry("biometric", [](QJsonObject& entry) { entry.insert("alias", "com.other.key"); });

    // Unlocking refuses the alias without asking the key store.
    const QByteArray before = readAll(recordPath());
    {
        Spies spies(&vault);
        vault.unlock(server, identity, "biometric", "");
        // The failure is there without waiting, and the single request counted below is still the
        // one from the store.
        QCOMPARE(spies.failure(), genericText);
        QCOMPARE(biometric.requested.size(), 1);
        QCOMPARE(readAll(recordPath()), before);
    }
    // Storing over the entry does not hand the foreign alias to the key store.
    {
        Spies spies(&vault);
        vault.store(server, identity, uid, accountPassword, "biometric", "");
        QVERIFY(spies.waitForEnd());
        QCOMPARE(spies.stored.count(), 1);
        QVERIFY(biometric.released.isEmpty());
    }
    // The store above put a proper alias back, so the foreign one is planted again for forget.
    editEntry("biometric", [](QJsonObject& entry) { entry.insert("alias", "com.other.key"); });
    // The record goes all the same; the foreign alias is simply passed over.
    QVERIFY(vault.forget(server, identity));
    QVERIFY(biometric.released.isEmpty());
    QVERIFY(!QFileInfo::exists(recordPath()));
}

void CredentialVaultTest::boxBoundElsewhere_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<bool>("opens");
    const QString otherRecord = credentialDirectory(server) + "/" + sha256Hex("u-2002") + ".json";
    // The control row: it shows that a box built by hand opens when its binding is right, so the
    // failures below come from the binding alone.
    QTest::newRow("its own record, server and method") << credentialContext(server, recordPath(), "password") << true;
    QTest::newRow("another record") << credentialContext(server, otherRecord, "password") << false;
    QTest::newRow("another server") << credentialContext("chat.example.org:8444", recordPath(), "password") << false;
    QTest::newRow("another method") << credentialContext(server, recordPath(), "biometric") << false;
}

// A box that opens under the right key, but names another binding inside.
void CredentialVaultTest::boxBoundElsewhere()
{
    QFETCH(QString, bind);
    QFETCH(bool, opens);
    seed();
    QByteArray localSecret = loadCredentialSecret(recordPath());
    QCOMPARE(localSecret.size(), 32);
    const QByteArray salt = QByteArray::fromBase64(entryOf("password").value("salt").toString().toLatin1());
    // Derived with the right context in every row; the varied binding goes into the payload only.
    // Otherwise the box would not open at all and the comparison inside would not be reached.
    const QByteArray key = deriveCredentialKey(localSecret, credentialContext(server, recordPath(), "password"),
                                               "password", localPassword.toUtf8(), salt);
    QCOMPARE(key.size(), 32);
    // The aliases are copied from the record, so the identity passes its check and cannot be the
    // cause of a failure.
    const QJsonObject payload{{"aliases", readCredentialRecord(recordPath()).value("aliases")},
                              {"bind", bind},
                              {"password", accountPassword}};
    const QByteArray box = sealLocal(QJsonDocument(payload).toJson(QJsonDocument::Compact), key);
    editEntry("password", [&box](QJsonObject& entry) { entry.insert("box", QString::fromLatin1(box.toBase64())); });

    CredentialVault vault;
    Spies spies(&vault);
    vault.unlock(server, identity, "password", localPassword);
    QVERIFY(spies.waitForEnd());
    QCOMPARE(spies.total(), 1);
    if (opens) {
        QCOMPARE(spies.unlocked.count(), 1);
        QCOMPARE(spies.unlocked.constFirst().at(1).toString(), accountPassword);
    } else {
        QCOMPARE(spies.failure(), genericText);
    }
}

// Fixed inputs give fixed key bytes: a changed label, message layout or Argon2id
// cost would orphan every saved record, and fails here first.
void CredentialVaultTest::derivationKnownAnswer()
{
    // The directories in this path are made up on purpose: the context takes the server from its
    // argument and the uid's hash from the file name, so the profile may move.
    const QString context = credentialContext("chat.example.org:8443", "/profile/credentials-v1/x/"
                                                  + sha256Hex("u-1001") + ".json", "password");
    // The hashes are written out instead of computed, so a change in the hash helper fails here
    // too.
    QCOMPARE(context, QStringLiteral("velmor-credential-v1:"
                                     "184a968da4bc2cad696bb4152dd331a3536905665e562c470f196d994290e1da/"
                                     "1bee97acdddc9ff5bca4d04ea02cfd05e4b460aa4aa00e0e5fb32a4a5f1d5ccc/password"));
    // The secret is the bytes 0 to 31 and the salt 0xa0 to 0xaf, all different, so a swapped or
    // shortened input would change the result.
    QByteArray localSecret(32, '\0');
    for (int i = 0; i < 32; ++i)
        localSecret[i] = static_cast<char>(i);
    QByteArray salt(16, '\0');
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<char>(0xa0 + i);
    const QByteArray key = deriveCredentialKey(localSecret, context, "password", QByteArray("local-secret-123"), salt);
    QCOMPARE(key.toHex(), QByteArray("81038a2f07b15ddb87fee24e50d496c153ccf6a4b28e68634b50938402a61d97"));
}

void CredentialVaultTest::benchmarkDerivation()
{
    QByteArray localSecret(32, '\0');
    QByteArray salt(16, '\0');
    randombytes_buf(localSecret.data(), 32);
    randombytes_buf(salt.data(), 16);
    const QString context = credentialContext(server, recordPath(), "password");
    QByteArray key;
    // Runs the body a single time, since one derivation is costly enough to measure and repeating
    // it would only lengthen the run.
    QBENCHMARK_ONCE {
        key = deriveCredentialKey(localSecret, context, "password", localPassword.toUtf8(), salt);
    }
    // A derivation that failed early would return fewer bytes and a flattering time.
    QCOMPARE(key.size(), 32);
}

// The main function sets up a QCoreApplication without a display, which is enough for the event
// loop that timers and derivation results need.
QTEST_GUILESS_MAIN(CredentialVaultTest)
#include "tst_credentialvault.moc"
