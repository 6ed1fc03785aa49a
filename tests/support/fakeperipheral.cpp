// Stands in for the peripheral program in tests: speaks its line protocol and plays the
// remote central with a real channel. The script comes from VELMOR_FAKE_PERIPHERAL_SCRIPT,
// the link it shares (none: it receives) from VELMOR_FAKE_PERIPHERAL_LINK, and every line
// it reads, the code it shows and what it received go to VELMOR_FAKE_PERIPHERAL_LOG.

#include "nearby/bluetoothchannel.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

QByteArray script;

void note(const QByteArray& line)
{
    QFile log(qEnvironmentVariable("VELMOR_FAKE_PERIPHERAL_LOG"));
    if (log.fileName().isEmpty() || !log.open(QIODevice::Append))
        return;
    log.write(line + '\n');
}

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The central's side of the transfer: writes while it has frames, reads otherwise.
class Central {
public:
    explicit Central(const QString& link) : channel(link) {}

    // One step per value the peripheral published.
    void step(const QByteArray& value)
    {
        confirmWhenShown();
        if (!channel.outgoing.isEmpty()) {
            const QByteArray head = channel.outgoing.first();
            say("FRAME " + head.toHex());
            // The write's response is the acknowledgement of a data frame.
            channel.dropAcknowledged(head);
            report();
            return;
        }
        if (value == "-")
            return;
        if (!channel.receive(value)) {
            note("REFUSED " + value.toHex());
            return;
        }
        confirmWhenShown();
        say("FRAME " + (QByteArray(1, 'A') + value.mid(1, 2)).toHex());
        report();
    }

private:
    void confirmWhenShown()
    {
        const QString code = channel.confirmCode();
        if (code.isEmpty() || channel.localConfirmed)
            return;
        note("CODE " + code.toUtf8());
        channel.confirmLocally();
    }

    void report()
    {
        if (!channel.receivedLink.isEmpty() && !linkNoted) {
            linkNoted = true;
            note("LINK " + channel.receivedLink.toUtf8());
        }
        if (channel.peerAcknowledged && !acknowledgedNoted) {
            acknowledgedNoted = true;
            note("ACKNOWLEDGED");
        }
    }

    Bluetooth::Channel channel;
    bool linkNoted = false;
    bool acknowledgedNoted = false;
};

// The line a failure script sends once the panel published its first value.
QByteArray failureLine()
{
    if (script == "odd_hex")
        return "FRAME 440";
    if (script == "long_frame")
        return "FRAME " + QByteArray(21, 'D').toHex();
    if (script == "non_hex")
        return "FRAME 44zz";
    if (script == "refused_frame")
        return "FRAME 58";
    if (script == "unknown_line")
        return "HELLO";
    if (script == "empty_line")
        return "";
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    script = qgetenv("VELMOR_FAKE_PERIPHERAL_SCRIPT");
    if (script.isEmpty())
        script = "central";
    note("PID " + QByteArray::number(static_cast<qint64>(::getpid())));
    if (script == "no_adapter" || script == "unsupported") {
        say("ERROR " + script);
        return 1;
    }

    Central central(qEnvironmentVariable("VELMOR_FAKE_PERIPHERAL_LINK"));
    int values = 0;
    std::string input;
    while (std::getline(std::cin, input)) {
        const QByteArray line = QByteArray::fromStdString(input).trimmed();
        note("IN " + line);
        if (line == "STOP" && script != "stubborn")
            return 0;
        if (!line.startsWith("SET "))
            continue;
        const QByteArray value = QByteArray::fromHex(line.mid(4));
        if (++values == 1) {
            if (script == "early_exit") {
                say("READY");
                return 0;
            }
            if (const QByteArray failure = failureLine(); !failure.isNull()) {
                say(failure);
                continue;
            }
            say("READY");
            continue;
        }
        if (script == "central")
            central.step(value);
        else if (script == "ack_once" && values == 2)
            say("FRAME " + (QByteArray(1, 'A') + value.mid(1, 2)).toHex());
    }
    note("EOF");
    if (script == "stubborn")
        for (;;)
            ::pause();
    return 0;
}
