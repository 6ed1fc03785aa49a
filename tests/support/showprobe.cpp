// A generic Qt plugin for launch timing: loaded into any Qt program through
// QT_QPA_GENERIC_PLUGINS, it prints the monotonic time at which the first
// window became exposed, then the processor time the process had used by then,
// and ends the process there. With VELMOR_PROBE_MAPPED set to a comma-separated
// list of library names, it then prints "mapped <name>" for each of them that
// is mapped into the process at that moment.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>

namespace {

void printMapped()
{
    const QByteArray names = qgetenv("VELMOR_PROBE_MAPPED");
    if (names.isEmpty())
        return;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return;
    // Each line ends with the path of what is mapped there; names match the file name.
    QList<QByteArray> files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.lastIndexOf('/');
        if (slash >= 0)
            files.append(line.mid(slash + 1));
    }
    for (const QByteArray& name : names.split(',')) {
        for (const QByteArray& file : files) {
            if (!name.isEmpty() && file.startsWith(name)) {
                std::printf("mapped %s\n", name.constData());
                break;
            }
        }
    }
}

class FirstExposure : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed()) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                const long long cpu = (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL
                    + (static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
                std::printf("shown %lld\ncpu %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, cpu);
                printMapped();
                std::fflush(stdout);
                std::_Exit(0);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class ShowProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "showprobe.json")

public:
    QObject* create(const QString&, const QString&) override
    {
        auto* probe = new FirstExposure(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(probe);
        return probe;
    }
};

#include "showprobe.moc"
