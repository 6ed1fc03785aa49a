#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace Bluetooth {

// Mixed into the confirmation code; every device that pairs with this one must use the same 13 bytes.
inline constexpr char confirmationLabel[] = "Velmor-BLE-v1";
inline constexpr int confirmationLabelSize = sizeof(confirmationLabel) - 1;
static_assert(confirmationLabelSize == 13);

// Carries one link from a sharing device to a receiving one over a transport
// that moves at most 20 bytes a value: numbered frames, a hello with a fresh
// X25519 key each, a code both people compare, and every later message sealed.
// The link to share decides the role: empty means this side receives.
class Channel {
public:
    explicit Channel(QString linkToShare = QString());
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Cuts a message into data frames behind the queue; the number of frames (0 for nothing,
    // and for a message too long for the peer to take, of which nothing is queued).
    int queue(const QByteArray& message);
    // Takes one data frame from the peer; false ends the attempt. An exact repeat of
    // the last accepted frame is accepted again without any change.
    bool receive(const QByteArray& frame);
    // Removes the frame in flight when the acknowledgement names it ('D', counter, index).
    void dropAcknowledged(const QByteArray& acknowledgement);
    // Four groups of four hex digits both sides derive from the two keys; empty before the hello.
    QString confirmCode() const;
    // 'E', nonce and box for the peer; empty on failure.
    QByteArray seal(const QByteArray& plaintext) const;
    // Queues the sealed link once both people confirmed.
    void sendLink();
    // This device's user confirmed that the codes match.
    void confirmLocally();

    QString link;
    QString receivedLink;
    QByteArray publicKey;
    QByteArray secretKey;
    QByteArray peerKey;
    QByteArray reassembly;
    // Frames waiting for their acknowledgement; the head is the one in flight.
    QList<QByteArray> outgoing;
    std::uint8_t messageCounter = 0;
    std::uint8_t lastCounter = 0;
    std::uint8_t lastIndex = 255;
    std::int32_t fragmentsReceived = 0;
    std::int32_t fragmentsExpected = 0;
    bool localConfirmed = false;
    bool peerConfirmed = false;
    bool peerAcknowledged = false;
    bool linkSent = false;

private:
    bool handleMessage(const QByteArray& message);
    bool handlePlaintext(const QByteArray& plaintext);
};

} // namespace Bluetooth
