#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace Bluetooth {

class Radio;

// Moves one product link between two nearby devices over Bluetooth Low Energy:
// this device either finds the other (central) or lets the other find it
// (peripheral); both people compare the code and confirm, and the link travels sealed.
class Panel : public QWidget {
    Q_OBJECT
public:
    // An empty link makes this the receiving side.
    Panel(QWidget* parent, QString link);
    ~Panel() override;

    // Drops any running attempt and starts a new one in the peripheral (true) or central role.
    void start(bool advertise);
    // Ends the running attempt; nothing it scheduled is delivered any more.
    void reset();

signals:
    // The attempt completed: the received link, or empty on the sharing side.
    void transferred(QString value);

private:
    void fitPeerList();

    QString link;
    Radio* radio = nullptr;
    QLabel* statusLabel;
    QListWidget* peerList;
    QPushButton* scanButton;
    QPushButton* advertiseButton;
    QPushButton* connectButton;
    QPushButton* confirmButton;
    int generation = 0;
};

} // namespace Bluetooth

// Whether this platform can discover Bluetooth Low Energy devices.
bool bluetoothLeAvailable();

// A modal dialog around a panel for link; the received value when the transfer completed, else empty.
QString openNearbyDevices(QWidget* parent, QString link);
QString receiveOverBluetooth(QWidget* parent);
// Offers link over Bluetooth when it is a product link; otherwise nothing opens.
void shareOverBluetooth(QWidget* parent, QString link);
