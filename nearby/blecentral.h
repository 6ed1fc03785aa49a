#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>

// A device that discovery reported: its key (device id, else address; empty when it has
// neither), its name and the services it announces.
struct BleDevice {
    QString key;
    QString name;
    QList<QUuid> services;
};

// The central role of one Bluetooth Low Energy attempt: discovery, one connection and one
// service on it. Events come back through the callbacks; the radio objects are children
// of the parent it was made with, so they go with it.
class BleCentral {
public:
    virtual ~BleCentral() = default;

    // Builds the discovery agent; starts it unless held, so that a test can report devices
    // through the agent's own signals.
    virtual void startDiscovery(int lowEnergyTimeout, bool held) = 0;
    virtual bool discoveryActive() const = 0;
    virtual void stopDiscovery() = 0;

    // Whether a reported device was kept under this key.
    virtual bool knows(const QString& key) const = 0;
    // Stops discovery and connects to the kept device; false when no adapter can reach it.
    virtual bool connectTo(const QString& key) = 0;
    virtual bool connecting() const = 0;
    virtual void disconnectFromDevice() = 0;

    // Opens a discovered service and asks for its details; false when the peer lacks it.
    virtual bool openService(const QUuid& service) = 0;
    virtual bool serviceOpen() const = 0;
    virtual bool hasCharacteristic(const QUuid& characteristic) const = 0;
    // Writes with response.
    virtual void write(const QUuid& characteristic, const QByteArray& value) = 0;
    virtual void read(const QUuid& characteristic) = 0;

    // A device was discovered or updated; true keeps it for connecting.
    std::function<bool(const BleDevice& device)> deviceReported;
    std::function<void()> discoveryFailed;
    std::function<void()> discoveryFinished;
    std::function<void()> connectionFailed;
    std::function<void()> disconnected;
    std::function<void()> servicesDiscovered;
    std::function<void()> serviceDetailsDiscovered;
    std::function<void()> serviceFailed;
    std::function<void(const QByteArray& value)> written;
    std::function<void(const QByteArray& value)> valueRead;
};
