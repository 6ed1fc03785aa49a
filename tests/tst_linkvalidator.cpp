/*
 * Checks which links the client lets in: friend, pairing, login-offer and verification links go to
 * validateLink, and its answer is compared with the one the row expects. Query items start as an
 * ordered list, helpers change or drop an item, and linkOf joins them to text, so a bad row stays
 * close to a good one. One slot runs real clients against a test server and passes the links they
 * write through the same function. The last slots tie verificationLink, safetyCode and
 * matchesVerification together: the code is a hash of the link text, and a match accepts code,
 * link or key.
 */
#include "core/chatclient.h"
#include "nearby/linkvalidator.h"
#include "nearby/verificationlink.h"
#include "support/clienttestbed.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Twelve digits, a dot and 32 lower-case hex digits; toUpper() in a row therefore changes the hex
// part alone.
const QString ticket = "123456789012." + QString(32, 'a');
const QString serverId = QString(32, 'b');
const QString nonce = QString(64, 'c');
const QString requestId = QString(64, 'd');
const QString offer = QString(64, 'e');
const QString uid = "123456789012";
const QString origin = "chat.example:8443";
// Standard Base64 of 32 bytes that holds "+", "/" and "=".
const QByteArray keyBytes(32, '\xfb');
// Bytes fb fb fb split into the six-bit values 62, 63, 47 and 59, so the text is "+/v7" ten times
// and then "+/s=" for the last two bytes, 44 characters in all.
const QString standardKey = QString::fromLatin1(keyBytes.toBase64());
// The same bytes become "-_v7" ten times and "-_s", 43 characters, because the padding is dropped.
// Verification links carry this form, pairing and offer links the standard one.
const QString urlKey =
    QString::fromLatin1(keyBytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

// An hour ahead, because rows are built before the test that uses them runs and must still be live
// by then. Two calls may differ by a second, but the number of digits stays the same.
QString later()
{
    return QString::number(QDateTime::currentSecsSinceEpoch() + 3600);
}

// Turns "+", "/" and "=" into %2B, %2F and %3D. The standard key has 23 such characters, so its 44
// characters take 90 in a link.
QString encoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

using Items = QList<QPair<QString, QString>>;

// Items written as given, so a row can break the query in any way.
QString linkOf(const QString& head, const Items& items)
{
    QStringList parts;
    // A null value gives the bare key and an empty one gives "key=", so QString() and "" produce
    // two different broken links. Items keep their order and may repeat.
    for (const auto& item : items)
        parts.append(item.second.isNull() ? item.first : item.first + "=" + item.second);
    return head + "?" + parts.join('&');
}

// Built anew at each call, so the expiry counts from that moment.
Items pairingItems()
{
    return {{"v", "1"},           {"serverId", serverId}, {"origin", origin}, {"uid", uid},
            {"key", encoded(standardKey)}, {"nonce", nonce},       {"expires", later()}};
}

// Differs from a pairing link by v=2 and by requestId and offer in place of nonce, which makes
// eight items against seven.
Items offerItems()
{
    return {{"v", "2"},           {"origin", origin},       {"uid", uid},     {"serverId", serverId},
            {"key", encoded(standardKey)}, {"requestId", requestId}, {"offer", offer}, {"expires", later()}};
}

// No expiry and no serverId here. The order is the one verificationLink writes, as
// verificationLinkText shows.
Items verifyItems()
{
    return {{"v", "1"}, {"origin", origin}, {"uid", uid}, {"key", urlKey}};
}

// The list comes by value, so the caller's items stay as they were. A key that is absent changes
// nothing and gives no error, so a misspelt key in a row would leave the link valid.
Items with(Items items, const QString& key, const QString& value)
{
    for (auto& item : items)
        if (item.first == key)
            item.second = value;
    return items;
}

Items without(Items items, const QString& key)
{
    items.removeIf([&key](const QPair<QString, QString>& item) { return item.first == key; });
    return items;
}

// A default argument is evaluated at each call, so pairing() carries a fresh expiry.
QString pairing(const Items& items = pairingItems())
{
    return linkOf("velmor://device-pair", items);
}

QString loginOffer(const Items& items = offerItems())
{
    return linkOf("velmor://device-pair/offer", items);
}

QString verify(const Items& items = verifyItems())
{
    return linkOf("velmor://verify", items);
}

// A pairing link whose Chinese origin and zero-padded expiry make it exactly `bytes` UTF-8 bytes long.
QString pairingOfLength(int bytes)
{
    // The five Chinese characters take three bytes each in UTF-8 but one QChar each, so the byte
    // count of the link is ten above its character count.
    const QString chineseOrigin = QString::fromUtf8("聊天服务器.example:8443");
    const QString shortLink = pairing(with(with(pairingItems(), "origin", chineseOrigin), "expires", later()));
    // With a ten-digit expiry the short link has 304 bytes, so 2048 bytes need 1744 zeros. Leading
    // zeros leave the value of the expiry unchanged, so the link stays live. `bytes` must not be
    // below the short length.
    const int padding = bytes - static_cast<int>(shortLink.toUtf8().size());
    return pairing(with(with(pairingItems(), "origin", chineseOrigin), "expires", QString(padding, '0') + later()));
}

// Padded Base64 has 44 characters for 31, 32 and 33 bytes alike, ending in "==", "=" and no
// padding, so the text length cannot tell them apart. Without padding the lengths are 42, 43 and
// 44. The byte 0x11 gives neither "+" nor "/", so the size is the one thing wrong with such a key.
QString keyOfSize(int size, QByteArray::Base64Options options)
{
    return QString::fromLatin1(QByteArray(size, '\x11').toBase64(options));
}

// A host name of five labels (none above 63 characters) `length` characters long.
QString hostOfLength(int length)
{
    QStringList labels(5, QString(49, 'h'));
    // Four labels of 49 and four dots take 200 characters, so the first label gets the rest: 50
    // for 250 and 51 for 251.
    labels[0] = QString(length - 4 - 4 * 49, 'h');
    return labels.join('.');
}

const QByteArray::Base64Options urlSafe = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name for each row.
// Some slots share their name with the function under test, which is why that function is called
// with "::"; without it the slot itself would be found.
class LinkValidatorTest : public QObject {
    Q_OBJECT

private slots:
    // The first use of the patterns may come from several threads at once.
    void firstUseFromManyThreads()
    {
        // Slots run in the order of their declaration, so this one has to stay first, before
        // another slot has used the patterns. The last text is refused for its one-digit uid.
        const QStringList texts{pairing(), loginOffer(), verify(), "velmor://chat.example:8443/add/" + ticket,
                                pairing(with(pairingItems(), "uid", "1"))};
        const QList<bool> expected{true, true, true, true, false};
        std::atomic<int> wrong = 0;
        std::vector<std::thread> threads;
        // Eight threads, 50 rounds and five texts make 2000 calls. The threads read the lists
        // through at(), which does not detach, and write to the atomic counter alone.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int round = 0; round < 50; ++round)
                    for (qsizetype i = 0; i < texts.size(); ++i)
                        if (::validateLink(texts.at(i)) != expected.at(i))
                            ++wrong;
            });
        // The lambdas hold references to locals of this slot, so the threads must end before it
        // does. The comparison then runs on the test's own thread.
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
    }

    void validateLink_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");

        // A friend link needs a host, a port other than 0 and a ticket, with nothing after it; the
        // host may be a foreign one, as the second row shows.
        QTest::newRow("friend link") << "velmor://chat.example:8443/add/" + ticket << true;
        QTest::newRow("friend link of any host") << "velmor://elsewhere.example:1/add/" + ticket << true;
        QTest::newRow("friend link without port") << "velmor://chat.example/add/" + ticket << false;
        QTest::newRow("friend link with port 0") << "velmor://chat.example:0/add/" + ticket << false;
        // An empty query is not taken for no query: the "?" by itself is enough to refuse the
        // link.
        QTest::newRow("friend link with bare ?") << "velmor://chat.example:8443/add/" + ticket + "?" << false;
        QTest::newRow("friend link with query") << "velmor://chat.example:8443/add/" + ticket + "?a=b" << false;
        QTest::newRow("friend link upper-case hex") << "velmor://chat.example:8443/add/" + ticket.toUpper() << false;
        // Decoded, this ticket ends in a line feed, a place where a pattern closed with "$" still
        // matches.
        QTest::newRow("friend ticket with encoded line feed") << "velmor://chat.example:8443/add/" + ticket + "%0A"
                                                              << false;
        QTest::newRow("friend link with user") << "velmor://me@chat.example:8443/add/" + ticket << false;
        QTest::newRow("friend link with fragment") << "velmor://chat.example:8443/add/" + ticket + "#x" << false;
        QTest::newRow("group link") << "velmor://chat.example:8443/group/g" + QString(32, 'a') + "/"
                + QString(32, 'b') << false;
        QTest::newRow("other scheme") << "https://chat.example:8443/add/" + ticket << false;

        QTest::newRow("empty") << QString() << false;
        // The limit counts UTF-8 bytes. The link of 2049 bytes has 2039 characters, so a limit on
        // QString::size() would let it through.
        QTest::newRow("2048 bytes with Chinese") << pairingOfLength(2048) << true;
        QTest::newRow("2049 bytes with Chinese") << pairingOfLength(2049) << false;
        // Blanks and line ends around a link are refused here, while matchesVerification trims its
        // input.
        QTest::newRow("blank before") << " " + pairing() << false;
        QTest::newRow("line feed after") << pairing() + "\n" << false;
        QTest::newRow("empty fragment") << pairing() + "#" << false;

        QTest::newRow("pairing link") << pairing() << true;
        QTest::newRow("pairing link with port") << linkOf("velmor://device-pair:8443", pairingItems()) << false;
        QTest::newRow("pairing link with path") << linkOf("velmor://device-pair/other", pairingItems()) << false;
        QTest::newRow("pairing link with slash") << linkOf("velmor://device-pair/", pairingItems()) << false;
        QTest::newRow("pairing link without query") << "velmor://device-pair" << false;
        QTest::newRow("pairing link v=2") << pairing(with(pairingItems(), "v", "2")) << false;
        // The repeated item has the same value as the first and is refused all the same.
        QTest::newRow("duplicate v") << pairing(pairingItems() << qMakePair(QString("v"), QString("1"))) << false;
        QTest::newRow("unknown key") << pairing(pairingItems() << qMakePair(QString("extra"), QString("1"))) << false;
        // Three ways to lack a nonce: the item is gone, it reads "nonce=", or it is the bare word
        // "nonce".
        QTest::newRow("missing nonce") << pairing(without(pairingItems(), "nonce")) << false;
        QTest::newRow("empty nonce") << pairing(with(pairingItems(), "nonce", "")) << false;
        QTest::newRow("nonce without =") << pairing(with(pairingItems(), "nonce", QString())) << false;
        // The clock has reached or passed this value when the row runs, so an expiry equal to the
        // current second already counts as expired.
        QTest::newRow("expires now") << pairing(with(pairingItems(), "expires",
                                                     QString::number(QDateTime::currentSecsSinceEpoch())))
                                     << false;
        QTest::newRow("expires not numeric") << pairing(with(pairingItems(), "expires", "soon")) << false;
        QTest::newRow("upper-case serverId") << pairing(with(pairingItems(), "serverId", serverId.toUpper())) << false;
        QTest::newRow("upper-case nonce") << pairing(with(pairingItems(), "nonce", nonce.toUpper())) << false;
        QTest::newRow("short uid") << pairing(with(pairingItems(), "uid", "12345678901")) << false;
        // The raw key passes, so its value has to be read on past its own closing "=" and "+" must
        // not turn into a blank.
        QTest::newRow("key with raw +") << pairing(with(pairingItems(), "key", standardKey)) << true;
        QTest::newRow("device-pair key URL-safe") << pairing(with(pairingItems(), "key", urlKey)) << false;
        QTest::newRow("device-pair key 31 bytes")
            << pairing(with(pairingItems(), "key", encoded(keyOfSize(31, QByteArray::Base64Encoding)))) << false;
        QTest::newRow("device-pair key 33 bytes")
            << pairing(with(pairingItems(), "key", encoded(keyOfSize(33, QByteArray::Base64Encoding)))) << false;
        // The 43 characters left still stand for 32 bytes, but a pairing link has to carry the
        // padding.
        QTest::newRow("device-pair key without padding")
            << pairing(with(pairingItems(), "key", encoded(standardKey.chopped(1)))) << false;

        QTest::newRow("origin IPv6") << pairing(with(pairingItems(), "origin", "[::1]:8443")) << true;
        // 250 characters of host and five of ":8443" reach the limit of 255; the next origin is
        // one over it.
        QTest::newRow("origin 255 characters")
            << pairing(with(pairingItems(), "origin", hostOfLength(250) + ":8443")) << true;
        QTest::newRow("origin 256 characters")
            << pairing(with(pairingItems(), "origin", hostOfLength(251) + ":8443")) << false;
        QTest::newRow("origin with trailing /") << pairing(with(pairingItems(), "origin", origin + "/")) << false;
        QTest::newRow("origin without port") << pairing(with(pairingItems(), "origin", "chat.example")) << false;
        QTest::newRow("origin with port 0") << pairing(with(pairingItems(), "origin", "chat.example:0")) << false;
        // The "@" travels as %40, so encoding does not carry a user name through.
        QTest::newRow("origin with user") << pairing(with(pairingItems(), "origin", encoded("me@" + origin)))
                                          << false;

        QTest::newRow("login offer link") << loginOffer() << true;
        QTest::newRow("login offer v=1") << loginOffer(with(offerItems(), "v", "1")) << false;
        // Swapping offer for nonce keeps the number of items at eight, so counting them would not
        // reveal it.
        QTest::newRow("login offer with nonce")
            << loginOffer(without(offerItems(), "offer") << qMakePair(QString("nonce"), nonce)) << false;
        QTest::newRow("upper-case requestId") << loginOffer(with(offerItems(), "requestId", requestId.toUpper()))
                                              << false;
        QTest::newRow("upper-case offer") << loginOffer(with(offerItems(), "offer", offer.toUpper())) << false;
        QTest::newRow("expired login offer") << loginOffer(with(offerItems(), "expires", "1")) << false;

        QTest::newRow("verification link") << verify() << true;
        QTest::newRow("verification link with serverId")
            << verify(verifyItems() << qMakePair(QString("serverId"), serverId)) << false;
        QTest::newRow("verification link with /offer") << linkOf("velmor://verify/offer", verifyItems()) << false;
        QTest::newRow("verification link v=2") << verify(with(verifyItems(), "v", "2")) << false;
        // Alphabet and bytes are right, but the padding is kept and travels as %3D.
        QTest::newRow("verify key ending =")
            << verify(with(verifyItems(), "key", encoded(QString::fromLatin1(keyBytes.toBase64(
                                                      QByteArray::Base64UrlEncoding)))))
            << false;
        // Without its "=" the key has the right 43 characters, but "+" and "/" belong to the other
        // alphabet.
        QTest::newRow("verify key with +") << verify(with(verifyItems(), "key", encoded(standardKey.chopped(1))))
                                           << false;
        QTest::newRow("verify key with /") << verify(with(verifyItems(), "key", urlKey.chopped(1) + "%2F")) << false;
        QTest::newRow("verify key 31 bytes") << verify(with(verifyItems(), "key", keyOfSize(31, urlSafe))) << false;
        QTest::newRow("verify key 33 bytes") << verify(with(verifyItems(), "key", keyOfSize(33, urlSafe))) << false;
        QTest::newRow("verification link with port") << linkOf("velmor://verify:1", verifyItems()) << false;
        QTest::newRow("other host") << linkOf("velmor://elsewhere", verifyItems()) << false;
    }

    void validateLink()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(::validateLink(text), valid);
    }

    // Guards the helpers: if they missed the exact lengths, the rows on either side of a limit
    // could still pass without testing the limit.
    void edgesOfTheTable()
    {
        QCOMPARE(pairingOfLength(2048).toUtf8().size(), 2048);
        QCOMPARE(pairingOfLength(2049).toUtf8().size(), 2049);
        QVERIFY(pairingOfLength(2048).size() < 2048);
        QCOMPARE(hostOfLength(250).size() + QString(":8443").size(), 255);
    }

    // An offer past its expiry counts as no offer, so the answer depends on the clock as well as
    // on the form.
    void isLoginOfferLink_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("offer");
        QTest::newRow("live offer") << loginOffer() << true;
        QTest::newRow("expired offer") << loginOffer(with(offerItems(), "expires", "1")) << false;
        QTest::newRow("pairing link") << pairing() << false;
        QTest::newRow("verification link") << verify() << false;
        QTest::newRow("friend link") << "velmor://chat.example:8443/add/" + ticket << false;
    }

    void isLoginOfferLink()
    {
        QFETCH(QString, text);
        QFETCH(bool, offer);
        QCOMPARE(::isLoginOfferLink(text), offer);
    }

    // The links the client writes must pass the gate they travel through.
    void clientLinksPass()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto alice = bed.registeredClient("alice");
        QVERIFY(alice);
        QCOMPARE(alice->userId().size(), 12);

        // Set before the client asks: with 1 this part waits for a pairing link, with 2 the later
        // part waits for a login request.
        bed.server().setPairingVersion(1);
        auto phone = bed.newClient();
        // The spy exists before the request, so a signal sent early is still counted.
        QSignalSpy ready(phone.get(), &ChatClient::pairingReady);
        phone->requestDeviceApproval("alice", ClientTestbed::password, "phone");
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 15000);
        const QString pairingLink = ready.first().first().toString();
        QVERIFY2(::validateLink(pairingLink), qPrintable(pairingLink));
        QVERIFY2(::validateLink(phone->pairingLink()), qPrintable(phone->pairingLink()));
        QVERIFY(!::isLoginOfferLink(pairingLink));

        bed.server().setPairingVersion(2);
        auto laptop = bed.newClient();
        QSignalSpy requested(laptop.get(), &ChatClient::deviceRequested);
        laptop->login("alice", ClientTestbed::password);
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, 15000);
        // Hides the requestId at the top of the file; from here on the name means the laptop's own
        // request.
        const QString requestId = laptop->pendingLogin().value("requestId").toString();
        QVERIFY(!requestId.isEmpty());
        // The macro evaluates its expression again at each poll, so the device list is refreshed
        // until the request shows up or 15 seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                alice->refreshDevices();
                return !alice->pendingLoginRequests().isEmpty();
            }(),
            15000);
        QSignalSpy transfer(alice.get(), &ChatClient::pairingTransferReady);
        alice->prepareLoginOffer(requestId);
        QTRY_COMPARE_WITH_TIMEOUT(transfer.size(), 1, 15000);
        const QString offerLink = transfer.first().at(1).toString();
        QVERIFY2(::validateLink(offerLink), qPrintable(offerLink));
        QVERIFY(::isLoginOfferLink(offerLink));

        const QString ownLink = verificationLink(alice->endpoint(), alice->userId(), alice->devicePublicKey());
        QVERIFY2(::validateLink(ownLink), qPrintable(ownLink));
    }

    void verificationLinksPass_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("host name") << origin << keyBytes;
        QTest::newRow("IPv4") << "127.0.0.1:9443" << QByteArray(32, '\0');
        // Bytes of 0xff give Base64 made almost wholly of "/", which has to become "_" in the
        // link.
        QTest::newRow("IPv6") << "[::1]:8443" << QByteArray(32, '\xff');
        QTest::newRow("Chinese host") << QString::fromUtf8("聊天.example:443") << QByteArray("0123456789abcdef0123456789abcdef");
    }

    void verificationLinksPass()
    {
        QFETCH(QString, origin);
        QFETCH(QByteArray, key);
        // verificationLink takes the key in standard Base64 and writes the URL form itself. An
        // empty result is how it refuses.
        const QString link = verificationLink(origin, uid, QString::fromLatin1(key.toBase64()));
        QVERIFY(!link.isEmpty());
        QVERIFY2(::validateLink(link), qPrintable(link));
    }

    void verificationLinkText()
    {
        // Fixes the order of the items and the unencoded ":". The safety code is a hash of this
        // text, so a change here changes the code of an unchanged key.
        QCOMPARE(verificationLink(origin, uid, standardKey),
                 "velmor://verify?v=1&origin=chat.example:8443&uid=123456789012&key=" + urlKey);
        // 32 bytes are 256 bits, and 256 / 6 rounded up gives 43 characters.
        QVERIFY(!urlKey.contains('=') && urlKey.size() == 43);
    }

    void verificationLinkRefuses_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("key");
        QTest::newRow("31 bytes") << origin << uid << QString::fromLatin1(QByteArray(31, 'k').toBase64());
        QTest::newRow("33 bytes") << origin << uid << QString::fromLatin1(QByteArray(33, 'k').toBase64());
        QTest::newRow("URL-safe key") << origin << uid << urlKey;
        // The "*" replaces the first character, so length and padding stay right and the alphabet
        // alone is broken.
        QTest::newRow("character outside the alphabet") << origin << uid << "*" + standardKey.mid(1);
        QTest::newRow("empty origin") << QString() << uid << standardKey;
        QTest::newRow("empty uid") << origin << QString() << standardKey;
    }

    void verificationLinkRefuses()
    {
        QFETCH(QString, origin);
        QFETCH(QString, uid);
        QFETCH(QString, key);
        QVERIFY(verificationLink(origin, uid, key).isEmpty());
        QVERIFY(safetyCode(origin, uid, key).isEmpty());
        // Link and code are both empty for refused data, so a plain comparison would find an empty
        // input equal to them. The next line does the same for the key, which would match itself
        // if it were valid.
        QVERIFY(!::matchesVerification(QString(), origin, uid, key));
        QVERIFY(!::matchesVerification(key, origin, uid, key));
    }

    void safetyCodeOfTheLiteralLink()
    {
        // Spelled out instead of taken from verificationLink, so a mistake there cannot sit on
        // both sides of the comparison.
        const QByteArray literal = "velmor://verify?v=1&origin=chat.example:8443&uid=123456789012&key=" + urlKey.toLatin1();
        const QByteArray digest = QCryptographicHash::hash(literal, QCryptographicHash::Sha256).toHex().toUpper();
        QStringList groups;
        // SHA-256 gives 64 hex digits, so there are 16 groups of four and 15 blanks between them,
        // 79 characters.
        for (int at = 0; at < 64; at += 4)
            groups << QString::fromLatin1(digest.mid(at, 4));
        const QString code = safetyCode(origin, uid, standardKey);
        QCOMPARE(code, groups.join(' '));
        QCOMPARE(code.size(), 79);
        QCOMPARE(safetyCode(origin, uid, standardKey), code);
        QVERIFY(safetyCode("chat.example:8444", uid, standardKey) != code);
    }

    void matchesVerification_data()
    {
        const QString link = verificationLink(origin, uid, standardKey);
        const QString code = safetyCode(origin, uid, standardKey);
        QString changed = code;
        // "0" becomes "1" and any other digit becomes "0", so the first digit is sure to differ.
        changed[0] = changed[0] == QChar('0') ? QChar('1') : QChar('0');
        QString reordered = link;
        // If the link no longer held this text, nothing would be replaced and the row would fail,
        // because the plain link matches.
        reordered.replace("v=1&origin=" + origin, "origin=" + origin + "&v=1");

        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("matches");
        // Case, blanks and hyphens do not count when a safety code is compared.
        QTest::newRow("safety code") << code << true;
        QTest::newRow("lower case") << code.toLower() << true;
        QTest::newRow("no blanks") << QString(code).remove(' ') << true;
        QTest::newRow("hyphens") << QString(code).replace(' ', '-') << true;
        QTest::newRow("surrounding blanks") << "  " + code + "\t" << true;
        QTest::newRow("one digit changed") << changed << false;
        // A link is compared as text once the line feed is off, so another order or case of the
        // same items is no match.
        QTest::newRow("link") << link << true;
        QTest::newRow("link and line feed") << link + "\n" << true;
        QTest::newRow("reordered items") << reordered << false;
        QTest::newRow("link in upper case") << link.toUpper() << false;
        QTest::newRow("key") << standardKey << true;
        QTest::newRow("key URL-safe") << urlKey << false;
        QTest::newRow("empty") << QString() << false;
    }

    void matchesVerification()
    {
        QFETCH(QString, input);
        QFETCH(bool, matches);
        QCOMPARE(::matchesVerification(input, origin, uid, standardKey), matches);
    }
};

// Makes a QCoreApplication: no display is needed, and the signal waits in clientLinksPass still
// have an event loop.
QTEST_GUILESS_MAIN(LinkValidatorTest)
#include "tst_linkvalidator.moc"
