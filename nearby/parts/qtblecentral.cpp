/*
 * Runs the central side of a Bluetooth Low Energy link and reports each step through callbacks set
 * on the base class. The calls build on each other: startDiscovery fills the table of known
 * devices, connectTo looks a key up in it, openService needs the controller made there, and write
 * and read need the opened service. The Qt objects belong to the parent that was passed in and can
 * outlive this object, so the destructor has to cut their signals.
 */
#include "nearby/blecentral.h"
#include "nearby/parts/nearbyparts.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QHash>
#include <QLowEnergyController>
#include <QLowEnergyService>

namespace {

// Apple's systems hide the Bluetooth address and give a UUID instead, so the UUID is tried first
// and the address serves elsewhere. The key is empty when the device has neither.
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

    // The handlers capture this, but their context is the parent, so Qt would keep them connected
    // after this object is gone. Each object is disconnected before it is stopped, as stopping can
    // itself emit signals.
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
        if (linkService)
            QObject::disconnect(linkService, nullptr, parent, nullptr);
    }

    void startDiscovery(int lowEnergyTimeout, bool held) override
    {
        agent = new QBluetoothDeviceDiscoveryAgent(parent);
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, parent,
                         [this](const QBluetoothDeviceInfo& info) { report(info); });
        // Later advertising packets can add a name or services, so a device that was turned down
        // at first gets another chance through the same path.
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, parent,
                         [this](const QBluetoothDeviceInfo& info) { report(info); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, parent, [this] { call(discoveryFailed); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::finished, parent, [this] { call(discoveryFinished); });
        // In milliseconds, and set before start because a running search does not pick up a new
        // value. With 0 the search has no time limit.
        agent->setLowEnergyDiscoveryTimeout(lowEnergyTimeout);
        // A held discovery is wired and ready but not running, so discoveryActive() stays false.
        if (!held)
            agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }

    bool discoveryActive() const override { return agent && agent->isActive(); }

    // Qt answers stop() with canceled, not finished, so a search ended here does not call
    // discoveryFinished.
    void stopDiscovery() override
    {
        if (agent)
            agent->stop();
    }

    bool knows(const QString& key) const override { return deviceInfos.contains(key); }

    bool connectTo(const QString& key) override
    {
        stopDiscovery();
        // An unknown key gives an empty device info here; knows() tells beforehand whether the key
        // is in the table.
        controller = QLowEnergyController::createCentral(deviceInfos.value(key), parent);
        if (!controller)
            return false;
        QObject::connect(controller, &QLowEnergyController::errorOccurred, parent, [this] { call(connectionFailed); });
        QObject::connect(controller, &QLowEnergyController::disconnected, parent, [this] { call(disconnected); });
        // Service discovery follows the connection by itself, so the owner gets no event for the
        // connection and next hears servicesDiscovered or a failure.
        QObject::connect(controller, &QLowEnergyController::connected, parent, [this] { controller->discoverServices(); });
        QObject::connect(controller, &QLowEnergyController::discoveryFinished, parent,
                         [this] { call(servicesDiscovered); });
        controller->connectToDevice();
        return true;
    }

    // Tells whether connectTo has made a controller, not whether a link is up.
    bool connecting() const override { return controller; }

    void disconnectFromDevice() override
    {
        if (controller)
            controller->disconnectFromDevice();
    }

    bool openService(const QUuid& uuid) override
    {
        // Gives null when the device did not list this service, so it makes sense only after
        // servicesDiscovered. The controller is used unchecked: connectTo must have succeeded
        // before.
        linkService = controller->createServiceObject(QBluetoothUuid(uuid), parent);
        if (!linkService)
            return false;
        QObject::connect(linkService, &QLowEnergyService::stateChanged, parent,
                         [this](QLowEnergyService::ServiceState state) {
                             // The characteristics can be looked up only from this state on, so
                             // the other state changes are not passed on.
                             if (state == QLowEnergyService::RemoteServiceDiscovered)
                                 call(serviceDetailsDiscovered);
                         });
        QObject::connect(linkService, &QLowEnergyService::errorOccurred, parent, [this] { call(serviceFailed); });
        // Fires once the remote side has confirmed the write. The callback gets the value alone,
        // without the characteristic it went to.
        QObject::connect(linkService, &QLowEnergyService::characteristicWritten, parent,
                         [this](const QLowEnergyCharacteristic&, const QByteArray& value) {
                             if (written)
                                 written(value);
                         });
        QObject::connect(linkService, &QLowEnergyService::characteristicRead, parent,
                         [this](const QLowEnergyCharacteristic&, const QByteArray& value) {
                             if (valueRead)
                                 valueRead(value);
                         });
        // FullDiscovery also reads the current values of the characteristics, beyond finding out
        // which ones exist.
        linkService->discoverDetails(QLowEnergyService::FullDiscovery);
        return true;
    }

    bool serviceOpen() const override { return linkService; }

    bool hasCharacteristic(const QUuid& uuid) const override
    {
        return linkService && linkService->characteristic(QBluetoothUuid(uuid)).isValid();
    }

    // Needs an opened service with its details discovered. The outcome comes later, through
    // written or serviceFailed.
    void write(const QUuid& uuid, const QByteArray& value) override
    {
        linkService->writeCharacteristic(linkService->characteristic(QBluetoothUuid(uuid)), value,
                                         QLowEnergyService::WriteWithResponse);
    }

    // Has the same preconditions as write; the value arrives through valueRead.
    void read(const QUuid& uuid) override
    {
        linkService->readCharacteristic(linkService->characteristic(QBluetoothUuid(uuid)));
    }

private:
    // A callback that is not set is skipped, as calling an empty std::function would throw.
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
        // The callback is also the filter: a device it turns down is not stored, so connectTo
        // cannot reach it. A repeated report of an accepted device replaces the stored info with
        // the newer one.
        if (deviceReported && deviceReported(device))
            deviceInfos.insert(device.key, info);
    }

    QObject* parent;
    QBluetoothDeviceDiscoveryAgent* agent = nullptr;
    QLowEnergyController* controller = nullptr;
    QLowEnergyService* linkService = nullptr;
    QHash<QString, QBluetoothDeviceInfo> deviceInfos;
};

} // namespace

BleCentral* createQtBleCentral(QObject* parent)
{
    return new QtBleCentral(parent);
}
