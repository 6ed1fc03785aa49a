// Calls made while the process has no file descriptors left: Qt reports the
// failure from inside its own connect, and the transport must still complete
// each call once, after Qt has returned, without crashing or leaking sockets.
#include "core/chatclient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int callCount = 200;

// The child: a signed-out client (trusting the system's authorities, so no
// certificate file needs opening per call), then no new descriptor allowed,
// then a pile of calls with no event loop running.
int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ChatClient client;
    client.setServer("127.0.0.1", quint16(qEnvironmentVariableIntValue("VELMOR_CHILD_PORT")), QString());

    // One ordinary call first, so the network and TLS layers are loaded before the limit.
    bool warmed = false;
    client.call({{"op", "ping"}}, [&](const QJsonObject&) { warmed = true; }, [&](const QString&) { warmed = true; });
    const QDeadlineTimer warmDeadline(15000);
    while (!warmed && !warmDeadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The limit sits just above the highest open descriptor (poll refuses more
    // descriptors than the limit), and the holes below it are filled.
    int highest = 0;
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        highest = qMax(highest, name.toInt());
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = rlim_t(highest + 1);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 3;
    while (::dup(0) >= 0) {
    }

    int completed = 0;
    int insideCall = 0;
    int twice = 0;
    QSet<QString> messages;
    QObject::connect(&client, &ChatClient::failed, &client, [&](const QString& reason) { messages.insert(reason); });
    for (int i = 0; i < callCount; ++i) {
        auto returned = std::make_shared<bool>(false);
        auto done = std::make_shared<bool>(false);
        const auto finish = [&completed, &insideCall, &twice, done, returned] {
            if (*done)
                ++twice;
            *done = true;
            ++completed;
            if (!*returned)
                ++insideCall;
        };
        client.call({{"op", "ping"}}, [finish](const QJsonObject&) { finish(); }, [finish](const QString&) { finish(); });
        *returned = true;
    }
    const QDeadlineTimer deadline(30000);
    while (completed < callCount && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QJsonArray texts;
    for (const QString& text : messages)
        texts.append(text);
    const QJsonObject result{{"completed", completed},
                             {"insideCall", insideCall},
                             {"twice", twice},
                             {"messages", texts},
                             {"sockets", int(client.findChildren<QSslSocket*>().size())}};
    QTextStream(stdout) << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}

} // namespace

class DescriptorExhaustionTest : public QObject {
    Q_OBJECT

private slots:
    void callsFailCleanlyWithoutDescriptors()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("The sanitizer runtime opens descriptors of its own (its leak check at exit), which this test leaves none of");
#endif
        // A loopback port nobody listens on: the warm-up call is refused at once.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QTemporaryDir profile;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELMOR_CHILD_PORT", QString::number(port));
        environment.insert("VL_PROFILE_DIR", profile.path());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {"--child"});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QByteArray output = child.readAllStandardOutput();
        qInfo("%s", output.constData());
        const QJsonObject result = QJsonDocument::fromJson(output).object();
        QCOMPARE(result.value("completed").toInt(), callCount);
        QCOMPARE(result.value("twice").toInt(), 0);
        // Completion waits until Qt's connect has returned.
        QCOMPARE(result.value("insideCall").toInt(), 0);
        QCOMPARE(result.value("sockets").toInt(), 0);
        const QJsonArray messages = result.value("messages").toArray();
        QVERIFY(!messages.isEmpty());
        for (const QJsonValue& message : messages)
            QVERIFY2(message.toString().startsWith("网络错误"), qPrintable(message.toString()));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    DescriptorExhaustionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_descriptorexhaustion.moc"
