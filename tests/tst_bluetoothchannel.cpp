/*
 * Runs two Bluetooth channels against each other in memory, without a radio: one is built from a
 * link and shares it, the other is built empty and receives it. Each queues a hello with its
 * public key on construction, and once the hellos have crossed both show the same code. A local
 * confirmation sends a sealed C; after both, the sharer sends the link in a sealed U and the
 * receiver answers with a sealed A. Link and Pair move the frames, while the tests also set the
 * channels' open fields to build input that must be refused.
 */
#include "nearby/bluetoothchannel.h"
#include "nearby/linkvalidator.h"

#include <QDateTime>
#include <QTest>

#include <sodium.h>

#include <functional>
#include <memory>

using Bluetooth::Channel;

namespace {

const QString friendLink = "velmor://chat.example:8443/add/123456789012." + QString(32, 'a');

// A pairing link of exactly 2048 UTF-8 bytes (Chinese origin, zero-padded expiry).
QString longLink()
{
    // The key is built from bytes whose Base64 form contains "+", "/" and "=", so it must be
    // percent-encoded to survive in a query.
    const QString head = QString::fromUtf8("velmor://device-pair?v=1&serverId=") + QString(32, 'b')
        + QString::fromUtf8("&origin=聊天服务器.example:8443&uid=123456789012&key=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(QByteArray(32, '\xfb').toBase64())))
        + "&nonce=" + QString(64, 'c') + "&expires=";
    const QString expires = QString::number(QDateTime::currentSecsSinceEpoch() + 3600);
    // The padding is computed from the UTF-8 size, because the Chinese characters of the origin
    // take three bytes each but count as one in a QString. Leading zeros leave the value of the
    // expiry unchanged.
    return head + QString(2048 - head.toUtf8().size() - expires.size(), '0') + expires;
}

// A data frame made by hand.
QByteArray frame(int counter, int index, int count, const QByteArray& payload = "x")
{
    // The header has four bytes: the letter D, the message counter, the fragment index and the
    // fragment count. The casts keep the low eight bits, so a counter of 256 becomes 0, as it does
    // in the channel.
    QByteArray bytes("D");
    bytes.append(static_cast<char>(counter)).append(static_cast<char>(index)).append(static_cast<char>(count));
    return bytes + payload;
}

// The transport: one frame in flight each way, which leaves its queue only when acknowledged.
// Acknowledgements alternate between the whole frame and its first three bytes.
struct Link {
    // References only: both channels must outlive the Link, and their queues are changed in place.
    Channel& first;
    Channel& second;
    int largestFrame = 0;
    bool shortAck = false;

    // Moves one frame from `from` to `to`; false when `to` refuses it.
    bool step(Channel& from, Channel& to)
    {
        // A copy, because the acknowledgement below removes the frame from the queue while its
        // bytes are still needed.
        const QByteArray head = from.outgoing.first();
        largestFrame = std::max(largestFrame, static_cast<int>(head.size()));
        // A refused frame stays at the head of the queue, and nothing is acknowledged.
        if (!to.receive(head))
            return false;
        shortAck = !shortAck;
        from.dropAcknowledged(shortAck ? head.left(3) : head);
        return true;
    }

    // Runs until both queues are empty; false at the first refusal.
    bool run()
    {
        // Receiving may queue an answer on the other side, so the loop goes on until both queues
        // are empty at once. The first channel writes first, which lets carriesALink() choose who
        // starts by swapping the two.
        while (!first.outgoing.isEmpty() || !second.outgoing.isEmpty()) {
            if (!first.outgoing.isEmpty() && !step(first, second))
                return false;
            if (!second.outgoing.isEmpty() && !step(second, first))
                return false;
        }
        return true;
    }

    // Carries every queued frame of one side only.
    bool carry(Channel& from, Channel& to)
    {
        // Answers that the receiving side queues meanwhile stay there undelivered, so a scenario
        // can look at one direction alone.
        while (!from.outgoing.isEmpty())
            if (!step(from, to))
                return false;
        return true;
    }
};

// A sharing and a receiving channel with their hellos exchanged.
struct Pair {
    Channel sharer{friendLink};
    Channel receiver;
    // Declared after the two channels it refers to. A copied Pair would still be wired to the
    // channels of the original.
    Link wire{sharer, receiver};
    Pair() { wire.run(); }

    // Both users confirm; the link crosses and is acknowledged.
    bool transfer()
    {
        // Both confirm before any frame moves. A single run() then carries the two C messages, the
        // link and its acknowledgement.
        sharer.confirmLocally();
        receiver.confirmLocally();
        return wire.run();
    }
};

using Scenario = std::function<bool(Pair&)>;

} // namespace

Q_DECLARE_METATYPE(Scenario)

class BluetoothChannelTest : public QObject {
    Q_OBJECT

private slots:
    // sodium_init() returns 0 the first time, 1 when it was already done and a negative value on
    // failure. It has to come before the first channel, which needs a key pair.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void carriesALink_data()
    {
        QTest::addColumn<bool>("sharerConfirmsFirst");
        QTest::addColumn<bool>("sharerSendsFirst");
        QTest::newRow("sharer confirms first, sharer writes first") << true << true;
        QTest::newRow("sharer confirms first, receiver writes first") << true << false;
        QTest::newRow("receiver confirms first, sharer writes first") << false << true;
        QTest::newRow("receiver confirms first, receiver writes first") << false << false;
    }

    void carriesALink()
    {
        QFETCH(bool, sharerConfirmsFirst);
        QFETCH(bool, sharerSendsFirst);
        const QString link = longLink();
        // With its leading U the link makes 2049 bytes, and sealing adds 41 more. The resulting
        // 2090 bytes need 131 fragments, which is below the limit of 144.
        QCOMPARE(link.toUtf8().size(), 2048);
        QVERIFY(validateLink(link));

        Channel sharer(link);
        Channel receiver;
        Link wire = sharerSendsFirst ? Link{sharer, receiver} : Link{receiver, sharer};
        QVERIFY(sharer.confirmCode().isEmpty());
        QVERIFY(wire.run());
        const QString code = sharer.confirmCode();
        // Four groups of four hex digits and three blanks make 19 characters.
        QCOMPARE(code.size(), 19);
        QVERIFY(QRegularExpression("^[0-9A-F]{4}( [0-9A-F]{4}){3}$").match(code).hasMatch());
        QCOMPARE(receiver.confirmCode(), code);

        Channel& first = sharerConfirmsFirst ? sharer : receiver;
        Channel& second = sharerConfirmsFirst ? receiver : sharer;
        first.confirmLocally();
        QVERIFY(wire.run());
        // One confirmation alone must release nothing, whichever side gives it: the sharer has not
        // sent the link and the receiver has none.
        QVERIFY(receiver.receivedLink.isEmpty());
        QVERIFY(!sharer.linkSent);
        second.confirmLocally();
        QVERIFY(wire.run());

        QCOMPARE(receiver.receivedLink, link);
        QVERIFY(receiver.outgoing.isEmpty());
        QVERIFY(sharer.peerAcknowledged);
        QVERIFY(sharer.receivedLink.isEmpty());
        // Four bytes of header and at most 16 of payload; a long link fills its fragments, so the
        // maximum is really reached.
        QCOMPARE(wire.largestFrame, 20);
    }

    void codeUsesTheSharedLabel()
    {
        Pair pair;
        const QByteArray& a = pair.sharer.publicKey;
        const QByteArray& b = pair.receiver.publicKey;
        QByteArray input = "Velmor-BLE-v1";
        // The smaller key comes first, so both devices hash the same bytes although each of them
        // sees the other key as the peer's.
        input += (memcmp(a.constData(), b.constData(), 32) < 0) ? a + b : b + a;
        QByteArray digest(16, '\0');
        // The hash is made 16 bytes long although only the first eight are shown. The output
        // length enters this hash function, so asking for eight bytes would give a different code.
        crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), 16,
                           reinterpret_cast<const unsigned char*>(input.constData()), input.size(), nullptr, 0);
        const QString hex = QString::fromLatin1(digest.left(8).toHex()).toUpper();
        QCOMPARE(pair.sharer.confirmCode(), hex.mid(0, 4) + " " + hex.mid(4, 4) + " " + hex.mid(8, 4) + " " + hex.mid(12, 4));
        QCOMPARE(Bluetooth::confirmationLabelSize, 13);

        Pair other;
        // Each channel makes its own keys, so another pair must arrive at another code.
        QVERIFY(other.sharer.confirmCode() != pair.sharer.confirmCode());
    }

    void helloAndFrames()
    {
        Channel sharer(friendLink);
        // The hello is two letters and a 32-byte key. Its 34 bytes split into fragments of 16, 16
        // and 2.
        QCOMPARE(sharer.outgoing.size(), 3);
        const QList<int> payloads{16, 16, 2};
        for (int i = 0; i < 3; ++i) {
            const QByteArray& f = sharer.outgoing.at(i);
            QCOMPARE(f.size(), 4 + payloads.at(i));
            QCOMPARE(f.left(4), frame(1, i, 3, QByteArray()));
        }
        const QByteArray hello = sharer.outgoing.at(0).mid(4) + sharer.outgoing.at(1).mid(4) + sharer.outgoing.at(2).mid(4);
        QCOMPARE(hello, "HS" + sharer.publicKey);
        QCOMPARE(Channel().outgoing.first().mid(4, 2), QByteArray("HR"));

        Channel splitter;
        // Clearing the queue leaves the counter at 1, the number the hello used, so the next
        // message gets 2. An empty message in between produces no frame and uses up no number.
        splitter.outgoing.clear();
        QCOMPARE(splitter.queue(QByteArray()), 0);
        QCOMPARE(splitter.messageCounter, std::uint8_t(1));
        QCOMPARE(splitter.queue(QByteArray(16, 'a')), 1);
        QCOMPARE(splitter.outgoing.last(), frame(2, 0, 1, QByteArray(16, 'a')));
        QCOMPARE(splitter.queue(QByteArray(16, 'b') + "c"), 2);
        QCOMPARE(splitter.outgoing.at(1), frame(3, 0, 2, QByteArray(16, 'b')));
        QCOMPARE(splitter.outgoing.at(2), frame(3, 1, 2, "c"));

        // The counter is a single byte: the message after 255 gets 0.
        splitter.messageCounter = 255;
        splitter.queue("z");
        QCOMPARE(splitter.outgoing.last(), frame(0, 0, 1, "z"));
    }

    void longMessages_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("frames");
        // The limit is 144 fragments of 16 bytes, 2304 bytes in all; a single byte more needs a
        // 145th and the message is refused.
        QTest::newRow("144 fragments") << 144 * 16 << 144;
        QTest::newRow("145 fragments") << 144 * 16 + 1 << 0;
        // The one-byte count field could still express 255 fragments but not 256, where it would
        // wrap to 0. Both lie above the limit and must be refused alike.
        QTest::newRow("255 frames") << 255 * 16 << 0;
        QTest::newRow("256 frames") << 255 * 16 + 1 << 0;
        QTest::newRow("far too long") << 65536 << 0;
    }

    // A message is queued whole or not at all, and a refused one leaves the counter alone.
    void longMessages()
    {
        QFETCH(int, size);
        QFETCH(int, frames);
        Pair pair;
        QVERIFY(pair.sharer.outgoing.isEmpty());
        const std::uint8_t counter = pair.sharer.messageCounter;
        const QByteArray message(size, 'm');
        QCOMPARE(pair.sharer.queue(message), frames);
        QCOMPARE(pair.sharer.outgoing.size(), frames);
        // After the hello the counter stands at 1: a queued message raises it to 2, a refused one
        // leaves it at 1.
        QCOMPARE(pair.sharer.messageCounter, std::uint8_t(frames ? counter + 1 : counter));
        for (int i = 0; i < frames; ++i)
            QCOMPARE(pair.sharer.outgoing.at(i).left(4), frame(counter + 1, i, frames, QByteArray()));

        if (frames)
            return;
        // After a refusal the next message still follows in order.
        pair.sharer.queue(pair.sharer.seal("C"));
        // Had the refused message used up a number, the receiver would see a gap in the counters
        // and turn this one down.
        QVERIFY(pair.wire.run());
        QVERIFY(pair.receiver.peerConfirmed);
    }

    void acknowledgements()
    {
        Channel channel;
        const QByteArray head = channel.outgoing.first();
        // None of these three matches the head of the queue: the first names the second frame, the
        // next is one byte short and the last begins with the wrong letter. All three frames must
        // stay.
        channel.dropAcknowledged(channel.outgoing.at(1));
        channel.dropAcknowledged(frame(1, 0, 3).left(2));
        channel.dropAcknowledged("A" + head.mid(1, 2));
        QCOMPARE(channel.outgoing.size(), 3);
        channel.dropAcknowledged(head.left(3));
        QCOMPARE(channel.outgoing.size(), 2);
        channel.dropAcknowledged(channel.outgoing.first());
        QCOMPARE(channel.outgoing.size(), 1);
        channel.outgoing.clear();
        // A late acknowledgement may meet an empty queue and must change nothing.
        channel.dropAcknowledged(head);
        QVERIFY(channel.outgoing.isEmpty());
    }

    void repeatedFrames()
    {
        Channel sharer(friendLink);
        Channel receiver;
        QVERIFY(receiver.receive(sharer.outgoing.at(0)));
        QVERIFY(receiver.receive(sharer.outgoing.at(0)));
        // The transport may deliver a frame twice when an acknowledgement is lost. The repeat is
        // accepted, but its 16 bytes are not added again.
        QCOMPARE(receiver.fragmentsReceived, 1);
        QCOMPARE(receiver.reassembly.size(), 16);
        QVERIFY(receiver.receive(sharer.outgoing.at(1)));
        QVERIFY(receiver.receive(sharer.outgoing.at(2)));
        QCOMPARE(receiver.peerKey, sharer.publicKey);

        // Once its message is complete, the last frame may come again and changes nothing.
        QVERIFY(receiver.receive(sharer.outgoing.at(2)));
        QCOMPARE(receiver.peerKey, sharer.publicKey);
        QVERIFY(receiver.reassembly.isEmpty());
        QCOMPARE(receiver.lastCounter, std::uint8_t(1));
        QCOMPARE(receiver.lastIndex, std::uint8_t(2));
        QCOMPARE(receiver.fragmentsReceived, 3);
        // An earlier frame of that message is no repeat.
        QVERIFY(!receiver.receive(sharer.outgoing.at(1)));
    }

    void counterWraps()
    {
        Pair pair;
        QVERIFY(pair.transfer());
        int wrapped = 0;
        // The receiver has already used 1 for its hello, 2 for C and 3 for A. These messages run
        // from 4 to 255, then take 0 once and end at 47, so exactly one of them carries a zero.
        for (int i = 0; i < 300; ++i) {
            QVERIFY(pair.receiver.queue(pair.receiver.seal("A")) == 3);
            if (pair.receiver.outgoing.first().at(1) == '\0')
                ++wrapped;
            QVERIFY2(pair.wire.carry(pair.receiver, pair.sharer), qPrintable(QString::number(i)));
        }
        QCOMPARE(wrapped, 1);
        QVERIFY(pair.sharer.peerAcknowledged);
    }

    void refusals_data()
    {
        QTest::addColumn<Scenario>("scenario");
        // The number the receiver expects next, wrapped to one byte like the channel's own
        // counter.
        const auto next = [](const Channel& c) { return (c.lastCounter + 1) % 256; };

        QTest::newRow("frame of 4 bytes") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver), 0, 1, QByteArray())); });
        QTest::newRow("frame of 21 bytes") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver), 0, 1, QByteArray(17, 'x'))); });
        // Cut to 20 bytes in total, so the length is acceptable and the wrong first letter is what
        // remains to refuse.
        QTest::newRow("not a data frame") << Scenario([](Pair& p) { return p.receiver.receive("A" + p.sharer.seal("C").left(19)); });
        QTest::newRow("count 0") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver), 0, 0)); });
        QTest::newRow("count 145") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver), 0, 145)); });
        QTest::newRow("index not below count") << Scenario([next](Pair& p) {
            const int c = next(p.receiver);
            return p.receiver.receive(frame(c, 0, 2)) && p.receiver.receive(frame(c, 2, 2));
        });
        QTest::newRow("first fragment with index 1") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver), 1, 3)); });
        QTest::newRow("counter that does not follow") << Scenario([next](Pair& p) { return p.receiver.receive(frame(next(p.receiver) + 1, 0, 3)); });
        QTest::newRow("new message while one is incomplete") << Scenario([next](Pair& p) {
            const int c = next(p.receiver);
            return p.receiver.receive(frame(c, 0, 2)) && p.receiver.receive(frame(c + 1, 0, 2));
        });
        // Index 0 is no repeat of the last frame here, because index 1 came in between. Only the
        // frame received last may come again.
        QTest::newRow("later fragment with index 0") << Scenario([next](Pair& p) {
            const int c = next(p.receiver);
            return p.receiver.receive(frame(c, 0, 3)) && p.receiver.receive(frame(c, 1, 3)) && p.receiver.receive(frame(c, 0, 3));
        });
        QTest::newRow("different count") << Scenario([next](Pair& p) {
            const int c = next(p.receiver);
            return p.receiver.receive(frame(c, 0, 3)) && p.receiver.receive(frame(c, 1, 4));
        });
        QTest::newRow("index that skips one") << Scenario([next](Pair& p) {
            const int c = next(p.receiver);
            return p.receiver.receive(frame(c, 0, 3)) && p.receiver.receive(frame(c, 2, 3));
        });
        QTest::newRow("34 bytes without H") << Scenario([](Pair&) {
            Channel receiver;
            Channel sharer(friendLink);
            sharer.outgoing.clear();
            // Set back to 0 so that the hand-made hello goes out with number 1, the one a new
            // receiver waits for. Otherwise the counter would be refused before the content was
            // looked at.
            sharer.messageCounter = 0;
            sharer.queue("XS" + sharer.publicKey);
            return Link{sharer, receiver}.carry(sharer, receiver);
        });
        QTest::newRow("hello with a wrong role letter") << Scenario([](Pair&) {
            Channel receiver;
            receiver.outgoing.clear();
            receiver.messageCounter = 0;
            receiver.queue("HQ" + receiver.publicKey);
            Channel sharer(friendLink);
            return Link{receiver, sharer}.run();
        });
        QTest::newRow("second hello") << Scenario([](Pair& p) {
            p.sharer.queue("HS" + QByteArray(32, 'k'));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("two sharing devices") << Scenario([](Pair&) {
            Channel one(friendLink);
            Channel two(friendLink);
            return Link{one, two}.run();
        });
        QTest::newRow("two receiving devices") << Scenario([](Pair&) {
            Channel one;
            Channel two;
            return Link{one, two}.run();
        });
        // A peer that sends back the receiver's own key has not shown a key of its own, although
        // length, letters and counter are all in order.
        QTest::newRow("own key echoed") << Scenario([](Pair&) {
            Channel receiver;
            Channel sharer(friendLink);
            sharer.outgoing.clear();
            sharer.messageCounter = 0;
            sharer.queue("HS" + receiver.publicKey);
            return Link{sharer, receiver}.carry(sharer, receiver);
        });
        QTest::newRow("neither hello nor sealed") << Scenario([](Pair& p) {
            p.sharer.queue("not a message");
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("sealed of 40 bytes") << Scenario([](Pair& p) {
            // An empty plaintext seals to 41 bytes, so 40 is one less than any sealed message can
            // have.
            p.sharer.queue(p.sharer.seal(QByteArray()).left(40));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("sealed before the hello") << Scenario([](Pair& p) {
            Channel late;
            const QByteArray sealed = p.sharer.seal("C");
            // These fields make the channel look as if a three-fragment hello had been received,
            // while it still has no peer key. The sender continues with number 2, so the frames
            // are in order and the missing key is what counts.
            late.lastCounter = 1;
            late.lastIndex = 2;
            late.fragmentsExpected = late.fragmentsReceived = 3;
            Channel sender(friendLink);
            sender.outgoing.clear();
            sender.messageCounter = 1;
            sender.queue(sealed);
            return Link{sender, late}.carry(sender, late);
        });
        QTest::newRow("box that does not open") << Scenario([](Pair& p) {
            QByteArray sealed = p.sharer.seal("C");
            // A single changed bit is enough for the authenticated box to fail.
            sealed[30] = static_cast<char>(sealed.at(30) ^ 1);
            p.sharer.queue(sealed);
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("box from another key") << Scenario([](Pair& p) {
            Pair other;
            p.sharer.queue(other.sharer.seal("C"));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("second C") << Scenario([](Pair& p) {
            p.sharer.confirmLocally();
            // A step that only prepares the case returns true when it fails. refusals() expects
            // false, so a broken preparation shows up as a failed row.
            if (!p.wire.carry(p.sharer, p.receiver))
                return true;
            p.sharer.queue(p.sharer.seal("C"));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("U before both confirmations") << Scenario([](Pair& p) {
            // The receiver has not confirmed, so the sharer's C is taken but the U queued behind
            // it must be refused.
            p.sharer.confirmLocally();
            p.sharer.queue(p.sharer.seal("U" + friendLink.toUtf8()));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("A before both confirmations") << Scenario([](Pair& p) {
            p.receiver.confirmLocally();
            p.receiver.queue(p.receiver.seal("A"));
            return p.wire.carry(p.receiver, p.sharer);
        });
        QTest::newRow("U on the sharing side") << Scenario([](Pair& p) {
            p.receiver.confirmLocally();
            p.sharer.confirmLocally();
            if (!p.wire.run())
                return true;
            p.receiver.queue(p.receiver.seal("U" + friendLink.toUtf8()));
            return p.wire.carry(p.receiver, p.sharer);
        });
        QTest::newRow("second U") << Scenario([](Pair& p) {
            if (!p.transfer())
                return true;
            p.sharer.queue(p.sharer.seal("U" + friendLink.toUtf8()));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("link not valid UTF-8") << Scenario([](Pair& p) {
            // With an empty link the sharer sends no U of its own after both confirmations, so the
            // hand-made one is the first to arrive and is judged by its content.
            p.sharer.link.clear();
            p.sharer.confirmLocally();
            p.receiver.confirmLocally();
            if (!p.wire.run())
                return true;
            p.sharer.queue(p.sharer.seal("U" + friendLink.toUtf8() + "\xff"));
            return p.wire.carry(p.sharer, p.receiver);
        });
        QTest::newRow("not a product link") << Scenario([](Pair& p) {
            p.sharer.link = "https://example.com/";
            return p.transfer();
        });
        QTest::newRow("A before the link was sent") << Scenario([](Pair& p) {
            p.sharer.link.clear();
            p.sharer.confirmLocally();
            p.receiver.confirmLocally();
            if (!p.wire.run())
                return true;
            p.receiver.queue(p.receiver.seal("A"));
            return p.wire.carry(p.receiver, p.sharer);
        });
        QTest::newRow("other plaintext") << Scenario([](Pair& p) {
            p.sharer.confirmLocally();
            p.receiver.confirmLocally();
            if (!p.wire.run())
                return true;
            p.sharer.queue(p.sharer.seal("Z"));
            return p.wire.carry(p.sharer, p.receiver);
        });
    }

    void refusals()
    {
        QFETCH(Scenario, scenario);
        Pair pair;
        QVERIFY(!pair.sharer.peerKey.isEmpty() && !pair.receiver.peerKey.isEmpty());
        QVERIFY(!scenario(pair));
        // In rows where a proper transfer came first the receiver may hold that link, but the
        // refused input must not have replaced it.
        QVERIFY(pair.receiver.receivedLink.isEmpty() || pair.receiver.receivedLink == friendLink);
    }

    void refusedLinksAreNotStored_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        // The last byte announces a two-byte character whose second byte is missing, so the text
        // is incomplete UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("U" + friendLink.toUtf8() + "\xc3");
        QTest::newRow("not a product link") << QByteArray("Uvelmor://elsewhere?v=1");
    }

    void refusedLinksAreNotStored()
    {
        QFETCH(QByteArray, plaintext);
        Pair pair;
        pair.sharer.link.clear();
        pair.sharer.confirmLocally();
        pair.receiver.confirmLocally();
        QVERIFY(pair.wire.run());
        pair.sharer.queue(pair.sharer.seal(plaintext));
        QVERIFY(!pair.wire.carry(pair.sharer, pair.receiver));
        QVERIFY(pair.receiver.receivedLink.isEmpty());
        // No acknowledgement may be queued either, or the sharer would take the refused link as
        // delivered.
        QVERIFY(pair.receiver.outgoing.isEmpty());
    }

    void sealingNeedsThePeer()
    {
        Channel alone;
        QVERIFY(alone.seal("C").isEmpty());
        const int queued = static_cast<int>(alone.outgoing.size());
        alone.confirmLocally();
        // A confirmation before the hello has no effect and is not remembered, so it cannot count
        // for a peer that turns up later.
        QVERIFY(!alone.localConfirmed);
        QCOMPARE(alone.outgoing.size(), queued);
        Pair pair;
        QCOMPARE(pair.sharer.seal("C").size(), 42);
    }

    void secretKeyIsWiped()
    {
        auto channel = std::make_unique<Channel>(friendLink);
        // This copy shares its buffer with the channel's key, which lets the test see the memory
        // after the channel is gone. It works as long as the wipe writes in place; one that
        // detached first would leave the old bytes here and fail the last check.
        const QByteArray shared = channel->secretKey;
        QCOMPARE(shared.size(), 32);
        // Makes sure the key was not zero from the start, in which case the final comparison would
        // prove nothing.
        QVERIFY(shared != QByteArray(32, '\0'));
        channel.reset();
        QCOMPARE(shared, QByteArray(32, '\0'));
    }
};

QTEST_GUILESS_MAIN(BluetoothChannelTest)
#include "tst_bluetoothchannel.moc"
