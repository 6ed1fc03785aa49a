/*
 * Passes one link between two devices in frames of at most 20 bytes. The constructor queues a
 * plain hello with a fresh public key; once the peer's hello is in, messages are sealed with
 * libsodium's crypto_box. Each side then confirms, the side holding the link sends it after both
 * confirmations, and the other acknowledges it. queue cuts outgoing messages into frames, while
 * incoming frames pass through receive, handleMessage and handlePlaintext, which return false for
 * input that is malformed or out of turn.
 */
#include "nearby/bluetoothchannel.h"

#include "core/localsealing.h"
#include "nearby/linkvalidator.h"

#include <QStringList>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Bluetooth {

namespace {

constexpr char dataFrame = 'D';
constexpr int headerSize = 4;
constexpr int payloadPerFrame = 16;
constexpr int maxFrameSize = headerSize + payloadPerFrame;
// With 16 bytes in each fragment, a message holds at most 144 * 16 = 2304 bytes.
constexpr int maxFragments = 144;
constexpr int helloSize = 2 + crypto_box_PUBLICKEYBYTES;
constexpr int sealOverhead = 1 + crypto_box_NONCEBYTES + crypto_box_MACBYTES;

quint8 byteAt(const QByteArray& bytes, qsizetype index)
{
    return static_cast<quint8>(bytes.at(index));
}

} // namespace

Channel::Channel(QString linkToShare)
    : link(std::move(linkToShare)),
      publicKey(crypto_box_PUBLICKEYBYTES, '\0'),
      secretKey(crypto_box_SECRETKEYBYTES, '\0')
{
    // Without a key pair there is no hello, and the attempt runs into the transport's time-out.
    if (sodium_init() < 0 || crypto_box_keypair(mutableBytes(publicKey), mutableBytes(secretKey)) != 0)
        return;
    QByteArray hello;
    // The second byte is the role, 'S' with a link to share and 'R' without. The 34 bytes take (34
    // + 15) / 16 = 3 frames.
    hello.append('H').append(link.isEmpty() ? 'R' : 'S').append(publicKey);
    queue(hello);
}

Channel::~Channel()
{
    // In place, so no copy that still shares the buffer keeps the key either.
    if (!secretKey.isEmpty())
        sodium_memzero(const_cast<char*>(secretKey.constData()), static_cast<size_t>(secretKey.size()));
}

int Channel::queue(const QByteArray& message)
{
    if (message.isEmpty())
        return 0;
    // Refused whole, before any frame: the peer takes no more than maxFragments.
    static_assert(maxFragments <= 255, "the count and index bytes would wrap");
    const qsizetype frames = (message.size() + payloadPerFrame - 1) / payloadPerFrame;
    if (frames > maxFragments)
        return 0;
    // Advanced only for messages that are really queued, because receive takes a new message only
    // under the counter that follows the last one.
    ++messageCounter;
    const int count = static_cast<int>(frames);
    for (int index = 0; index < count; ++index) {
        QByteArray frame;
        frame.append(dataFrame)
            .append(static_cast<char>(messageCounter))
            .append(static_cast<char>(index))
            .append(static_cast<char>(count))
            .append(message.mid(qsizetype(index) * payloadPerFrame, payloadPerFrame));
        outgoing.append(frame);
    }
    return count;
}

bool Channel::receive(const QByteArray& frame)
{
    if (frame.size() < headerSize + 1 || frame.size() > maxFrameSize || frame.at(0) != dataFrame)
        return false;
    const quint8 counter = byteAt(frame, 1);
    const quint8 index = byteAt(frame, 2);
    const quint8 count = byteAt(frame, 3);
    if (counter == lastCounter) {
        // A repeat of the last frame counts as received but is not appended again, so sending a
        // frame twice does not spoil the message.
        if (index == lastIndex)
            return true;
        if (count == 0 || count > maxFragments || index >= count || index == 0 || count != fragmentsExpected)
            return false;
        if (index != fragmentsReceived)
            return false;
        ++fragmentsReceived;
    } else {
        // A new message starts at index 0, after the previous one is complete and under the next
        // counter; the cast lets 0 follow 255.
        if (count == 0 || count > maxFragments || index != 0 || !reassembly.isEmpty()
            || counter != static_cast<quint8>(lastCounter + 1))
            return false;
        fragmentsExpected = count;
        fragmentsReceived = 1;
    }
    reassembly.append(frame.mid(headerSize));
    lastCounter = counter;
    lastIndex = index;
    if (fragmentsReceived < fragmentsExpected)
        return true;
    // Emptied before handling, so the next message can start even if this one is refused.
    const QByteArray message = std::exchange(reassembly, QByteArray());
    return handleMessage(message);
}

bool Channel::handleMessage(const QByteArray& message)
{
    // Size alone tells a hello apart: it has 34 bytes, a sealed message at least 1 + 24 + 16 = 41.
    // A second hello, one with the same role as ours, or our own key sent back is refused.
    if (message.size() == helloSize) {
        const char expectedRole = link.isEmpty() ? 'S' : 'R';
        const QByteArray key = message.mid(2);
        if (message.at(0) != 'H' || !peerKey.isEmpty() || message.at(1) != expectedRole || key == publicKey)
            return false;
        peerKey = key;
        return true;
    }
    if (peerKey.size() != crypto_box_PUBLICKEYBYTES || message.size() < sealOverhead || message.at(0) != 'E')
        return false;
    const QByteArray nonce = message.mid(1, crypto_box_NONCEBYTES);
    const QByteArray box = message.mid(1 + crypto_box_NONCEBYTES);
    QByteArray plaintext(box.size() - crypto_box_MACBYTES, '\0');
    // Opening also checks the authentication tag, so an altered message or one sealed with other
    // keys ends here.
    if (crypto_box_open_easy(mutableBytes(plaintext), constBytes(box), static_cast<unsigned long long>(box.size()),
                             constBytes(nonce), constBytes(peerKey), constBytes(secretKey))
        != 0)
        return false;
    return handlePlaintext(plaintext);
}

bool Channel::handlePlaintext(const QByteArray& plaintext)
{
    if (plaintext == "C") {
        if (peerConfirmed)
            return false;
        peerConfirmed = true;
        // Sends the link if this side confirmed first; otherwise confirmLocally sends it later.
        sendLink();
        return true;
    }
    if (!localConfirmed || !peerConfirmed)
        return false;
    if (plaintext.startsWith('U')) {
        if (!link.isEmpty() || !receivedLink.isEmpty())
            return false;
        const QByteArray bytes = plaintext.mid(1);
        const QString text = QString::fromUtf8(bytes);
        // Invalid UTF-8 decodes to replacement characters, so encoding the text again gives
        // different bytes and the link is refused.
        if (text.toUtf8() != bytes || !validateLink(text))
            return false;
        receivedLink = text;
        queue(seal("A"));
        return true;
    }
    if (plaintext == "A") {
        if (!linkSent)
            return false;
        peerAcknowledged = true;
        return true;
    }
    return false;
}

void Channel::dropAcknowledged(const QByteArray& acknowledgement)
{
    if (outgoing.isEmpty())
        return;
    const QByteArray& head = outgoing.first();
    // The first three bytes, frame type, counter and index, identify a frame. An acknowledgement
    // that names another frame than the head leaves the queue as it is.
    const QByteArray named = acknowledgement.size() < 4 ? acknowledgement : acknowledgement.left(3);
    const QByteArray inFlight = head.size() <= 3 ? head : head.left(3);
    if (named == inFlight)
        outgoing.removeFirst();
}

QString Channel::confirmCode() const
{
    if (peerKey.size() != crypto_box_PUBLICKEYBYTES)
        return {};
    // Ordered by value, not by role, so both sides hash the same bytes.
    const bool ownFirst = std::memcmp(publicKey.constData(), peerKey.constData(), crypto_box_PUBLICKEYBYTES) <= 0;
    QByteArray input(confirmationLabel, confirmationLabelSize);
    input.append(ownFirst ? publicKey : peerKey).append(ownFirst ? peerKey : publicKey);
    QByteArray digest(16, '\0');
    crypto_generichash(mutableBytes(digest), static_cast<size_t>(digest.size()), constBytes(input),
                       static_cast<unsigned long long>(input.size()), nullptr, 0);
    // Eight digest bytes give 16 hex digits, shown in four groups such as 0A1B 2C3D 4E5F 6071.
    const QString digits = QString::fromLatin1(digest.left(8).toHex()).toUpper();
    return QStringList{digits.mid(0, 4), digits.mid(4, 4), digits.mid(8, 4), digits.mid(12, 4)}.join(' ');
}

QByteArray Channel::seal(const QByteArray& plaintext) const
{
    // A box needs both keys; without the peer's there is nothing to seal to.
    if (peerKey.size() != crypto_box_PUBLICKEYBYTES || secretKey.size() != crypto_box_SECRETKEYBYTES)
        return {};
    QByteArray nonce(crypto_box_NONCEBYTES, '\0');
    // A nonce must not repeat under the same keys, so each message draws a new one and carries it
    // in the clear for the peer to open the box.
    randombytes_buf(mutableBytes(nonce), static_cast<size_t>(nonce.size()));
    QByteArray box(plaintext.size() + crypto_box_MACBYTES, '\0');
    if (crypto_box_easy(mutableBytes(box), constBytes(plaintext), static_cast<unsigned long long>(plaintext.size()),
                        constBytes(nonce), constBytes(peerKey), constBytes(secretKey))
        != 0)
        return {};
    return QByteArray(1, 'E') + nonce + box;
}

void Channel::sendLink()
{
    if (!localConfirmed || !peerConfirmed || link.isEmpty() || linkSent)
        return;
    linkSent = true;
    queue(seal("U" + link.toUtf8()));
}

void Channel::confirmLocally()
{
    if (peerKey.size() != crypto_box_PUBLICKEYBYTES || localConfirmed)
        return;
    localConfirmed = true;
    // The confirmation must be queued ahead of the link, since the peer refuses a link until it
    // has seen it.
    queue(seal("C"));
    sendLink();
}

} // namespace Bluetooth
