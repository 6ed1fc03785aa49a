/*
 * Exercises how a chat client seals messages for devices, opens delivered copies, decides which
 * devices count as verified, adds cloud archive records and releases messages it had held back.
 * Tables of rows in the data functions feed the test slots. A slot sets client state through
 * ChatClientProbe or the JSON store, calls a client method or a free function, and then compares
 * the result, and often the store, the changed and failed signals and the saved file. The
 * signed-in account is "me", and init gives each row a fresh client whose store pins the identity
 * keys of me, alice, bob and carol. Most JSON is compared as compact text, so a mismatch shows
 * both sides in full.
 */
#include "conversations/recalls.h"
#include "core/chatclient.h"
#include "core/localsealing.h"
#include "devices/deviceenvelopes.h"
#include "devices/textarchive.h"
#include "support/chatclientprobe.h"
#include "support/devicekeys.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <memory>

namespace {

// These texts are compared word for word with the argument of the failed signal, so they are how a
// test tells one refusal from another. Changing the wording in the client means changing it here
// as well.
const QString rosterMissingText = QString::fromUtf8("设备名单缺失或原始公钥已变更，请刷新并核对身份。");
const QString rosterInvalidText = QString::fromUtf8("设备名单无效。");
const QString thisDeviceMissingText = QString::fromUtf8("本机不在最新设备名单，请刷新。");
const QString boxTooLongText = QString::fromUtf8("消息加密失败或长度过大。");
const QString requestTooLongText = QString::fromUtf8("设备信封总大小超过上限，请缩短正文。");
const QString recoveryChangedText = QString::fromUtf8("账户恢复公钥已变化，旧核验关系已停止用于云端归档。");
const QString typedKeyMismatchText = QString::fromUtf8("输入的完整公钥与待核对设备不符。");

// The placeholder takes the public uid that users see, not the internal one: rosterRefusals
// expects the text for "P-bob" when the roster itself says "bob".
QString unverifiedText(const QString& uid)
{
    return QString::fromUtf8("请先独立核对账号 %1 新设备的完整公钥。").arg(uid);
}

// An account recovery key: Ed25519, opened through its X25519 form.
struct RecoveryKey {
    // Both buffers get their full size from the member initialisers, which run before the
    // constructor body. The key generation call writes straight into them and does not resize
    // them, so a shorter buffer would be overrun.
    QByteArray publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    RecoveryKey() { crypto_sign_keypair(mutableBytes(publicKey), mutableBytes(secretKey)); }
    QString text() const { return QString::fromLatin1(publicKey.toBase64()); }
    // Turns the Ed25519 signing secret into the matching X25519 secret. Archive records are sealed
    // to the X25519 form of the recovery key, so openBox needs this value, and passing secretKey
    // itself would not open them.
    QByteArray boxSecret() const
    {
        QByteArray curve(crypto_scalarmult_curve25519_BYTES, '\0');
        crypto_sign_ed25519_sk_to_curve25519(mutableBytes(curve), constBytes(secretKey));
        return curve;
    }
};

// Builds key-shaped text of a chosen byte length. Base64 of 31 bytes and of 32 bytes is 44
// characters in both cases and differs in padding, so the rows with 31 bytes check that the
// decoded length is looked at and not just the length of the text.
QString randomBase64(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    return QString::fromLatin1(raw.toBase64());
}

// QJsonObject keeps its keys sorted, so two objects with the same content give the same text
// whatever order they were filled in. A plain value is wrapped in an array first, because a
// QJsonDocument can hold just an object or an array at its top level.
QString compact(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// On a shared key the value from extra wins, and the merge is shallow: a nested object or array is
// replaced whole, not combined. Taking base by value leaves the caller's object as it was, which
// lets many rows derive from one shared fixture.
QJsonObject merged(QJsonObject base, const QJsonObject& extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// The object is a copy, so dropping a key here does not touch the fixture that the following rows
// still use.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Device keys are plain texts in this shape, whereas the client's own device list holds objects
// with a status. The identity key is not added to the devices by itself, so a caller that wants it
// listed must pass it, and the refusal rows rely on being able to leave it out.
QJsonObject roster(const QString& uid, const QString& identity, const QJsonArray& devices)
{
    return {{"uid", uid}, {"key", identity}, {"devices", devices}};
}

// The status matters to sealing: the row "this device pending" shows that an own device in another
// state than "active" is treated as absent from the roster.
QJsonObject activeDevice(const QString& key, const QString& status = "active")
{
    return {{"key", key}, {"status", status}};
}

// A spy keeps all emissions until it is cleared, so the list grows over a test. rosterRefusals
// uses this and expects the same text twice after its second attempt.
QStringList failures(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& arguments : spy)
        texts << arguments.value(0).toString();
    return texts;
}

// Two ids of the same length and alphabet, so a row with the wrong blob can fail for the mismatch
// alone and not for its form.
const QString blobId = "0123456789abcdef0123456789abcdef";
const QString otherBlobId = "fedcba9876543210fedcba9876543210";

// The file key is drawn anew on each call, so two manifests for the same blob are not equal. A row
// that compares what went in with what came out has to reuse one stored manifest, as
// openEnvelope_data does.
QJsonObject imageManifest(const QString& blob)
{
    return {{"blob", blob},        {"sha256", QString(64, 'a')}, {"key", randomBase64(32)}, {"kind", "image"},
            {"name", "photo.jpg"}, {"mime", "image/jpeg"},       {"size", 1234}};
}

// 32 UTF-8 bytes: eight four-byte emoji.
const QString reaction32 = QString::fromUtf8("👍👍👍👍👍👍👍👍");

} // namespace

// One object serves the whole run, so the key members stay the same across the test functions,
// while client and directory are rebuilt for each row. Qt Test calls a data function before init
// has run for its rows, when client is still null. Data functions may therefore use the keys and
// the const helpers that read them, but not store() or anything else that reaches the client.
class DeviceEnvelopesTest : public QObject {
    Q_OBJECT

private:
    // This device created the account, so its key is the identity key.
    Device mine;
    Device ownSecond;  // another own device, verified here
    Device ownThird;   // another own device, approved elsewhere
    // Members ending in Id supply the identity key of an account. init pins the ones of alice, bob
    // and carol, and a pinned identity key counts as a verified device without being listed.
    Device aliceId;
    Device alicePhone;  // verified
    Device aliceTablet; // never verified
    Device bobId;
    Device bobPhone; // verified
    Device bobTablet;
    Device carolId;
    // Not pinned by init, so a message from dave can be checked against nothing but the key named
    // in its envelope. deviceReviewList adds a pin for him where it needs one.
    Device daveId;
    RecoveryKey myRecovery;
    RecoveryKey bobRecovery;
    // Offered in place of bobRecovery when a test needs a recovery key that contradicts the one
    // already pinned or vouched for.
    RecoveryKey bobNewRecovery;
    RecoveryKey carolRecovery;

    // Both are pointers so that init can rebuild them for each row. The client keeps a path inside
    // the directory, so the client has to go first, and the order of declaration gives the same
    // order on destruction.
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<ChatClient> client;

    // Naming the path creates nothing. The file appears when the client saves, which is why
    // several tests use its existence as proof that a save did or did not take place.
    QString storeFile() const { return directory->filePath("store.box"); }
    // A live reference into the client. Writing through it changes the state in memory without
    // saving and without emitting changed, so tests can prepare a store and still count the
    // client's own saves from zero.
    QJsonObject& store() { return ChatClientProbe::store(*client); }

    // Lets data rows name devices in string lists. A name outside the table gives a null pointer:
    // checkSealedCopies tests for that, but sealingForms dereferences the result for own devices
    // directly, so a new own device used there must be added here first.
    const Device* deviceNamed(const QString& name) const
    {
        const QHash<QString, const Device*> names{{"mine", &mine},        {"ownSecond", &ownSecond},
                                                  {"ownThird", &ownThird}, {"bobId", &bobId},
                                                  {"bobPhone", &bobPhone}, {"bobTablet", &bobTablet},
                                                  {"carolId", &carolId}};
        return names.value(name);
    }

    // One device whose key is the identity key. When both sides of a private message look like
    // this, sealing gives a single "box" without device fields.
    QJsonObject bobLegacy() const { return roster("bob", bobId.key(), {bobId.key()}); }

    // A multi-device copy of a message sent by `sender`, as a sync page or "deferred" holds it.
    QJsonObject deliveredCopy(const QString& kind, const QString& from, const QString& to, const Device& sender,
                              const QString& id, qint64 seq, const QJsonObject& payloadExtra = {},
                              const QJsonObject& envelopeExtra = {}) const
    {
        // Gives the envelope its "key" from the sender's uid. A sender outside this table would
        // get an empty key, so a new account used with deliveredCopy needs an entry here.
        const QHash<QString, QString> identities{{"me", mine.key()}, {"alice", aliceId.key()}, {"bob", bobId.key()}};
        // payloadExtra is merged before sealing and so ends up inside the box. The default device
        // fields name the real sealer and this device. A row can break one of these links by
        // overriding a single field.
        const QJsonObject payload = merged({{"v", 1},
                                            {"from", from},
                                            {"to", to},
                                            {"id", id},
                                            {"text", "text of " + id},
                                            {"fromDevice", sender.key()},
                                            {"toDevice", mine.key()},
                                            {"recipientUid", "me"}},
                                           payloadExtra);
        // The clear part repeats from, to and id because opening compares them with the sealed
        // ones. The creation time is derived from the sequence number, so seq 12 gives 1700000012,
        // the figure releasedRowCarriesServerFields expects.
        const QJsonObject envelope{{"kind", kind},
                                   {"from", from},
                                   {"to", to},
                                   {"id", id},
                                   {"seq", seq},
                                   {"created", 1700000000 + seq},
                                   {"multi", true},
                                   {"senderKey", sender.key()},
                                   {"key", identities.value(from)},
                                   {"box", sealBox(payload, mine.publicKey, sender.secretKey)}};
        // Merged after the box was made, so envelopeExtra changes clear fields only and can even
        // replace the box itself. A field that must agree on both sides, such as "disappears" or
        // "gid", has to be passed in both extras.
        return merged(envelope, envelopeExtra);
    }

    // Opens every copy of a sealed request that `expected` names ("uid/device").
    void checkSealedCopies(const QJsonObject& request, const QJsonObject& payload, const QString& form,
                           const QStringList& expected, bool recipientInCopies)
    {
        // Three layouts are told apart. "box" is one sealed text directly in the request, "legacy"
        // maps each uid to one sealed text, and "device" maps each uid to an object keyed by
        // device key. A failed check returns from this helper alone, so the caller must ask
        // currentTestFailed afterwards.
        QCOMPARE(request.contains("box"), form == "box");
        QCOMPARE(request.contains("boxes"), form != "box");
        const QJsonObject boxes = request.value("boxes").toObject();
        // Counts the copies really present, so a surplus copy is noticed even though the loop
        // below looks up just the expected ones. With bob on two devices and me on one, the
        // "device" layout gives 2 + 1 = 3.
        int listed = 0;
        for (const QString& uidValue : boxes.keys())
            listed += form == "device" ? int(boxes.value(uidValue).toObject().size()) : 1;
        if (form != "box")
            QCOMPARE(listed, expected.size());
        else
            QCOMPARE(expected.size(), 1);

        for (const QString& target : expected) {
            // A target such as "bob/bobPhone" splits into the uid, which picks the outer entry,
            // and a member name, which deviceNamed turns into the key of the inner entry.
            const QString recipient = target.section('/', 0, 0);
            const Device* device = deviceNamed(target.section('/', 1, 1));
            QVERIFY(device);
            QString box;
            if (form == "box")
                box = request.value("box").toString();
            else if (form == "legacy")
                box = boxes.value(recipient).toString();
            else
                box = boxes.value(recipient).toObject().value(device->key()).toString();
            QVERIFY2(!box.isEmpty(), qPrintable("no copy for " + target));
            // Opening with the target's own secret and this device's public key shows that the
            // copy was sealed for that device by this one. A copy stored under the wrong device
            // key would fail here.
            const QJsonObject copy = openBox(box, mine.publicKey, device->secretKey);
            QVERIFY2(!copy.isEmpty(), qPrintable("copy for " + target + " does not open"));

            // Sealing adds the account's recovery key to a plain text, so the copy is the caller's
            // payload plus that field. This holds as long as the test has set
            // accountRecoveryPublic to myRecovery beforehand.
            QJsonObject expectedCopy = merged(payload, {{"authorRecovery", myRecovery.text()}});
            // A group payload carries no "to" of its own. Each group copy is given the uid of its
            // recipient there, so copies for different members differ in content and not just in
            // encryption.
            if (recipientInCopies)
                expectedCopy.insert("to", recipient);
            // The device fields belong to the per-device layout alone. The receiving side compares
            // them with its own key and uid, and refuses a copy that has them without being marked
            // as multi.
            if (form == "device") {
                expectedCopy.insert("fromDevice", mine.key());
                expectedCopy.insert("toDevice", device->key());
                expectedCopy.insert("recipientUid", recipient);
            }
            QCOMPARE(compact(copy), compact(expectedCopy));
        }
    }

private slots:
    // sodium_init returns 0 the first time, 1 if the library was already initialised and -1 on
    // failure, so the check must accept 1 as well.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void init()
    {
        directory = std::make_unique<QTemporaryDir>();
        QVERIFY(directory->isValid());
        client = std::make_unique<ChatClient>();
        signInAsDevice(*client, mine);
        ChatClientProbe::setStorePath(*client, storeFile());
        // This replaces the whole store, so nothing left there by signing in survives and the
        // seeded fields are the full starting point. ownThird, aliceTablet and bobTablet are left
        // out of the verified lists on purpose, as tests need devices that are known but not
        // verified.
        store() = QJsonObject{
            {"pins", QJsonObject{{"me", mine.key()}, {"alice", aliceId.key()}, {"bob", bobId.key()},
                                 {"carol", carolId.key()}}},
            {"verifiedDevices", QJsonObject{{"me", QJsonArray{ownSecond.key()}},
                                            {"alice", QJsonArray{alicePhone.key()}},
                                            {"bob", QJsonArray{bobPhone.key()}}}},
        };
    }

    void cleanup()
    {
        // The client goes before the directory, so nothing that still holds the store path is
        // alive when the temporary files are removed.
        client.reset();
        directory.reset();
    }

    // ---- opening one copy ----

    void openEnvelope_data()
    {
        // "payload" is what gets sealed, "envelope" is the clear text around it, and "opened" is
        // what must come out. An empty object in the last column means that the copy is refused as
        // a whole, which differs from rows where one field is dropped and the rest still opens.
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QJsonObject>("envelope");
        QTest::addColumn<QJsonObject>("opened");

        const QJsonObject plain{{"v", 1}, {"from", "alice"}, {"to", "me"}, {"id", "m1"}, {"text", "hi"}};
        const QJsonObject envelope{{"from", "alice"}, {"to", "me"}, {"id", "m1"}};
        const QJsonObject none;
        const QJsonObject deviceFields{{"fromDevice", aliceId.key()}, {"toDevice", mine.key()}, {"recipientUid", "me"}};

        QTest::newRow("plain text") << plain << envelope << plain;
        QTest::newRow("empty text") << merged(plain, {{"text", ""}}) << envelope << merged(plain, {{"text", ""}});
        // The version must be the number 1. A higher number, a missing field and the text "1" are
        // each refused, so there is no fallback for a payload of unknown format.
        QTest::newRow("version 2") << merged(plain, {{"v", 2}}) << envelope << none;
        QTest::newRow("version absent") << without(plain, "v") << envelope << none;
        QTest::newRow("version as text") << merged(plain, {{"v", "1"}}) << envelope << none;
        QTest::newRow("text absent") << without(plain, "text") << envelope << none;
        QTest::newRow("text not a text") << merged(plain, {{"text", 5}}) << envelope << none;
        // Sender, addressee and id are present both inside and outside the box, and a difference
        // in one of them refuses the copy. Without this, a sealed text could be shown under
        // another sender or id than the one it was written for.
        QTest::newRow("other sender") << plain << merged(envelope, {{"from", "mallory"}}) << none;
        QTest::newRow("other addressee") << plain << merged(envelope, {{"to", "bob"}}) << none;
        QTest::newRow("other id") << plain << merged(envelope, {{"id", "m2"}}) << none;
        // Both sides agree here, yet the copy is refused because an id has to be text. Equality by
        // itself is not enough.
        QTest::newRow("id a number on both sides") << merged(plain, {{"id", 7}}) << merged(envelope, {{"id", 7}})
                                                   << none;

        // Device fields must be present on both sides or on neither, and must then be equal. They
        // serve the check alone: the row where they match expects the plain message without them.
        QTest::newRow("device fields in payload only") << merged(plain, deviceFields) << envelope << none;
        QTest::newRow("device fields in envelope only") << plain << merged(envelope, deviceFields) << none;
        QTest::newRow("device fields on both sides, not copied")
            << merged(plain, deviceFields) << merged(envelope, deviceFields) << plain;
        QTest::newRow("recipientUid differs") << merged(plain, deviceFields)
                                              << merged(envelope, merged(deviceFields, {{"recipientUid", "bob"}}))
                                              << none;

        // Group fields follow the same both-or-neither rule but are kept in the result. The
        // comparison respects the JSON type, so the number 3 and the text "3" do not match.
        const QJsonObject group{{"gid", "g1"}, {"epoch", 3}};
        QTest::newRow("group fields match") << merged(plain, group) << merged(envelope, group)
                                            << merged(plain, group);
        QTest::newRow("epoch differs") << merged(plain, group) << merged(envelope, {{"gid", "g1"}, {"epoch", 4}})
                                       << none;
        QTest::newRow("epoch text against number")
            << merged(plain, group) << merged(envelope, {{"gid", "g1"}, {"epoch", "3"}}) << none;
        QTest::newRow("gid in payload only") << merged(plain, {{"gid", "g1"}}) << envelope << none;
        QTest::newRow("gid in envelope only") << plain << merged(envelope, {{"gid", "g1"}}) << none;

        // A friend note opens only when the envelope asks for that kind, and an envelope that asks
        // for it accepts nothing else. A reaction is the other way round: it opens without an
        // expected kind, provided its target fields and "add" have the right types.
        const QJsonObject note = merged(plain, {{"kind", "friend_note"}});
        const QJsonObject expectNote{{"expectedKind", "friend_note"}};
        const QJsonObject reaction = merged(
            plain,
            {{"kind", "reaction"}, {"targetFrom", "me"}, {"targetId", "m0"}, {"add", true}, {"text", reaction32}});
        QTest::newRow("note where a note is expected") << note << merged(envelope, expectNote) << note;
        QTest::newRow("note where none is expected") << note << envelope << none;
        QTest::newRow("plain text where a note is expected") << plain << merged(envelope, expectNote) << none;
        QTest::newRow("reaction where a note is expected") << reaction << merged(envelope, expectNote) << none;
        QTest::newRow("unknown kind") << merged(plain, {{"kind", "poll"}}) << envelope << none;
        QTest::newRow("kind null") << merged(plain, {{"kind", QJsonValue::Null}}) << envelope << none;
        QTest::newRow("reaction of 32 bytes") << reaction << envelope << reaction;
        // The limit on a reaction counts UTF-8 bytes. The eight emoji take 8 x 4 = 32 bytes and
        // pass, and one more ASCII character makes 33 and is refused, although that is just nine
        // visible signs.
        QTest::newRow("reaction of 33 bytes") << merged(reaction, {{"text", reaction32 + "!"}}) << envelope << none;
        QTest::newRow("reaction without add") << without(reaction, "add") << envelope << none;
        QTest::newRow("reaction add as text") << merged(reaction, {{"add", "true"}}) << envelope << none;
        QTest::newRow("reaction target id a number") << merged(reaction, {{"targetId", 4}}) << envelope << none;
        QTest::newRow("reaction extra fields dropped")
            << merged(reaction, {{"quoteFrom", 1}, {"extra", "x"}}) << envelope << reaction;

        // The list is filtered entry by entry. The number 5 is dropped in both cases, and "*"
        // survives only when the envelope has mentionAll as a real boolean true, so the text
        // "true" leaves just "a".
        const QJsonObject mentions = merged(plain, {{"mentions", QJsonArray{"*", "a", 5}}});
        QTest::newRow("mentions without mentionAll")
            << mentions << envelope << merged(plain, {{"mentions", QJsonArray{"a"}}});
        QTest::newRow("mentions with mentionAll")
            << mentions << merged(envelope, {{"mentionAll", true}})
            << merged(plain, {{"mentions", QJsonArray{"*", "a"}}});
        QTest::newRow("mentionAll as text") << mentions << merged(envelope, {{"mentionAll", "true"}})
                                            << merged(plain, {{"mentions", QJsonArray{"a"}}});
        // A list of the wrong type loses the field, not the message. Mentions are treated as an
        // extra, unlike the fields that tie the payload to its envelope.
        QTest::newRow("mentions not an array") << merged(plain, {{"mentions", "a"}}) << envelope << plain;

        // The expiry has to be the same number inside and outside. A difference of a single second
        // is refused, so changing the clear value cannot silently lengthen or shorten the life of
        // a message.
        QTest::newRow("disappears on both sides") << merged(plain, {{"disappears", 1900000000}})
                                                  << merged(envelope, {{"disappears", 1900000000}})
                                                  << merged(plain, {{"disappears", 1900000000}});
        QTest::newRow("disappears in payload only") << merged(plain, {{"disappears", 1900000000}}) << envelope << none;
        QTest::newRow("disappears in envelope only") << plain << merged(envelope, {{"disappears", 1900000000}}) << none;
        QTest::newRow("disappears differs") << merged(plain, {{"disappears", 1900000000}})
                                            << merged(envelope, {{"disappears", 1900000001}}) << none;

        // A quote needs both parts as text. If one is missing or a number, both are dropped and
        // the message still opens without a quote.
        const QJsonObject quote{{"quoteFrom", "bob"}, {"quoteId", "m0"}};
        QTest::newRow("quote") << merged(plain, quote) << envelope << merged(plain, quote);
        QTest::newRow("quoteFrom alone") << merged(plain, {{"quoteFrom", "bob"}}) << envelope << plain;
        QTest::newRow("quoteId a number") << merged(plain, {{"quoteFrom", "bob"}, {"quoteId", 3}}) << envelope
                                          << plain;

        // The recovery key is kept if it decodes to 32 bytes and is otherwise dropped without
        // refusing the message. The row with "!!" replaces two characters, so the text keeps its
        // length and fails for its alphabet.
        const QString recovery = myRecovery.text();
        QTest::newRow("authorRecovery of 32 bytes") << merged(plain, {{"authorRecovery", recovery}}) << envelope
                                                    << merged(plain, {{"authorRecovery", recovery}});
        QTest::newRow("authorRecovery of 31 bytes") << merged(plain, {{"authorRecovery", randomBase64(31)}})
                                                    << envelope << plain;
        QTest::newRow("authorRecovery not Base64") << merged(plain, {{"authorRecovery", "!!" + recovery.mid(2)}})
                                                   << envelope << plain;

        // The sealed manifest and the clear envelope must name the same blob. On success the
        // result gains "type" from the manifest's kind and, where the envelope has one, the expiry
        // of the blob, so the opened object holds more than was sealed.
        const QJsonObject manifest = imageManifest(blobId);
        const QJsonObject withFile = merged(plain, {{"attachment", manifest}});
        const QJsonObject fileEnvelope = merged(envelope, {{"blob", blobId}, {"blobExpires", 1900000000}});
        QTest::newRow("attachment")
            << withFile << fileEnvelope
            << merged(plain, {{"attachment", manifest}, {"type", "image"}, {"blobExpires", 1900000000}});
        QTest::newRow("attachment without expiry") << withFile << merged(envelope, {{"blob", blobId}})
                                                   << merged(plain, {{"attachment", manifest}, {"type", "image"}});
        QTest::newRow("attachment of another blob")
            << merged(plain, {{"attachment", imageManifest(otherBlobId)}}) << fileEnvelope << none;
        QTest::newRow("attachment without envelope blob") << withFile << envelope << none;
        QTest::newRow("envelope blob without attachment") << plain << fileEnvelope << none;
        // An attachment may not travel with a kind. Both rows would match their envelope in other
        // respects, so the refusal comes from combining the two.
        QTest::newRow("attachment with an expected kind")
            << merged(withFile, {{"kind", "friend_note"}}) << merged(fileEnvelope, expectNote) << none;
        QTest::newRow("attachment with reaction kind")
            << merged(reaction, {{"attachment", manifest}}) << fileEnvelope << none;
        // The file name inside a manifest may not contain a path. The whole message is refused
        // then, instead of the name being shortened to its last part.
        QTest::newRow("attachment with a path name")
            << merged(plain, {{"attachment", merged(manifest, {{"name", "../photo.jpg"}})}}) << fileEnvelope << none;
        QTest::newRow("attachment not an object") << merged(plain, {{"attachment", blobId}}) << fileEnvelope << none;
        // Once the blob is deleted the attachment is removed and the text stays readable. The ids
        // are still compared, so a manifest for another blob is refused even in this state.
        QTest::newRow("blob deleted") << withFile << merged(fileEnvelope, {{"blobDeleted", true}}) << plain;
        QTest::newRow("blob deleted, other blob")
            << merged(plain, {{"attachment", imageManifest(otherBlobId)}})
            << merged(fileEnvelope, {{"blobDeleted", true}}) << none;

        // The result is built from known fields, so a sender cannot plant values such as "status"
        // or "seq", which the receiving client sets on its stored rows itself.
        QTest::newRow("unknown fields dropped") << merged(plain, {{"status", "read"}, {"seq", 9}}) << envelope
                                                << plain;
    }

    void openEnvelope()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QJsonObject, envelope);
        QFETCH(QJsonObject, opened);
        // The box is added last and is sealed from Alice's identity key to this device, so the
        // keys are right in all rows and a refusal must come from the fields.
        envelope.insert("box", sealBox(payload, mine.publicKey, aliceId.secretKey));
        // The leading colons pick the free function. Inside this class the bare name would find
        // the test slot, which takes no arguments.
        QCOMPARE(compact(::openEnvelope(envelope, aliceId.publicKey, mine.secretKey)), compact(opened));
    }

    void openEnvelopeNeedsTheRightKeys()
    {
        const QJsonObject payload{{"v", 1}, {"from", "alice"}, {"to", "me"}, {"id", "m1"}, {"text", "hi"}};
        QJsonObject envelope{{"from", "alice"}, {"to", "me"}, {"id", "m1"},
                             {"box", sealBox(payload, mine.publicKey, aliceId.secretKey)}};
        // The same envelope first opens with the right keys, so the failures that follow are due
        // to the one key that was swapped: sender, reader, or no sender key at all.
        QVERIFY(!::openEnvelope(envelope, aliceId.publicKey, mine.secretKey).isEmpty());
        QVERIFY(::openEnvelope(envelope, bobId.publicKey, mine.secretKey).isEmpty());
        QVERIFY(::openEnvelope(envelope, aliceId.publicKey, ownSecond.secretKey).isEmpty());
        QVERIFY(::openEnvelope(envelope, QByteArray(), mine.secretKey).isEmpty());
        // This overwrites the valid box, so checks that need it must stay above this line.
        envelope.insert("box", "not a box");
        QVERIFY(::openEnvelope(envelope, aliceId.publicKey, mine.secretKey).isEmpty());
    }

    // A delivered copy: through openEnvelopeFrom, with the client's pins and verified devices.
    void openDeliveredCopy_data()
    {
        // "unverified" and "opens" are separate questions. A copy addressed to another own device
        // does not open although its sender is verified, so a reader of these rows should not take
        // one column as the inverse of the other.
        QTest::addColumn<QByteArray>("sealer");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QJsonObject>("payloadDevice");
        QTest::addColumn<QJsonObject>("envelopeExtra");
        QTest::addColumn<bool>("unverified");
        QTest::addColumn<bool>("opens");

        const auto fields = [](const Device& sender, const QString& toDevice, const QString& recipient) {
            return QJsonObject{{"fromDevice", sender.key()}, {"toDevice", toDevice}, {"recipientUid", recipient}};
        };
        const auto multi = [](const Device& sender) {
            return QJsonObject{{"multi", true}, {"senderKey", sender.key()}};
        };

        QTest::newRow("copy for this device") << alicePhone.secretKey << "alice"
                                              << fields(alicePhone, mine.key(), "me") << multi(alicePhone) << false
                                              << true;
        QTest::newRow("copy for another own device")
            << alicePhone.secretKey << "alice" << fields(alicePhone, ownSecond.key(), "me") << multi(alicePhone)
            << false << false;
        QTest::newRow("copy for another account")
            << alicePhone.secretKey << "alice" << fields(alicePhone, mine.key(), "bob") << multi(alicePhone) << false
            << false;
        QTest::newRow("fromDevice not the sender key")
            << alicePhone.secretKey << "alice" << fields(aliceId, mine.key(), "me") << multi(alicePhone) << false
            << false;
        // Device fields and the multi mark must come together. Here the fields are present without
        // the mark, and in the next row the mark is present without the fields, and both are
        // refused.
        QTest::newRow("device copy without multi")
            << aliceId.secretKey << "alice" << fields(aliceId, mine.key(), "me") << QJsonObject() << false << false;
        QTest::newRow("legacy copy through multi")
            << aliceId.secretKey << "alice" << QJsonObject() << multi(aliceId) << false << false;
        QTest::newRow("legacy copy") << aliceId.secretKey << "alice" << QJsonObject() << QJsonObject() << false << true;
        QTest::newRow("identity key as sender device")
            << aliceId.secretKey << "alice" << fields(aliceId, mine.key(), "me") << multi(aliceId) << false << true;
        QTest::newRow("unverified sender device")
            << aliceTablet.secretKey << "alice" << fields(aliceTablet, mine.key(), "me") << multi(aliceTablet) << true
            << false;
        // The pin from the store outranks the key in the envelope. Alice is pinned to aliceId, so
        // naming the tablet as her key does not help and the sender stays unverified.
        QTest::newRow("envelope key cannot replace the pin")
            << aliceTablet.secretKey << "alice" << fields(aliceTablet, mine.key(), "me")
            << merged(multi(aliceTablet), {{"key", aliceTablet.key()}}) << true << false;
        // Dave has no pin, so the key in the envelope takes its place. It equals the sender key,
        // which makes the sending device count as the identity and lets the copy open.
        QTest::newRow("unpinned sender trusted by envelope key")
            << daveId.secretKey << "dave" << fields(daveId, mine.key(), "me")
            << merged(multi(daveId), {{"key", daveId.key()}}) << false << true;
        QTest::newRow("legacy copy from an unpinned sender")
            << daveId.secretKey << "dave" << QJsonObject() << QJsonObject{{"key", daveId.key()}} << false << true;
    }

    void openDeliveredCopy()
    {
        QFETCH(QByteArray, sealer);
        QFETCH(QString, from);
        QFETCH(QJsonObject, payloadDevice);
        QFETCH(QJsonObject, envelopeExtra);
        QFETCH(bool, unverified);
        QFETCH(bool, opens);

        const QJsonObject payload
            = merged({{"v", 1}, {"from", from}, {"to", "me"}, {"id", "m1"}, {"text", "hi"}}, payloadDevice);
        const QJsonObject envelope = merged({{"from", from},
                                             {"to", "me"},
                                             {"id", "m1"},
                                             {"seq", 4},
                                             {"box", sealBox(payload, mine.publicKey, sealer)}},
                                            envelopeExtra);
        // Mirrors the choice tested above: toString gives the envelope's key just when the store
        // has no text pin for the sender. isFromUnverifiedDevice takes this key as an argument,
        // while openEnvelopeFrom is given the uid.
        const QString pin = store().value("pins").toObject().value(from).toString(envelope.value("key").toString());
        QCOMPARE(client->isFromUnverifiedDevice(envelope, pin), unverified);
        const QJsonObject opened = client->openEnvelopeFrom(envelope, from);
        // Neither "seq" nor the device fields appear in the expected object: the first was never
        // sealed, and the others are compared and then left out.
        QCOMPARE(compact(opened),
                 opens ? compact(QJsonObject{{"v", 1}, {"from", from}, {"to", "me"}, {"id", "m1"}, {"text", "hi"}})
                       : compact(QJsonObject()));
    }

    // ---- verified devices ----

    void isDeviceVerified_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("verified");

        // A 32-byte key in Base64 ends in a single padding sign, so chopping one character leaves
        // text that a lenient decoder would still read as the same key. Keys are compared as text,
        // and this spelling must not pass.
        QString unpadded = aliceId.key();
        unpadded.chop(1);
        QTest::newRow("identity key") << "carol" << carolId.key() << carolId.key() << true;
        // Bob's key is passed as the identity, so the match cannot come from there. The key is
        // accepted because it is this device's own, and the next row shows that this counts under
        // the own uid alone.
        QTest::newRow("this device under the own uid") << "me" << mine.key() << bobId.key() << true;
        QTest::newRow("this device under another uid") << "bob" << mine.key() << bobId.key() << false;
        QTest::newRow("own device verified here") << "me" << ownSecond.key() << mine.key() << true;
        QTest::newRow("own device approved elsewhere") << "me" << ownThird.key() << mine.key() << false;
        QTest::newRow("listed device") << "bob" << bobPhone.key() << bobId.key() << true;
        QTest::newRow("listed under another uid") << "carol" << bobPhone.key() << carolId.key() << false;
        QTest::newRow("unlisted device") << "bob" << bobTablet.key() << bobId.key() << false;
        // Key and identity are the same text here and still do not count, so the strict form is
        // required before the comparison matters.
        QTest::newRow("non-strict key equal to the identity") << "alice" << unpadded << unpadded << false;
        QTest::newRow("non-strict key listed") << "alice" << unpadded << aliceId.key() << false;
    }

    void isDeviceVerified()
    {
        QFETCH(QString, uid);
        QFETCH(QString, key);
        QFETCH(QString, identity);
        QFETCH(bool, verified);
        // Puts the unpadded key into Alice's verified list. The row "non-strict key listed" then
        // fails because of how the key is written, not because it is missing from the list.
        QJsonObject listed = store().value("verifiedDevices").toObject();
        QString unpadded = aliceId.key();
        unpadded.chop(1);
        listed.insert("alice", QJsonArray{alicePhone.key(), unpadded});
        store().insert("verifiedDevices", listed);
        QCOMPARE(client->isDeviceVerified(uid, key, identity), verified);
    }

    void markDeviceVerified()
    {
        // No server address is set in this test, so a recall poll reports that text at once. The
        // text therefore serves as a sign that a poll was started, and its absence at the end
        // shows that none was.
        QSignalSpy changed(client.get(), &ChatClient::changed);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const QString noServer = QString::fromUtf8("请先设置服务器地址与端口。");

        // Already listed: nothing to write, yet a success, and the recall poll still runs.
        QVERIFY(client->markDeviceVerified("bob", bobPhone.key()));
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(storeFile()));
        QCOMPARE(failures(failed), QStringList{noServer});

        // A new device is appended after the ones already listed, with one changed signal and a
        // written file. The list is replaced as a whole, so the earlier entry has to be carried
        // over.
        QVERIFY(client->markDeviceVerified("bob", bobTablet.key()));
        QCOMPARE(changed.count(), 1);
        QVERIFY(QFile::exists(storeFile()));
        QCOMPARE(store().value("verifiedDevices").toObject().value("bob").toArray(),
                 (QJsonArray{bobPhone.key(), bobTablet.key()}));

        // A failed save keeps the list as it was and starts no poll.
        failed.clear();
        ChatClientProbe::setStorePath(*client, QString());
        QVERIFY(!client->markDeviceVerified("carol", daveId.key()));
        // The test asks for the key to be gone altogether. A rollback that left an empty list for
        // carol would fail here.
        QVERIFY(!store().value("verifiedDevices").toObject().contains("carol"));
        QVERIFY(!failures(failed).contains(noServer));
    }

    // ---- sealing ----

    void sealingForms_data()
    {
        // "own" lists this account's devices, "call" picks the way of sealing, "form" is the
        // expected layout and "copies" names each expected recipient as "uid/device".
        QTest::addColumn<QStringList>("own");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QJsonArray>("peers");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QStringList>("copies");

        // Uses bobPhone because it is in the verified list. With bobTablet in its place, sealing
        // would be refused before a layout is chosen.
        const QJsonObject bobTwo = roster("bob", bobId.key(), {bobId.key(), bobPhone.key()});
        const QJsonObject carol = roster("carol", carolId.key(), {carolId.key()});

        // With one device on each side there is a single copy, for the peer. The sending device
        // gets none, unlike in the device layout below, where "me/mine" is among the copies.
        QTest::newRow("both legacy") << QStringList{"mine"} << "peer" << QJsonArray{bobLegacy()} << "box"
                                     << QStringList{"bob/bobId"};
        QTest::newRow("peer with two devices")
            << QStringList{"mine"} << "peer" << QJsonArray{bobTwo} << "device"
            << QStringList{"me/mine", "bob/bobId", "bob/bobPhone"};
        // A second device on either side is enough to switch layouts. Bob still has one device,
        // but his copy is now keyed by device too and carries the device fields.
        QTest::newRow("own second device, legacy peer")
            << QStringList{"mine", "ownSecond"} << "peer" << QJsonArray{bobLegacy()} << "device"
            << QStringList{"me/mine", "me/ownSecond", "bob/bobId"};
        QTest::newRow("note to self, legacy") << QStringList{"mine"} << "self" << QJsonArray() << "box"
                                              << QStringList{"me/mine"};
        QTest::newRow("note to self, two devices") << QStringList{"mine", "ownSecond"} << "self" << QJsonArray()
                                                   << "device" << QStringList{"me/mine", "me/ownSecond"};
        // A note to self always takes the current own roster, not the one passed in.
        QTest::newRow("note to self, stale roster passed") << QStringList{"mine"} << "stale self" << QJsonArray()
                                                           << "box" << QStringList{"me/mine"};
        QTest::newRow("group, all legacy") << QStringList{"mine"} << "group" << QJsonArray{bobLegacy(), carol}
                                           << "legacy" << QStringList{"me/mine", "bob/bobId", "carol/carolId"};
        // One member with two devices changes the layout for the whole group, so Carol's single
        // copy is also stored under her device key. Mixed layouts within one request are not
        // expected.
        QTest::newRow("group with a multi-device member")
            << QStringList{"mine"} << "group" << QJsonArray{bobTwo, carol} << "device"
            << QStringList{"me/mine", "bob/bobId", "bob/bobPhone", "carol/carolId"};
    }

    void sealingForms()
    {
        QFETCH(QStringList, own);
        QFETCH(QString, call);
        QFETCH(QJsonArray, peers);
        QFETCH(QString, form);
        QFETCH(QStringList, copies);

        QJsonArray devices;
        for (const QString& name : own)
            devices.append(activeDevice(deviceNamed(name)->key()));
        // The list is overwritten, not extended, so own devices are exactly the ones the row
        // names. All are active, and ownSecond is verified by init, so none of these rows stops at
        // the roster checks.
        ChatClientProbe::ownDevices(*client) = devices;
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        QSignalSpy failed(client.get(), &ChatClient::failed);

        const QString to = call == "peer" ? peers.first().toObject().value("uid").toString() : "me";
        // A private payload names its addressee and a group payload names the group and its epoch
        // instead. In the group case "to" is left for sealing to fill in for each copy.
        QJsonObject payload{{"v", 1}, {"from", "me"}, {"to", to}, {"id", "m1"}, {"text", "hello"}};
        if (call == "group")
            payload = QJsonObject{
                {"v", 1}, {"from", "me"}, {"gid", "g1"}, {"epoch", 2}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request{{"op", call == "group" ? "group_send" : "send"}, {"id", "m1"}};
        bool sealed = false;
        if (call == "peer")
            sealed = client->sealForPeer(request, payload, peers.first().toObject());
        else if (call == "self")
            sealed = client->sealForPeer(request, payload, client->ownDeviceRoster());
        else if (call == "stale self")
            sealed = client->sealForPeer(request, payload, roster("me", mine.key(), {ownThird.key()}));
        else {
            // The group call is handed all rosters, the own one included. sealForPeer receives
            // just the peer's roster, and the rows above show that it adds copies for own devices
            // when they are needed.
            QJsonArray rosters{client->ownDeviceRoster()};
            for (const QJsonValue& peer : peers)
                rosters.append(peer);
            sealed = client->sealDeviceEnvelopes(request, payload, rosters, true);
        }
        QVERIFY2(sealed, qPrintable(failures(failed).join("; ")));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(request.value("op").toString(), call == "group" ? QString("group_send") : QString("send"));
        checkSealedCopies(request, payload, form, copies, call == "group");
        QVERIFY(!QTest::currentTestFailed());
    }

    void authorRecoveryOnlyOnPlainTexts_data()
    {
        // The recovery key is meant for ordinary texts. An attachment with a caption and a
        // reaction both have a "text" field, so the presence of text cannot be what decides.
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<bool>("hasRecoveryKey");
        QTest::addColumn<bool>("carried");

        QTest::newRow("plain text") << QJsonObject() << true << true;
        QTest::newRow("plain text, no recovery key") << QJsonObject() << false << false;
        QTest::newRow("attachment with a text") << QJsonObject{{"attachment", imageManifest(blobId)}} << true << false;
        QTest::newRow("reaction") << QJsonObject{{"kind", "reaction"}, {"targetFrom", "bob"}, {"targetId", "m0"},
                                                 {"add", true}}
                                  << true << false;
    }

    void authorRecoveryOnlyOnPlainTexts()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(bool, hasRecoveryKey);
        QFETCH(bool, carried);
        if (hasRecoveryKey)
            ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        const QJsonObject payload
            = merged({{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "x"}}, extra);
        QJsonObject request;
        QVERIFY(client->sealForPeer(request, payload, bobLegacy()));
        const QJsonObject copy = openBox(request.value("box").toString(), mine.publicKey, bobId.secretKey);
        QCOMPARE(copy.contains("authorRecovery"), carried);
        // Removing the one optional field must give back the caller's payload exactly, which shows
        // that sealing for a one-device peer adds nothing else.
        QCOMPARE(compact(without(copy, "authorRecovery")), compact(payload));
    }

    void rosterRefusals_data()
    {
        // "message" is the exact failure text, and "reviewUid" names the account whose roster must
        // be put up for review. It is empty for refusals that do not come from an unverified
        // device.
        QTest::addColumn<QJsonArray>("ownDevices");
        QTest::addColumn<QJsonObject>("peer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reviewUid");

        const QJsonArray ownOnly{activeDevice(mine.key())};
        QString unpadded = bobPhone.key();
        unpadded.chop(1);

        // The offered identity is a verified phone of Bob, yet it differs from his pinned identity
        // key. Being verified as a device does not let a key stand in as the identity.
        QTest::newRow("identity differs from the pin")
            << ownOnly << roster("bob", bobPhone.key(), {bobPhone.key()}) << rosterMissingText << "";
        QTest::newRow("no uid") << ownOnly << roster("", bobId.key(), {bobId.key()}) << rosterMissingText << "";
        QTest::newRow("no devices") << ownOnly << roster("bob", bobId.key(), {}) << rosterMissingText << "";
        // Dave is used because he has no pin. With a pinned account the key would already fail the
        // comparison, and its length of 31 bytes would not be put to the test.
        QTest::newRow("identity of 31 bytes") << ownOnly << roster("dave", randomBase64(31), {daveId.key()})
                                              << rosterMissingText << "";
        // From here the identity is right and one device entry is bad: repeated, too short,
        // unpadded or not text. One such entry refuses the whole roster, as opposed to being
        // skipped while the others get their copies.
        QTest::newRow("device listed twice") << ownOnly << roster("bob", bobId.key(), {bobId.key(), bobId.key()})
                                             << rosterInvalidText << "";
        QTest::newRow("device of 31 bytes") << ownOnly << roster("bob", bobId.key(), {bobId.key(), randomBase64(31)})
                                            << rosterInvalidText << "";
        QTest::newRow("device key without padding") << ownOnly << roster("bob", bobId.key(), {bobId.key(), unpadded})
                                                    << rosterInvalidText << "";
        QTest::newRow("device key not a text") << ownOnly << roster("bob", bobId.key(), {bobId.key(), 5})
                                               << rosterInvalidText << "";
        // The device is well formed but not verified, so the text names the account and the roster
        // is kept for review. The own roster is held to the same rule in the next row, even though
        // the peer there is in order.
        QTest::newRow("unverified peer device")
            << ownOnly << roster("bob", bobId.key(), {bobId.key(), bobTablet.key()}) << unverifiedText("P-bob") << "bob";
        QTest::newRow("own device approved elsewhere")
            << QJsonArray{activeDevice(mine.key()), activeDevice(ownThird.key())} << bobLegacy() << unverifiedText("P-me")
            << "me";
        QTest::newRow("this device not listed")
            << QJsonArray{activeDevice(ownSecond.key())} << bobLegacy() << thisDeviceMissingText << "";
        // This device is listed, but as pending, and must be treated as missing. ownSecond is
        // active and verified, so it gives no other reason for the refusal.
        QTest::newRow("this device pending")
            << QJsonArray{activeDevice(mine.key(), "pending"), activeDevice(ownSecond.key())} << bobLegacy()
            << thisDeviceMissingText << "";
    }

    void rosterRefusals()
    {
        QFETCH(QJsonArray, ownDevices);
        QFETCH(QJsonObject, peer);
        QFETCH(QString, message);
        QFETCH(QString, reviewUid);
        ChatClientProbe::ownDevices(*client) = ownDevices;
        // Texts name accounts by the public uid the windows show.
        store().insert("publicUid", "P-me");
        // Supplies the link from Bob's uid to his public uid. The failure text needs it, while the
        // review entry is still expected to carry the internal uid.
        store().insert("friends", QJsonArray{QJsonObject{{"uid", "bob"}, {"publicUid", "P-bob"}}});
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy changed(client.get(), &ChatClient::changed);

        const QJsonObject payload{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "hello"}};
        const QJsonObject original{{"op", "send"}};
        for (int attempt = 1; attempt <= 2; ++attempt) {
            QJsonObject request = original;
            QVERIFY(!client->sealForPeer(request, payload, peer));
            // A refused send must leave the request as it was, so no copies made before the
            // refusal may remain in it.
            QCOMPARE(request, original);
            QCOMPARE(failures(failed), QStringList(attempt, message));
            // A refused roster is listed for review once, however often the send is tried.
            const QJsonArray review = ChatClientProbe::rostersAwaitingReview(*client);
            if (reviewUid.isEmpty()) {
                QCOMPARE(changed.count(), 0);
                QVERIFY(review.isEmpty());
            } else {
                // The signal is sent on each attempt, but the entry is not added again: after the
                // second attempt the count is 2 while the review list still holds one roster.
                QCOMPARE(changed.count(), attempt);
                QCOMPARE(review.size(), 1);
                QCOMPARE(review.first().toObject().value("uid").toString(), reviewUid);
                // For the own account the entry is compared with the roster the client builds
                // itself, since the row supplies just a device list for it. For a peer it must be
                // the very roster that was passed in.
                const QJsonObject expected = reviewUid == "me" ? client->ownDeviceRoster() : peer;
                QCOMPARE(review.first().toObject(), expected);
            }
        }
    }

    void emptyDeviceListRefusesEverySend()
    {
        // An empty own list blocks sending altogether. The third call passes only Bob's roster and
        // fails as well, so the check does not depend on the own roster being among the arguments.
        // Each call reports once, hence three failures.
        ChatClientProbe::ownDevices(*client) = QJsonArray();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const QJsonObject payload{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request;
        QVERIFY(!client->sealForPeer(request, payload, bobLegacy()));
        QVERIFY(!client->sealForPeer(request, payload, client->ownDeviceRoster()));
        QVERIFY(!client->sealDeviceEnvelopes(request, payload, QJsonArray{bobLegacy()}, true));
        QVERIFY(request.isEmpty());
        QCOMPARE(failed.count(), 3);
    }

    void boxLengthLimit_data()
    {
        // Base64 grows in steps of four characters, so 65540 is the next possible length after the
        // limit and there is no case between the two rows.
        QTest::addColumn<int>("boxLength");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("65536 characters") << 65536 << true;
        QTest::newRow("over 65536 characters") << 65540 << false;
    }

    void boxLengthLimit()
    {
        QFETCH(int, boxLength);
        QFETCH(bool, accepted);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        // Base64 of nonce, MAC and JSON: the JSON length sets the box length.
        const qsizetype jsonBytes = boxLength / 4 * 3 - localSealOverhead - (accepted ? 0 : 2);
        // For 65536 characters the sealed bytes are 65536 / 4 * 3 = 49152, with no padding. The
        // other row computes 49155 - 2 = 49153, one byte over, and those bytes need 65540
        // characters. The nonce and MAC are taken off to get the length of the JSON.
        QJsonObject payload{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", ""}};
        const qsizetype bare = QJsonDocument(payload).toJson(QJsonDocument::Compact).size();
        // Each "a" adds one byte to the JSON, so filling up the difference hits the target
        // exactly. This works because no recovery key is set in this test: the added field would
        // lengthen the sealed JSON and shift the result.
        payload.insert("text", QString(jsonBytes - bare, 'a'));
        QJsonObject request{{"op", "send"}};
        QCOMPARE(client->sealForPeer(request, payload, bobLegacy()), accepted);
        if (accepted) {
            QCOMPARE(request.value("box").toString().size(), boxLength);
            QCOMPARE(failed.count(), 0);
        } else {
            QCOMPARE(failures(failed), QStringList{boxTooLongText});
        }
    }

    void requestLengthLimit()
    {
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const QJsonObject payload{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "hi"}};
        // The first request measures how long everything but the padding is, box included. The
        // same payload gives a box of the same length each time, so maxSealedRequestBytes - bare
        // characters of padding land exactly on the limit.
        QJsonObject probe{{"op", "send"}, {"pad", ""}};
        QVERIFY(client->sealForPeer(probe, payload, bobLegacy()));
        const qsizetype bare = QJsonDocument(probe).toJson(QJsonDocument::Compact).size();

        QJsonObject atLimit{{"op", "send"}, {"pad", QString(maxSealedRequestBytes - bare, 'a')}};
        QVERIFY(client->sealForPeer(atLimit, payload, bobLegacy()));
        QCOMPARE(QJsonDocument(atLimit).toJson(QJsonDocument::Compact).size(), maxSealedRequestBytes);
        QCOMPARE(failed.count(), 0);

        // One more byte is refused. The limit covers the whole compact request, so fields that
        // have nothing to do with the box, such as this padding, use it up too.
        QJsonObject overLimit{{"op", "send"}, {"pad", QString(maxSealedRequestBytes - bare + 1, 'a')}};
        QVERIFY(!client->sealForPeer(overLimit, payload, bobLegacy()));
        QCOMPARE(failures(failed), QStringList{requestTooLongText});
    }

    // ---- cloud text archive records ----

    void archivedMessages_data()
    {
        // "body" is what the archive keeps of a message. An empty object means that the message is
        // not archived at all.
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QJsonObject>("body");

        const QJsonObject base{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}};
        const QJsonObject none;
        // This letter takes two bytes in UTF-8, so 4096 of them make 8192 bytes. The row is
        // accepted, and one more "a" makes 8193 and is refused, which shows that the limit counts
        // bytes and not characters.
        const QString twoByte(4096, QChar(0xe9));
        QTest::newRow("8192 bytes") << merged(base, {{"text", QString(8192, 'a')}})
                                    << QJsonObject{{"text", QString(8192, 'a')}};
        QTest::newRow("8192 bytes of two-byte characters") << merged(base, {{"text", twoByte}})
                                                           << QJsonObject{{"text", twoByte}};
        QTest::newRow("8193 bytes") << merged(base, {{"text", twoByte + "a"}}) << none;
        QTest::newRow("empty text") << merged(base, {{"text", ""}}) << none;
        QTest::newRow("text a number") << merged(base, {{"text", 5}}) << none;
        QTest::newRow("no text") << base << none;
        // Only plain texts are archived. A kind, an attachment, a blob, a local media file or a
        // retracted status each rules a message out, even though the text itself would qualify.
        QTest::newRow("reaction") << merged(base, {{"text", "👍"}, {"kind", "reaction"}}) << none;
        QTest::newRow("friend note") << merged(base, {{"text", "hi"}, {"kind", "friend_note"}}) << none;
        QTest::newRow("attachment") << merged(base, {{"text", "hi"}, {"attachment", imageManifest(blobId)}}) << none;
        QTest::newRow("blob") << merged(base, {{"text", "hi"}, {"blob", blobId}}) << none;
        QTest::newRow("local media") << merged(base, {{"text", "hi"}, {"localMedia", "x.jpg"}}) << none;
        QTest::newRow("retracted") << merged(base, {{"text", "hi"}, {"status", "retracted"}}) << none;
        QTest::newRow("sent row") << merged(base, {{"text", "hi"}, {"status", "accepted"}, {"seq", 4}})
                                  << QJsonObject{{"text", "hi"}};
        // These fields pass through unchanged. The recovery key, the creation time and the arrival
        // number added in the row below are left out, and so are the sender and id, which the
        // record stores next to the body.
        const QJsonObject kept{{"text", "hi"},
                               {"quoteFrom", "bob"},
                               {"quoteId", "m0"},
                               {"mentions", QJsonArray{"*", "bob"}},
                               {"disappears", 1900000000},
                               {"epoch", 3}};
        QTest::newRow("kept fields") << merged(base, merged(kept, {{"authorRecovery", myRecovery.text()},
                                                                   {"created", 17},
                                                                   {"arrival", 2}}))
                                     << kept;
    }

    void archivedMessages()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QJsonObject, body);
        // Server id and recovery keys are valid for all rows, so whether an archive is made
        // depends on the message alone.
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        QSignalSpy changed(client.get(), &ChatClient::changed);
        const QJsonObject before = store();

        QJsonObject bob = bobLegacy();
        bob.insert("recoveryKey", bobRecovery.text());
        QJsonObject request{{"op", "send"}};
        client->attachTextArchive(request, message, QJsonArray{client->ownDeviceRoster(), bob}, false);

        QCOMPARE(compact(archiveProjection(message)), compact(body));
        // When nothing is archivable, the call must have no side effects: no field in the request,
        // no recovery key pinned in the store and no signal.
        if (body.isEmpty()) {
            QCOMPARE(request, (QJsonObject{{"op", "send"}}));
            QCOMPARE(store(), before);
            QCOMPARE(changed.count(), 0);
            return;
        }
        const QJsonObject archive = request.value("textArchive").toObject();
        // keys() returns the names in sorted order, so the expected list has to be written
        // alphabetically, whatever the order of the participants.
        QCOMPARE(archive.keys(), (QStringList{"bob", "me"}));
        const QJsonObject record = openBox(archive.value("bob").toObject().value("box").toString(), mine.publicKey,
                                           bobRecovery.boxSecret());
        QCOMPARE(compact(record.value("body")), compact(body));
        // The signal comes from saving the recovery keys pinned by this call, and the two owners
        // share one save.
        QCOMPARE(changed.count(), 1);
    }

    void privateMessageArchive_data()
    {
        QTest::addColumn<bool>("toSelf");
        QTest::newRow("to a friend") << false;
        QTest::newRow("note to self") << true;
    }

    void privateMessageArchive()
    {
        QFETCH(bool, toSelf);
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        const QString peer = toSelf ? "me" : "bob";
        const QJsonObject message{{"v", 1}, {"from", "me"}, {"to", peer}, {"id", "m1"}, {"text", "hello"}};
        // The own entry keeps the signed-in recovery key whatever the roster says.
        QJsonObject own = client->ownDeviceRoster();
        own.insert("recoveryKey", carolRecovery.text());
        QJsonObject bob = bobLegacy();
        bob.insert("recoveryKey", bobRecovery.text());
        // A note to self has one participant, so it yields a single record. Here the own roster
        // carries carolRecovery, to show that this value is ignored in favour of the signed-in
        // key.
        const QJsonArray participants = toSelf ? QJsonArray{own} : QJsonArray{own, bob};

        QJsonObject request{{"op", "send"}};
        client->attachTextArchive(request, message, participants, false);
        const QJsonObject archive = request.value("textArchive").toObject();
        QCOMPARE(archive.keys(), toSelf ? QStringList{"me"} : (QStringList{"bob", "me"}));

        const QList<QPair<QString, const RecoveryKey*>> owners{{"me", &myRecovery}, {"bob", &bobRecovery}};
        QJsonObject expectedPins;
        for (const auto& [owner, recovery] : owners) {
            if (!archive.contains(owner))
                continue;
            const QJsonObject entry = archive.value(owner).toObject();
            QCOMPARE(entry.value("key").toString(), recovery->text());
            // The record is opened with the owner's recovery secret and this device's public key,
            // so the archive can be read with the recovery key alone, without any device key of
            // the owner.
            const QJsonObject record
                = openBox(entry.value("box").toString(), mine.publicKey, recovery->boxSecret());
            // The record names its owner, conversation, author and both keys inside the sealed
            // part, so it can be checked against the place it was found. The scope is the other
            // side as the owner sees it: "bob" in my record, "me" in Bob's, and "me" for a note to
            // self.
            const QJsonObject expected{{"purpose", "Velmor text archive v1"},
                                       {"serverId", "server-1"},
                                       {"owner", owner},
                                       {"group", false},
                                       {"scope", owner == "me" ? peer : QString("me")},
                                       {"from", "me"},
                                       {"id", "m1"},
                                       {"body", QJsonObject{{"text", "hello"}}},
                                       {"senderKey", mine.key()},
                                       {"recipientKey", recovery->text()}};
            QCOMPARE(compact(record), compact(expected));
            expectedPins.insert(owner, recovery->text());
        }
        // The pins must hold exactly the owners that got a record, each with the key that was used
        // for sealing.
        QCOMPARE(store().value("historyPins").toObject(), expectedPins);
        QVERIFY(QFile::exists(storeFile()));
    }

    void groupMessageArchive()
    {
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        const QJsonObject message{{"v", 1},      {"from", "me"},     {"gid", "g1"},
                                  {"epoch", 2},  {"id", "m1"},       {"text", "hello all"}};
        // The own entry again offers a wrong key, and Dave offers none. Dave is left out without
        // affecting the others, so one member who cannot be served does not cost the group its
        // archive.
        const QJsonArray members{QJsonObject{{"uid", "me"}, {"recoveryKey", carolRecovery.text()}},
                                 QJsonObject{{"uid", "bob"}, {"recoveryKey", bobRecovery.text()}},
                                 QJsonObject{{"uid", "carol"}, {"recoveryKey", carolRecovery.text()}},
                                 QJsonObject{{"uid", "dave"}}};
        QJsonObject request{{"op", "group_send"}};
        client->attachTextArchive(request, message, members, true);
        const QJsonObject archive = request.value("textArchive").toObject();
        QCOMPARE(archive.keys(), (QStringList{"bob", "carol", "me"}));
        QCOMPARE(archive.value("me").toObject().value("key").toString(), myRecovery.text());
        const QJsonObject record = openBox(archive.value("carol").toObject().value("box").toString(), mine.publicKey,
                                           carolRecovery.boxSecret());
        QCOMPARE(record.value("scope").toString(), QString("g1"));
        QCOMPARE(record.value("owner").toString(), QString("carol"));
        QCOMPARE(record.value("group").toBool(), true);
        // The epoch is part of the archived body for a group message, while the group id is not,
        // as the record already carries it as its scope.
        QCOMPARE(compact(record.value("body")), compact(QJsonObject{{"text", "hello all"}, {"epoch", 2}}));
    }

    void archiveScope_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("scope");

        // Carries both "to" and "gid", so the group flag decides which one is used and not the
        // presence of a field.
        const QJsonObject sent{{"from", "me"}, {"to", "bob"}, {"gid", "g1"}};
        QTest::newRow("sender's copy") << sent << "me" << false << "bob";
        QTest::newRow("recipient's copy") << sent << "bob" << false << "me";
        // For a private message anyone but the sender gets the sender's uid as scope. The owner is
        // compared with "from" and not with "to", so an account that is neither of the two also
        // ends up with "me".
        QTest::newRow("third party's copy") << sent << "carol" << false << "me";
        QTest::newRow("group, sender") << sent << "me" << true << "g1";
        QTest::newRow("group, member") << sent << "bob" << true << "g1";
    }

    void archiveScope()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, owner);
        QFETCH(bool, group);
        QFETCH(QString, scope);
        // The colons are needed here too, because the test slot has the same name as the function
        // under test.
        QCOMPARE(::archiveScope(message, owner, group), scope);
    }

    void changedRecoveryKeyStopsArchivingForThatAccount()
    {
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        // Bob is pinned to one recovery key and the participants below offer another, which is the
        // conflict under test.
        store().insert("historyPins", QJsonObject{{"bob", bobRecovery.text()}});
        QSignalSpy failed(client.get(), &ChatClient::failed);

        const QJsonArray participants{client->ownDeviceRoster(),
                                      QJsonObject{{"uid", "bob"}, {"recoveryKey", bobNewRecovery.text()}},
                                      QJsonObject{{"uid", "carol"}, {"recoveryKey", carolRecovery.text()}}};
        const QJsonObject message{{"v", 1}, {"from", "me"}, {"gid", "g1"}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request;
        client->attachTextArchive(request, message, participants, true);

        // The conflict is reported once and affects Bob alone: the other records are still made
        // and the call goes on.
        QCOMPARE(failures(failed), QStringList{recoveryChangedText});
        QCOMPARE(request.value("textArchive").toObject().keys(), (QStringList{"carol", "me"}));
        // Bob's pin keeps the old key. Had the new one been stored, the next message would be
        // archived to it without any warning. Carol and the own account are pinned for the first
        // time in the same call.
        QCOMPARE(store().value("historyPins").toObject(),
                 (QJsonObject{
                     {"bob", bobRecovery.text()}, {"carol", carolRecovery.text()}, {"me", myRecovery.text()}}));
    }

    void legacyContactNeedsVouchingRow_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<bool>("archived");

        // A stored message from Bob that carries the same recovery key he is now said to have.
        // Such a row backs up the key for an account from the legacy list, and the rows below
        // change one property at a time to see what counts.
        const QJsonObject vouching{
            {"from", "bob"}, {"id", "b1"}, {"text", "x"}, {"authorRecovery", bobRecovery.text()}};
        QTest::newRow("no stored rows") << QJsonObject() << false;
        QTest::newRow("private row vouches") << QJsonObject{{"messages", QJsonArray{vouching}}} << true;
        QTest::newRow("group row vouches") << QJsonObject{{"groupMessages", QJsonArray{vouching}}} << true;
        QTest::newRow("row with another key")
            << QJsonObject{{"messages", QJsonArray{merged(vouching, {{"authorRecovery", bobNewRecovery.text()}})}}}
            << false;
        QTest::newRow("row of another sender")
            << QJsonObject{{"messages", QJsonArray{merged(vouching, {{"from", "carol"}})}}} << false;
        // An existing pin for the same key is enough by itself, so no stored message is needed
        // once an account has been archived to before.
        QTest::newRow("already pinned") << QJsonObject{{"historyPins", QJsonObject{{"bob", bobRecovery.text()}}}}
                                        << true;
    }

    void legacyContactNeedsVouchingRow()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(bool, archived);
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        // The merge replaces whole top-level fields. The rows bring messages, groupMessages or
        // historyPins, none of which init sets, so the seeded pins and verified devices stay in
        // place.
        store() = merged(store(), stored);
        store().insert("legacyHistoryIdentities", QJsonObject{{"bob", bobId.key()}, {"me", mine.key()}});
        QSignalSpy failed(client.get(), &ChatClient::failed);

        QJsonObject bob = bobLegacy();
        bob.insert("recoveryKey", bobRecovery.text());
        const QJsonObject message{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request;
        client->attachTextArchive(request, message, QJsonArray{client->ownDeviceRoster(), bob}, false);

        QCOMPARE(failed.count(), 0);
        const QJsonObject archive = request.value("textArchive").toObject();
        // The own account is in the legacy list as well but needs no message to back it up. Bob is
        // left out silently, with no failure reported, unlike a key that contradicts a pin.
        QVERIFY(archive.contains("me"));
        QCOMPARE(archive.contains("bob"), archived);
        QCOMPARE(store().value("historyPins").toObject().contains("bob"), archived);
    }

    void unusableRecoveryKeys_data()
    {
        QTest::addColumn<QString>("serverId");
        QTest::addColumn<QString>("ownKey");
        QTest::addColumn<QString>("bobKey");
        QTest::addColumn<QStringList>("owners");

        QTest::newRow("no server instance") << "" << myRecovery.text() << bobRecovery.text() << QStringList();
        QTest::newRow("peer without a key") << "server-1" << myRecovery.text() << "" << QStringList{"me"};
        QTest::newRow("peer key of 31 bytes") << "server-1" << myRecovery.text() << randomBase64(31)
                                              << QStringList{"me"};
        // Just the first character is replaced, so the text has the usual length and is refused
        // for its alphabet.
        QTest::newRow("peer key not Base64") << "server-1" << myRecovery.text() << "@" + bobRecovery.text().mid(1)
                                             << QStringList{"me"};
        // A small-order point has no usable X25519 form.
        QTest::newRow("peer key not convertible") << "server-1" << myRecovery.text()
                                                  << QString::fromLatin1(QByteArray(32, '\0').toBase64())
                                                  << QStringList{"me"};
        QTest::newRow("nobody usable") << "server-1" << "" << "" << QStringList();
    }

    void unusableRecoveryKeys()
    {
        QFETCH(QString, serverId);
        QFETCH(QString, ownKey);
        QFETCH(QString, bobKey);
        QFETCH(QStringList, owners);
        ChatClientProbe::serverInstanceId(*client) = serverId;
        ChatClientProbe::accountRecoveryPublic(*client) = ownKey;
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy changed(client.get(), &ChatClient::changed);

        QJsonObject bob = bobLegacy();
        bob.insert("recoveryKey", bobKey);
        const QJsonObject message{{"v", 1}, {"from", "me"}, {"to", "bob"}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request;
        client->attachTextArchive(request, message, QJsonArray{client->ownDeviceRoster(), bob}, false);

        // A key that cannot be used is not an error to show: the owner is skipped quietly and the
        // message can still be sent without that record.
        QCOMPARE(failed.count(), 0);
        QCOMPARE(request.value("textArchive").toObject().keys(), owners);
        QCOMPARE(store().value("historyPins").toObject().keys(), owners);
        // Saving follows from pinning. With at least one usable owner there is one signal and a
        // file, and with none the store is not written.
        QCOMPARE(changed.count(), owners.isEmpty() ? 0 : 1);
        QCOMPARE(QFile::exists(storeFile()), !owners.isEmpty());
    }

    void archiveNeedsTheSavedPins()
    {
        ChatClientProbe::serverInstanceId(*client) = "server-1";
        ChatClientProbe::accountRecoveryPublic(*client) = myRecovery.text();
        ChatClientProbe::setStorePath(*client, QString());
        QSignalSpy failed(client.get(), &ChatClient::failed);
        const QJsonObject message{{"v", 1}, {"from", "me"}, {"to", "me"}, {"id", "m1"}, {"text", "hello"}};
        QJsonObject request{{"op", "send"}};
        client->attachTextArchive(request, message, QJsonArray{client->ownDeviceRoster()}, false);
        // The pins have to reach the disk before the records may go out. When the save fails, the
        // request stays without an archive and the new pins are taken back from memory, so both
        // sides agree that nothing was pinned.
        QCOMPARE(failed.count(), 1);
        QVERIFY(!request.contains("textArchive"));
        QVERIFY(!store().contains("historyPins"));
    }

    // ---- merging a sync page into the stored rows ----

    void syncPageMerges_data()
    {
        // "counter" is the value of arrivalCounter afterwards. It starts from nothing in this
        // test, so 1 means that one row counted as newly arrived and 0 that none did.
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<QJsonArray>("page");
        QTest::addColumn<QStringList>("rows");  // from/id/status/arrival/mark/text
        QTest::addColumn<int>("counter");

        // Stored rows have a text starting with "stored" while delivered ones start with "text
        // of", so the last part of each expected line tells whether the row was replaced or left
        // alone.
        const auto row = [](const QString& from, const QString& id, const QJsonObject& extra = {}) {
            return merged({{"from", from}, {"id", id}, {"text", "stored " + id}, {"status", "received"}}, extra);
        };
        const QJsonObject a1 = deliveredCopy("private", "alice", "me", alicePhone, "a1", 1);

        QTest::newRow("new message")
            << QJsonArray{} << QJsonArray{a1} << QStringList{"alice/a1/received/1/-/text of a1"} << 1;
        // The delivered copy supplies the content, but the row keeps its restored mark and gets no
        // arrival number, since the message was already there. Numbering it would make an old
        // message look newly received.
        QTest::newRow("restored row replaced, mark kept, no arrival")
            << QJsonArray{row("alice", "a1", {{"cloudRecovered", true}})} << QJsonArray{a1}
            << QStringList{"alice/a1/received/-/restored/text of a1"} << 0;
        QTest::newRow("earlier copy keeps its arrival")
            << QJsonArray{row("alice", "a1", {{"arrival", 3}})} << QJsonArray{a1}
            << QStringList{"alice/a1/received/3/-/text of a1"} << 0;
        // Two stored rows share sender and id, and just the first is replaced. The second keeps
        // its own text, so merging does not clean up duplicates that already exist.
        QTest::newRow("first of two stored copies replaced")
            << QJsonArray{row("alice", "a1", {{"text", "first"}}), row("alice", "a1", {{"text", "second"}})}
            << QJsonArray{a1}
            << QStringList{"alice/a1/received/-/-/text of a1", "alice/a1/received/-/-/second"} << 0;
        // A message is identified by sender and id together. Bob's row with the same id stays
        // untouched and Alice's message is added as new.
        QTest::newRow("same id from another author")
            << QJsonArray{row("bob", "a1")} << QJsonArray{a1}
            << QStringList{"bob/a1/received/-/-/stored a1", "alice/a1/received/1/-/text of a1"} << 1;
        // The second copy must match the row that the first one has just added. It has seq 2, so
        // the sync position still moves on to 2 although no second row appears.
        QTest::newRow("same message twice in one page")
            << QJsonArray{} << QJsonArray{a1, deliveredCopy("private", "alice", "me", alicePhone, "a1", 2)}
            << QStringList{"alice/a1/received/1/-/text of a1"} << 1;
        // The message was sent from another own device and returns as "accepted" without an
        // arrival number. The matching outbox entry has to go too, or the client would send the
        // message again.
        QTest::newRow("own message settles its pending row")
            << QJsonArray{row("me", "o1", {{"status", "pending"}, {"to", "bob"}})}
            << QJsonArray{deliveredCopy("private", "me", "bob", ownSecond, "o1", 1)}
            << QStringList{"me/o1/accepted/-/-/text of o1"} << 0;
        // A numeric or missing id cannot match anything. These rows are passed over and keep their
        // place, so odd data in the store does not stop the merge.
        QTest::newRow("rows without text ids left alone")
            << QJsonArray{QJsonObject{{"from", "alice"}, {"id", 1}, {"text", "odd"}}, QJsonObject{{"text", "bare"}}}
            << QJsonArray{a1}
            << QStringList{"alice/-/-/-/-/odd", "-/-/-/-/-/bare", "alice/a1/received/1/-/text of a1"} << 1;
    }

    void syncPageMerges()
    {
        QFETCH(QJsonArray, stored);
        QFETCH(QJsonArray, page);
        QFETCH(QStringList, rows);
        QFETCH(int, counter);
        store().insert("messages", stored);
        // Two entries, so the test can tell removing the settled one from clearing the outbox: o2
        // must remain in each case.
        store().insert("outbox", QJsonArray{QJsonObject{{"id", "o1"}}, QJsonObject{{"id", "o2"}}});
        // The end of the sync flushes the outbox; keep it from sending here.
        ChatClientProbe::rateLimits(*client).insert("send", QDateTime::currentSecsSinceEpoch() + 3600);
        QSignalSpy failed(client.get(), &ChatClient::failed);
        QSignalSpy changed(client.get(), &ChatClient::changed);

        ChatClientProbe::takeSyncPage(*client, {{"ok", true}, {"messages", page}}, 0);

        QCOMPARE(failures(failed), QStringList());
        QCOMPARE(changed.count(), 1);  // one save for the whole page
        QStringList lines;
        for (const QJsonValue& value : store().value("messages").toArray()) {
            const QJsonObject stored = value.toObject();
            // A dash stands for a field that is missing or not text, which is how the row with the
            // numeric id appears in the expected lines.
            const auto text = [&](const char* key) {
                return stored.value(QLatin1String(key)).isString() ? stored.value(QLatin1String(key)).toString()
                                                                   : QString("-");
            };
            lines << QStringList{text("from"), text("id"), text("status"),
                                 stored.contains("arrival") ? QString::number(stored.value("arrival").toInteger()) : "-",
                                 stored.value("cloudRecovered").toBool() ? "restored" : "-", text("text")}
                         .join('/');
        }
        QCOMPARE(lines, rows);
        QCOMPARE(store().value("arrivalCounter").toInteger(), counter);
        // The sync position follows the last message of the page, whether that message added a row
        // or merged into an existing one.
        QCOMPARE(store().value("after").toInteger(), page.last().toObject().value("seq").toInteger());
        const bool ownSettled = rows.first().startsWith("me/o1/accepted");
        QCOMPARE(store().value("outbox").toArray().size(), ownSettled ? 1 : 2);
    }

    // ---- deferred messages ----

    void releaseDeferred_data()
    {
        QTest::addColumn<QJsonArray>("deferred");
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("groupMessages");

        // Taken while the rows are built, so the clock has reached at least this second when the
        // test runs. A message that disappears at "now" is therefore expired by then, which covers
        // the boundary.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The two rows leave a gap from seq 5 to seq 20 and use up the arrival numbers 3 and 4, so
        // position and arrival of a released message can be told apart.
        const QJsonObject older{{"from", "bob"}, {"id", "b5"}, {"seq", 5}, {"status", "received"}, {"arrival", 3}};
        const QJsonObject newer{{"from", "bob"}, {"id", "b20"}, {"seq", 20}, {"status", "received"}, {"arrival", 4}};
        const QJsonObject existing{{"messages", QJsonArray{older, newer}}, {"arrivalCounter", 4}};
        // The box itself decrypts, but its content is just a version number, so opening refuses it
        // for the missing fields.
        const QJsonObject brokenBox{{"box", sealBox(QJsonObject{{"v", 1}}, mine.publicKey, alicePhone.secretKey)}};

        // The released message with seq 10 is placed between 5 and 20, yet its arrival number is
        // 5, the next one after the counter. Position follows the server's order, arrival the
        // moment of release.
        QTest::newRow("released between older and newer rows")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a10", 10)} << existing << QStringList()
            << QStringList{"b5/received/3", "a10/received/5", "b20/received/4"} << QStringList();
        // Arrival numbers are given in the order of the deferred list: a30 is first and gets 5, a7
        // gets 6. Their places in the history still follow seq, so a7 stands before b20 and a30
        // after it.
        QTest::newRow("released in seq order")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a30", 30),
                          deliveredCopy("private", "alice", "me", alicePhone, "a7", 7)}
            << existing << QStringList()
            << QStringList{"b5/received/3", "a7/received/6", "b20/received/4", "a30/received/5"} << QStringList();
        // A message from this account's other device counts as sent, so it becomes "accepted" and
        // uses up no arrival number.
        QTest::newRow("from another own device")
            << QJsonArray{deliveredCopy("private", "me", "bob", ownSecond, "o1", 1)} << QJsonObject() << QStringList()
            << QStringList{"o1/accepted/-"} << QStringList();
        QTest::newRow("group message")
            << QJsonArray{deliveredCopy("group", "alice", "me", alicePhone, "g1", 3, {{"gid", "g"}, {"epoch", 1}},
                                        {{"gid", "g"}, {"epoch", 1}})}
            << QJsonObject() << QStringList() << QStringList() << QStringList{"g1/received/1"};
        // The message is already stored, so its deferred copy is dropped and the row stays as it
        // was, without a new arrival number.
        QTest::newRow("row already present")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a10", 10)}
            << QJsonObject{
                   {"messages", QJsonArray{QJsonObject{{"from", "alice"}, {"id", "a10"}, {"status", "received"}}}}}
            << QStringList() << QStringList{"a10/received/-"} << QStringList();
        // This box cannot be opened, yet the entry is removed. Expiry is thus judged from the
        // envelope before opening. Otherwise the message would remain in the deferred list for
        // good.
        QTest::newRow("expired this second, unopenable")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1, {},
                                        merged(brokenBox, {{"disappears", now}}))}
            << QJsonObject() << QStringList() << QStringList() << QStringList();
        QTest::newRow("expired group message")
            << QJsonArray{deliveredCopy("group", "alice", "me", alicePhone, "g1", 1,
                                        {{"gid", "g"}, {"disappears", now - 5}},
                                        {{"gid", "g"}, {"disappears", now - 5}})}
            << QJsonObject() << QStringList() << QStringList() << QStringList();
        QTest::newRow("expires later")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1, {{"disappears", now + 3600}},
                                        {{"disappears", now + 3600}})}
            << QJsonObject() << QStringList() << QStringList{"a1/received/1"} << QStringList();
        QTest::newRow("blocked sender")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1)}
            << QJsonObject{{"blocked", QJsonArray{QJsonObject{{"uid", "alice"}}}}} << QStringList() << QStringList()
            << QStringList();
        // A block works in both directions: a message of mine to a blocked account is dropped like
        // one from it. The second entry shows that the rest of the list is still handled.
        QTest::newRow("blocked recipient")
            << QJsonArray{deliveredCopy("private", "me", "bob", ownSecond, "o1", 1),
                          deliveredCopy("private", "alice", "me", alicePhone, "a2", 2)}
            << QJsonObject{{"blocked", QJsonArray{QJsonObject{{"uid", "bob"}}}}} << QStringList()
            << QStringList{"a2/received/1"} << QStringList();
        // A recall that arrived before the message could be shown is remembered by kind, sender
        // and id. The message is then discarded on release, and the next row shows that a recall
        // of the other kind with the same id does not apply.
        QTest::newRow("recalled")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1)}
            << QJsonObject{{"withdrawn", QJsonObject{{recallKey("private", "alice", "a1"), true}}}} << QStringList()
            << QStringList() << QStringList();
        QTest::newRow("recall of a group message with the same id")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1)}
            << QJsonObject{{"withdrawn", QJsonObject{{recallKey("group", "alice", "a1"), true}}}} << QStringList()
            << QStringList{"a1/received/1"} << QStringList();
        // An unverified sender keeps the entry waiting, since verifying the device later can still
        // release it. It does not hold up the entries behind it.
        QTest::newRow("unverified stays, later ones released")
            << QJsonArray{deliveredCopy("private", "alice", "me", aliceTablet, "a1", 1),
                          deliveredCopy("private", "alice", "me", alicePhone, "a2", 2)}
            << QJsonObject() << QStringList{"a1"} << QStringList{"a2/received/1"} << QStringList();
        QTest::newRow("unopenable stays, later ones released")
            << QJsonArray{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1, {}, brokenBox),
                          deliveredCopy("private", "alice", "me", alicePhone, "a2", 2)}
            << QJsonObject() << QStringList{"a1"} << QStringList{"a2/received/1"} << QStringList();
    }

    void releaseDeferred()
    {
        QFETCH(QJsonArray, deferred);
        QFETCH(QJsonObject, stored);
        QFETCH(QStringList, remaining);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, groupMessages);
        // Both flags are needed for releaseDeferred to act at all, so they are set before the
        // call. releaseWaitsForContactsAndRecalls covers the cases where one is missing.
        ChatClientProbe::setContactsLoaded(*client, true);
        ChatClientProbe::setRecallsLoaded(*client, true);
        store() = merged(store(), stored);
        store().insert("deferred", deferred);
        QSignalSpy changed(client.get(), &ChatClient::changed);

        client->releaseDeferred();

        const auto summary = [](const QJsonArray& rows, bool withArrival) {
            QStringList lines;
            for (const QJsonValue& value : rows) {
                const QJsonObject row = value.toObject();
                QString line = row.value("id").toString();
                if (withArrival)
                    line += "/" + row.value("status").toString() + "/"
                        + (row.contains("arrival") ? QString::number(row.value("arrival").toInteger()) : "-");
                lines << line;
            }
            return lines;
        };
        QCOMPARE(summary(store().value("deferred").toArray(), false), remaining);
        QCOMPARE(summary(store().value("messages").toArray(), true), messages);
        QCOMPARE(summary(store().value("groupMessages").toArray(), true), groupMessages);
        // One signal for the whole pass, also when entries were only dropped, as removing them
        // from the deferred list changes the store too.
        QCOMPARE(changed.count(), 1);
        QVERIFY(QFile::exists(storeFile()));
    }

    void releasedRowCarriesServerFields()
    {
        ChatClientProbe::setContactsLoaded(*client, true);
        ChatClientProbe::setRecallsLoaded(*client, true);
        // A counter of 8 makes the released row number 9, which shows that the counter goes on
        // from its stored value.
        store().insert("arrivalCounter", 8);
        store().insert("deferred", QJsonArray{deliveredCopy("group", "alice", "me", alicePhone, "g1", 12,
                                                            {{"gid", "g"}, {"epoch", 4}, {"secret", 1}},
                                                            {{"gid", "g"}, {"epoch", 4}})});
        client->releaseDeferred();
        // The full row, so surplus fields are caught as well. Sequence number and creation time
        // come from the envelope. The planted "secret", the device fields, the sender key and the
        // box must not get into the history.
        const QJsonObject expected{{"v", 1},          {"from", "alice"},         {"to", "me"},   {"id", "g1"},
                                   {"text", "text of g1"}, {"gid", "g"},          {"epoch", 4},   {"seq", 12},
                                   {"created", 1700000012}, {"status", "received"}, {"arrival", 9}};
        QCOMPARE(compact(store().value("groupMessages").toArray()), compact(QJsonArray{expected}));
        QCOMPARE(store().value("arrivalCounter").toInteger(), 9);
    }

    void releaseWaitsForContactsAndRecalls_data()
    {
        QTest::addColumn<bool>("contacts");
        QTest::addColumn<bool>("recalls");
        QTest::newRow("before the contacts") << false << true;
        QTest::newRow("before the recalls") << true << false;
        QTest::newRow("before both") << false << false;
    }

    void releaseWaitsForContactsAndRecalls()
    {
        QFETCH(bool, contacts);
        QFETCH(bool, recalls);
        ChatClientProbe::setContactsLoaded(*client, contacts);
        ChatClientProbe::setRecallsLoaded(*client, recalls);
        // The second message expired long ago. It still has to stay while contacts or recalls are
        // missing, because the pass does not start and so drops nothing either.
        const QJsonArray deferred{deliveredCopy("private", "alice", "me", alicePhone, "a1", 1),
                                  deliveredCopy("private", "alice", "me", alicePhone, "a2", 2,
                                                {{"disappears", 5}}, {{"disappears", 5}})};
        store().insert("deferred", deferred);
        const QJsonObject before = store();
        QSignalSpy changed(client.get(), &ChatClient::changed);
        client->releaseDeferred();
        // Comparing the whole store catches any partial work, such as an arrival number used up or
        // an expired entry removed too early.
        QCOMPARE(store(), before);
        QCOMPARE(changed.count(), 0);

        ChatClientProbe::setContactsLoaded(*client, true);
        ChatClientProbe::setRecallsLoaded(*client, true);
        client->releaseDeferred();
        QVERIFY(store().value("deferred").toArray().isEmpty());
        // Once both flags are set, the first message becomes a row and the expired one disappears,
        // which leaves one row and an empty deferred list.
        QCOMPARE(store().value("messages").toArray().size(), 1);
    }

    void releaseWithNothingToDoWritesNothing()
    {
        ChatClientProbe::setContactsLoaded(*client, true);
        ChatClientProbe::setRecallsLoaded(*client, true);
        // Both senders are unverified for Alice. ownThird is a device of this account and not of
        // hers, and it is not in the verified list either, so neither entry can be released.
        store().insert("deferred", QJsonArray{deliveredCopy("private", "alice", "me", aliceTablet, "a1", 1),
                                              deliveredCopy("group", "alice", "me", ownThird, "g1", 2)});
        const QJsonObject before = store();
        QSignalSpy changed(client.get(), &ChatClient::changed);
        client->releaseDeferred();
        QCOMPARE(store(), before);
        QCOMPARE(changed.count(), 0);
        // No file means that no save was made. A pass that changes nothing should not write, or
        // each call would cost a save and a signal.
        QVERIFY(!QFile::exists(storeFile()));
    }

    // ---- review list ----

    void deviceReviewList()
    {
        Device carolNew, carolPhone, davePhone, eveId, evePhone, frankId, frankPhone, graceId, gracePhone,
            heidiPhone, ivanPhone, judyId, judyPhone, oscarId;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        ChatClientProbe::ownDevices(*client) = QJsonArray{activeDevice(mine.key()), activeDevice(ownSecond.key()),
                                                          activeDevice(ownThird.key())};
        ChatClientProbe::setContactsLoaded(*client, true);
        const auto entry = [](const QString& uid, const Device& identity, const QJsonArray& devices) {
            return QJsonObject{
                {"uid", uid}, {"username", uid + " name"}, {"key", identity.key()}, {"devices", devices}};
        };
        // The box holds no sealed data, as the review list works from the clear fields of a
        // waiting message: who sent it and with which device key. The id is the uid plus "1", so
        // Ivan's is "ivan1", which the recall below refers to.
        const auto deferredFrom = [](const QString& uid, const Device& sender, const QJsonObject& extra) {
            return merged({{"kind", "private"}, {"from", uid}, {"to", "me"}, {"id", uid + "1"}, {"multi", true},
                           {"senderKey", sender.key()}, {"box", "x"}},
                          extra);
        };
        QJsonObject pins = store().value("pins").toObject();
        pins.insert("dave", daveId.key());
        store().insert("pins", pins);
        // Replaces the seeded list, so Alice and Bob have no verified devices here. ownSecond and
        // carolPhone are the ones left, and ownThird has to show up in the result.
        store().insert("verifiedDevices",
                       QJsonObject{{"me", QJsonArray{ownSecond.key()}}, {"carol", QJsonArray{carolPhone.key()}}});
        // Eve appears in the stranger inbox, in a group and among the deferred messages, and the
        // expected list has no entry for her, so the block applies to all three sources.
        store().insert("blocked", QJsonArray{QJsonObject{{"uid", "eve"}}});
        store().insert("friends", QJsonArray{entry("bob", bobId, {bobId.key()}),
                                             // The listed identity key no longer matches the pin.
                                             entry("carol", carolNew, {carolNew.key(), carolPhone.key()}),
                                             entry("oscar", oscarId, {oscarId.key()})});
        // Frank's identity key needs no review and "short" is not a usable key, so just his phone
        // remains. The second group lists that phone again, which must not give a second entry.
        store().insert("requests", QJsonArray{entry("frank", frankId, {frankId.key(), frankPhone.key(), "short"})});
        store().insert("strangerInbox", QJsonArray{entry("eve", eveId, {evePhone.key()})});
        // Dave is listed by two groups; a member without a uid gives nothing.
        const QJsonArray firstMembers{entry("dave", daveId, {daveId.key(), davePhone.key()}),
                                      entry("eve", eveId, {evePhone.key()}), entry("", daveId, {davePhone.key()})};
        const QJsonArray secondMembers{entry("dave", daveId, {davePhone.key()}),
                                       entry("frank", frankId, {frankPhone.key()})};
        store().insert("groups", QJsonArray{QJsonObject{{"gid", "g1"}, {"members", firstMembers}},
                                            QJsonObject{{"gid", "g2"}, {"members", secondMembers}}});
        // Grace's two messages name the same device and give one entry. Heidi's message has
        // expired, Ivan's is recalled below and Eve is blocked, so none of these leads to a
        // question about a device.
        store().insert("deferred", QJsonArray{deferredFrom("grace", gracePhone, {{"key", graceId.key()}}),
                                              deferredFrom("heidi", heidiPhone, {{"disappears", now - 1}}),
                                              deferredFrom("ivan", ivanPhone, {}),
                                              deferredFrom("eve", evePhone, {}),
                                              deferredFrom("grace", gracePhone, {{"id", "grace2"}})});
        store().insert("withdrawn", QJsonObject{{recallKey("private", "ivan", "ivan1"), true}});
        // The failed check is what records Judy's roster for review, as she is in no contact list.
        // Her identity key passes because she has no pin that could contradict it.
        QVERIFY(!client->checkDeviceRoster(roster("judy", judyId.key(), {judyId.key(), judyPhone.key()})));

        // The order is part of the result: own devices, requests, group members, refused rosters,
        // deferred senders and finally friends. Friends are listed with all their devices and two
        // flags. "verified" is false for Bob's identity key, which is in no verified list, and
        // "changed" is true for both of Carol's devices because her identity key no longer equals
        // the pin.
        const QJsonArray expected{
            QJsonObject{{"uid", "me"}, {"key", ownThird.key()}},
            QJsonObject{{"uid", "frank"}, {"username", "frank name"}, {"key", frankPhone.key()}},
            QJsonObject{{"uid", "dave"}, {"username", "dave name"}, {"key", davePhone.key()}},
            QJsonObject{{"uid", "judy"}, {"key", judyPhone.key()}},
            QJsonObject{{"uid", "grace"}, {"key", gracePhone.key()}},
            QJsonObject{{"uid", "bob"}, {"username", "bob name"}, {"key", bobId.key()}, {"verified", false},
                        {"changed", false}},
            QJsonObject{{"uid", "carol"}, {"username", "carol name"}, {"key", carolNew.key()}, {"verified", false},
                        {"changed", true}},
            QJsonObject{{"uid", "carol"}, {"username", "carol name"}, {"key", carolPhone.key()}, {"verified", true},
                        {"changed", true}},
            // Not pinned: nothing to compare with.
            QJsonObject{{"uid", "oscar"}, {"username", "oscar name"}, {"key", oscarId.key()}, {"verified", false},
                        {"changed", false}},
        };
        QCOMPARE(compact(client->deviceReviewList()), compact(expected));
    }

    void verifyContactDevice_data()
    {
        // The typed key has to match a device on offer for that account character by character.
        // Case matters in Base64, and spaces around the key are not trimmed.
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("exact key") << "bob" << bobTablet.key() << true;
        QTest::newRow("other case") << "bob" << bobTablet.key().toLower() << false;
        QTest::newRow("surrounding spaces") << "bob" << " " + bobTablet.key() + " " << false;
        QTest::newRow("key of another account") << "carol" << bobTablet.key() << false;
        // The identity key of a friend is accepted although it already counts as verified, since
        // the friend's devices are all on offer. The own device in use is not, as the next row
        // shows.
        QTest::newRow("friend device already shown") << "bob" << bobId.key() << true;
        QTest::newRow("this device") << "me" << mine.key() << false;
    }

    void verifyContactDevice()
    {
        QFETCH(QString, uid);
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        ChatClientProbe::setContactsLoaded(*client, true);
        store().insert("friends", QJsonArray{QJsonObject{{"uid", "bob"},
                                                         {"key", bobId.key()},
                                                         {"devices", QJsonArray{bobId.key(), bobTablet.key()}}}});
        const QJsonObject before = store();
        QSignalSpy failed(client.get(), &ChatClient::failed);
        client->verifyContactDevice(uid, typed);
        // Looks for the mismatch text instead of expecting no failure at all: with no server
        // address set, accepting a device can still report the recall poll that follows.
        QCOMPARE(failures(failed).contains(typedKeyMismatchText), !accepted);
        if (!accepted) {
            QCOMPARE(store(), before);
            return;
        }
        QVERIFY(store().value("verifiedDevices").toObject().value(uid).toArray().contains(typed));
        // After acceptance the key must be gone from the list of contact keys still to be checked,
        // otherwise the user would be asked about the same device again.
        for (const QJsonValue& row : client->contactDeviceKeys())
            QVERIFY(row.toObject().value("key").toString() != typed);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The include below is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(DeviceEnvelopesTest)
#include "tst_deviceenvelopes.moc"
