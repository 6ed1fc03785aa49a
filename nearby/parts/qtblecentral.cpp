#include "nearby/blecentral.h"
#include "nearby/parts/nearbyparts.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QHash>
#include <QLowEnergyController>
#include <QLowEnergyService>

namespace {

QString deviceKey(const QBluetoothDeviceInfo& info)
{
    if (!info.deviceUuid().isNull())
        return info.deviceUuid().toString();
    if (info.address().isNull())
        return {};
    return info.address().toString();
}

// Qt Bluetooth's discovery agent, controller and service behind the central's callbacks.
// The parent is the context of every connection, as the objects are its children.
class QtBleCentral : public BleCentral {
public:
    explicit QtBleCentral(QObject* owner) : parent(owner) {}

    ~QtBleCentral() override
    {
        if (agent) {
            QObject::disconnect(agent, nullptr, parent, nullptr);
            agent->stop();
        }
        if (controller) {
            QObject::disconnect(controller, nullptr, parent, nullptr);
            controller->disconnectFromDevice();
        }
        if (service)
            QObject::disconnect(service, nullptr, parent, nullptr);
    }

    void startDiscovery(int lowEnergyTimeout, bool held) override
    {
        agent = new QBluetoothDeviceDiscoveryAgent(parent);
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, parent,
                         [this](const QBluetoothDeviceInfo& info) { report(info); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, parent,
                         [this](const QBluetoothDeviceInfo& info) { report(info); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, parent, [this] { call(discoveryFailed); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::finished, parent, [this] { call(discoveryFinished); });
        agent->setLowEnergyDiscoveryTimeout(lowEnergyTimeout);
        if (!held)
            agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }

    bool discoveryActive() const override { return agent && agent->isActive(); }

    void stopDiscovery() override
    {
        if (agent)
            agent->stop();
    }

    bool knows(const QString& key) const override { return devices.contains(key); }

    bool connectTo(const QString& key) override
    {
        stopDiscovery();
        controller = QLowEnergyController::createCentral(devices.value(key), parent);
        if (!controller)
            return false;
        QObject::connect(controller, &QLowEnergyController::errorOccurred, parent, [this] { call(connectionFailed); });
        QObject::connect(controller, &QLowEnergyController::disconnected, parent, [this] { call(disconnected); });
        QObject::connect(controller, &QLowEnergyController::connected, parent, [this] { controller->discoverServices(); });
        QObject::connect(controller, &QLowEnergyController::discoveryFinished, parent,
                         [this] { call(servicesDiscovered); });
        controller->connectToDevice();
        return true;
    }

    bool connecting() const override { return controller; }

    void disconnectFromDevice() override
    {
        if (controller)
            controller->disconnectFromDevice();
    }

    bool openService(const QUuid& uuid) override
    {
        service = controller->createServiceObject(QBluetoothUuid(uuid), parent);
        if (!service)
            return false;
        QObject::connect(service, &QLowEnergyService::stateChanged, parent, [this](QLowEnergyService::ServiceState state) {
            if (state == QLowEnergyService::RemoteServiceDiscovered)
                call(serviceDetailsDiscovered);
        });
        QObject::connect(service, &QLowEnergyService::errorOccurred, parent, [this] { call(serviceFailed); });
        QObject::connect(service, &QLowEnergyService::characteristicWritten, parent,
                         [this](const QLowEnergyCharacteristic&, const QByteArray& value) {
                             if (written)
                                 written(value);
                         });
        QObject::connect(service, &QLowEnergyService::characteristicRead, parent,
                         [this](const QLowEnergyCharacteristic&, const QByteArray& value) {
                             if (valueRead)
                                 valueRead(value);
                         });
        service->discoverDetails(QLowEnergyService::FullDiscovery);
        return true;
    }

    bool serviceOpen() const override { return service; }

    bool hasCharacteristic(const QUuid& uuid) const override
    {
        return service && service->characteristic(QBluetoothUuid(uuid)).isValid();
    }

    void write(const QUuid& uuid, const QByteArray& value) override
    {
        service->writeCharacteristic(service->characteristic(QBluetoothUuid(uuid)), value,
                                     QLowEnergyService::WriteWithResponse);
    }

    void read(const QUuid& uuid) override { service->readCharacteristic(service->characteristic(QBluetoothUuid(uuid))); }

private:
    static void call(const std::function<void()>& event)
    {
        if (event)
            event();
    }

    void report(const QBluetoothDeviceInfo& info)
    {
        BleDevice device{deviceKey(info), info.name(), {}};
        const QList<QBluetoothUuid> services = info.serviceUuids();
        for (const QBluetoothUuid& uuid : services)
            device.services.append(uuid);
        if (deviceReported && deviceReported(device))
            devices.insert(device.key, info);
    }

    QObject* parent;
    QBluetoothDeviceDiscoveryAgent* agent = nullptr;
    QLowEnergyController* controller = nullptr;
    QLowEnergyService* service = nullptr;
    QHash<QString, QBluetoothDeviceInfo> devices;
};

} // namespace

BleCentral* createQtBleCentral(QObject* parent)
{
    return new QtBleCentral(parent);
}
