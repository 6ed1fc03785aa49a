// The peripheral role for the panel: offers the link service over Bluetooth Low Energy and
// relays it as text lines. In: "SET hex" (the value the central reads next), "STOP".
// Out: "READY", "FRAME hex" (a value the central wrote), "ERROR no_adapter", "ERROR unsupported".

#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QLowEnergyServiceData>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

// The central has to use the same three values to find the service and its characteristics. The
// second is the one the central writes to, the third the one it reads from.
const QBluetoothUuid LinkServiceUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605001")));
const QBluetoothUuid CentralWriteUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605002")));
const QBluetoothUuid PeripheralFrameUuid(QUuid::fromString(QLatin1String("7349ba70-4c84-47dd-9a03-37ae77605003")));
// Holds half of the last UUID group; advertise() appends the other six hex digits, so that 47af52
// and 00ab3c end the UUID as 47af5200ab3c.
const QString PeerTagPrefix = QStringLiteral("7349ba70-4c84-47dd-9a03-47af52");
// Values up to this size fit one packet at the default ATT MTU of 23 bytes, of which 3 are header.
constexpr int maxFrameBytes = 20;

// Output to a pipe is buffered in blocks, so without the flush a line would not reach the reader
// in time.
void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Holds the offered service and the value served from it. start() comes first and reports the
// reason itself when it fails; afterwards handle() takes the input lines and the controller's
// signals produce the output.
class Peripheral : public QObject {
public:
    bool start()
    {
        if (QBluetoothLocalDevice::allDevices().isEmpty() || !QBluetoothLocalDevice().isValid()) {
            say("ERROR no_adapter");
            return false;
        }
        controller = QLowEnergyController::createPeripheral(this);
        if (!controller) {
            say("ERROR unsupported");
            return false;
        }
        QLowEnergyCharacteristicData written;
        written.setUuid(CentralWriteUuid);
        // Write without its no-response variant: the central has to ask for a confirmation, as
        // QtBleCentral::write does.
        written.setProperties(QLowEnergyCharacteristic::Write);
        written.setValueLength(1, maxFrameBytes);
        QLowEnergyCharacteristicData frame;
        frame.setUuid(PeripheralFrameUuid);
        frame.setProperties(QLowEnergyCharacteristic::Read);
        frame.setValue(value);
        frame.setValueLength(1, maxFrameBytes);
        QLowEnergyServiceData serviceData;
        serviceData.setType(QLowEnergyServiceData::ServiceTypePrimary);
        serviceData.setUuid(LinkServiceUuid);
        serviceData.setCharacteristics({written, frame});
        service = controller->addService(serviceData, this);
        if (!service) {
            say("ERROR unsupported");
            return false;
        }
        connect(service, &QLowEnergyService::characteristicChanged, this,
                [](const QLowEnergyCharacteristic& characteristic, const QByteArray& bytes) {
                    // On the peripheral side this signal means that the central wrote a value. The
                    // length is checked here as well, so an empty or longer value is not relayed.
                    // The bytes 01 AF come out as "FRAME 01af".
                    if (characteristic.uuid() == CentralWriteUuid && !bytes.isEmpty() && bytes.size() <= maxFrameBytes)
                        say("FRAME " + bytes.toHex());
                });
        connect(controller, &QLowEnergyController::errorOccurred, this, [this] {
            // Before READY an error means that the service could not be offered at all, afterwards
            // that a running offer broke.
            say(ready ? QByteArray("ERROR advertising") : QByteArray("ERROR unsupported"));
            QCoreApplication::exit(1);
        });
        connect(controller, &QLowEnergyController::stateChanged, this, [this](QLowEnergyController::ControllerState state) {
            // Advertising starts again after each disconnect and reaches this state again; the
            // flag keeps READY to a single line.
            if (state == QLowEnergyController::AdvertisingState && !ready) {
                ready = true;
                say("READY");
            }
        });
        // A central that leaves ends its connection, not the offer.
        connect(controller, &QLowEnergyController::disconnected, this, [this] { advertise(); });
        advertise();
        return true;
    }

    // One line from the panel; anything but "SET hex" and "STOP" is ignored.
    void handle(const QByteArray& line)
    {
        if (line == "STOP") {
            QCoreApplication::quit();
            return;
        }
        if (!line.startsWith("SET "))
            return;
        // mid(4) drops "SET ". fromHex skips characters that are not hex digits, so "SET 01zz"
        // still gives the single byte 01, while "SET zz" gives nothing and is ignored.
        const QByteArray bytes = QByteArray::fromHex(line.mid(4));
        if (bytes.isEmpty() || bytes.size() > maxFrameBytes)
            return;
        value = bytes;
        // Updates the local copy that the stack serves. The characteristic has no notify property,
        // so the central sees the new value when it next reads.
        if (service)
            service->writeCharacteristic(service->characteristic(PeripheralFrameUuid), value);
    }

private:
    // The number runs from 0 to 0xFFFFFF and is padded to six digits, so 0xab3c becomes 00ab3c. It
    // is drawn anew on each call, so the tag also changes after each disconnect.
    void advertise()
    {
        // The service itself, and a tag that names this computer among several.
        const QString tag = PeerTagPrefix + QString::number(QRandomGenerator::global()->bounded(0x1000000), 16)
                                                .rightJustified(6, QLatin1Char('0'));
        QLowEnergyAdvertisingData data;
        data.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
        data.setServices({LinkServiceUuid});
        // A 128-bit UUID takes 18 of the 31 bytes in an advertising packet, so two do not fit; the
        // tag travels in the scan response.
        QLowEnergyAdvertisingData response;
        response.setServices({QBluetoothUuid(QUuid::fromString(tag))});
        controller->startAdvertising(QLowEnergyAdvertisingParameters(), data, response);
    }

    QLowEnergyController* controller = nullptr;
    QLowEnergyService* service = nullptr;
    // One byte long, because the characteristic declares a minimum length of 1. A central that
    // reads before the first SET gets this.
    QByteArray value = "-";
    bool ready = false;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Peripheral peripheral;
    if (!peripheral.start())
        return 1;

    // A read can end in the middle of a line or hold several. After "SET 0" and then "1\nSTOP\n",
    // the loop handles "SET 01" and "STOP"; an unfinished rest waits here for the next read.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &peripheral, [&] {
        char buffer[512];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero is the end of input and a negative count a failed read; both end the program.
        if (count <= 0) {
            // The end of input counts as STOP.
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, count);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            peripheral.handle(pending.left(end).trimmed());
            pending.remove(0, end + 1);
        }
    });
    return application.exec();
}
