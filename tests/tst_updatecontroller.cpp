#include "app/mainwindow.h"
#include "support/releasetool.h"
#include "support/testcertificate.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"
#include "updater/releasemanifest.h"
#include "updater/updatecontroller.h"
#include "updater/updatestore.h"

#include <QActionGroup>
#include <QApplication>
#include <QLabel>
#include <QLockFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The update menu of the main window against a local HTTPS release service.

using ReleaseTool::Release;

namespace {

const QString readyText = QStringLiteral("更新已就绪，退出后从原安装位置重新打开即可安装");
const QString downloadFailed = QStringLiteral("下载中断或写入失败，可重新检查更新");
const QString noManifest = QStringLiteral("无法从发行服务取得更新清单：");
const QString busyText = QStringLiteral("正在检查或下载更新");

// A release service: answers GET requests from a table of paths, one request per connection.
class ReleaseServer : public QObject {
public:
    struct Answer {
        Answer(int status = 200, const QByteArray& body = {}, const QByteArray& headers = {})
            : status(status), body(body), headers(headers)
        {
        }
        int status;
        QByteArray body;
        QByteArray headers;
        // Content-Length sent; -1 for the body's size.
        qint64 length = -1;
    };

    bool listen(const TestCertificate& certificate)
    {
        QFile certificateFile(certificate.certificatePath);
        QFile keyFile(certificate.keyPath);
        if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        authority = certificateFile.readAll();
        const QByteArray keyBytes = keyFile.readAll();
        QSslKey key(keyBytes, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(QSslCertificate::fromData(authority, QSsl::Pem));
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(configuration);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
        return server.listen(QHostAddress::LocalHost);
    }

    QUrl origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort())); }

    QMap<QString, Answer> answers;
    QStringList requested;
    QByteArray authority;

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            request->append(socket->readAll());
            if (!request->contains("\r\n\r\n"))
                return;
            const QList<QByteArray> line = request->left(request->indexOf("\r\n")).split(' ');
            const QString path = line.size() > 1 ? QString::fromLatin1(line.at(1)) : QString();
            requested.append(path);
            const Answer answer = answers.value(path, Answer{404, "not here"});
            const qint64 length = answer.length < 0 ? answer.body.size() : answer.length;
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: "
                          + QByteArray::number(length) + "\r\nConnection: close\r\n" + answer.headers + "\r\n");
            socket->write(answer.body);
            socket->disconnectFromHost();
        });
    }

    QSslServer server;
};

// The single-shot interval of the status bar's running message timer, or -1.
int statusTimeout(QMainWindow& window)
{
    for (const QTimer* timer : window.statusBar()->findChildren<QTimer*>()) {
        if (timer->isActive())
            return timer->interval();
    }
    return -1;
}

QStringList downloads()
{
    return QDir(updateStoreDir()).entryList({".download-*"}, QDir::Files | QDir::Hidden);
}

} // namespace

class UpdateControllerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_data;
    QTemporaryDir m_releases;
    ReleaseServer m_server;
    std::unique_ptr<MainWindow> m_window;
    Updates::Controller* m_controller = nullptr;
    Release m_release;
    int m_count = 0;

    QString manifestPath() const { return m_controller->manifestUrl().path(); }
    QString packagePath() const { return manifestPath().replace("manifest.json", m_release.manifest.value("file").toString()); }
    QString shown() const { return m_window->statusBar()->currentMessage(); }

    // Serves a release of `version` as the current one.
    void publish(int version)
    {
        m_release = ReleaseTool::writeRelease(m_releases.filePath(QString::number(++m_count)), version);
        m_server.answers.insert(manifestPath(), {200, m_release.signedManifest});
        m_server.answers.insert(packagePath(), {200, readAll(m_release.packagePath)});
    }

    void openWindow(const QUrl& origin = {})
    {
        m_window = std::make_unique<MainWindow>();
        m_controller = new Updates::Controller(m_window.get(), origin.isEmpty() ? m_server.origin() : origin,
                                               m_server.authority);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    QMenu* updateMenu() const { return menuTitled(m_window.get(), QStringLiteral("软件更新")); }

    int pendingVersion() const { return manifestVersion(readUpdateState().value("pending").toObject()); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_data.isValid() && m_releases.isValid());
        isolateSettings(m_data.filePath("settings"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.filePath("data")));
        qputenv("VL_PROFILE_DIR", QFile::encodeName(m_data.filePath("profile")));
        QDir().mkpath(m_data.filePath("profile"));
        const TestCertificate certificate = TestCertificate::make(m_data.path());
        QVERIFY(certificate.isValid());
        QVERIFY(m_server.listen(certificate));
    }

    void init()
    {
        QDir(updateStoreDir()).removeRecursively();
        QSettings().remove("updates/mode");
        m_server.answers.clear();
        m_server.requested.clear();
    }

    void cleanup()
    {
        m_window.reset();
        m_controller = nullptr;
    }

    void menu_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("marked");
        QTest::newRow("none stored") << QVariant() << 1;
        QTest::newRow("manual") << QVariant(0) << 0;
        QTest::newRow("download") << QVariant(2) << 2;
        QTest::newRow("out of range") << QVariant(3) << -1;
    }

    void menu()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, marked);
        if (stored.isValid())
            QSettings().setValue("updates/mode", stored);
        openWindow();
        QMenu* menu = updateMenu();
        QVERIFY(menu);
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, (QStringList{"立即检查更新", "安装已签名的本地更新包…", "自动更新设置", "下次启动恢复上一个版本…",
                                     "查看更新状态"}));
        QCOMPARE(menu->actions().at(0)->objectName(), QStringLiteral("checkDesktopUpdate"));

        QMenu* modes = menu->actions().at(2)->menu();
        QVERIFY(modes);
        QCOMPARE(modes->actions().size(), 3);
        for (int number = 0; number < 3; ++number)
            QCOMPARE(modes->actions().at(number)->isChecked(), number == marked);
        modes->actions().at(0)->trigger();
        QCOMPARE(QSettings().value("updates/mode"), QVariant(0));
        QVERIFY(modes->actions().at(0)->isChecked());
        modes->actions().at(2)->trigger();
        QCOMPARE(QSettings().value("updates/mode"), QVariant(2));
        QVERIFY(!modes->actions().at(0)->isChecked());

        // The repeating check every six hours runs from the start.
        bool periodic = false;
        for (const QTimer* timer : m_controller->findChildren<QTimer*>())
            periodic = periodic || (timer->isActive() && timer->interval() == 21600000 && !timer->isSingleShot());
        QVERIFY(periodic);
    }

    void interactiveCheckDownloads()
    {
        openWindow();
        publish(10401);
        ModalAnswers answers;
        QString question;
        answers.then([&question](QWidget* dialog) {
            question = dialog->findChild<QLabel*>("qt_msgbox_label")->text();
            clickButton(dialog, "是(&Y)");
        });
        m_window->findChild<QAction*>("checkDesktopUpdate")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(shown(), readyText, 30000);
        QCOMPARE(answers.titles, QStringList{"下载更新"});
        QCOMPARE(question, QStringLiteral("下载经过发行签名验证的构建号 10401？下次启动时安装。"));
        QCOMPARE(statusTimeout(*m_window), 15000);
        QCOMPARE(m_controller->lastMessage(), readyText);
        QCOMPARE(pendingVersion(), 10401);
        QCOMPARE(m_server.requested, (QStringList{manifestPath(), packagePath()}));
        QTRY_COMPARE(downloads(), QStringList());
        QVERIFY(!m_controller->isBusy());
    }

    void interactiveCheckDeclined()
    {
        openWindow();
        publish(10401);
        ModalAnswers answers;
        answers.click("否(&N)");
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(answers.answered, 1, 30000);
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(m_server.requested, QStringList{manifestPath()});
        QCOMPARE(pendingVersion(), 0);
    }

    void automaticCheck_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("pending");
        QTest::newRow("notify") << 1 << QStringLiteral("发现构建号 10401，可从软件更新菜单安装") << 0;
        QTest::newRow("download") << 2 << readyText << 10401;
        QTest::newRow("mode out of range") << 3 << QStringLiteral("发现构建号 10401，可从软件更新菜单安装") << 0;
    }

    void automaticCheck()
    {
        QFETCH(int, mode);
        QFETCH(QString, message);
        QFETCH(int, pending);
        QSettings().setValue("updates/mode", mode);
        openWindow();
        publish(10401);
        ModalAnswers answers;
        m_controller->check(false);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), message, 30000);
        QTRY_VERIFY(!m_controller->isBusy());
        QCOMPARE(answers.titles, QStringList());
        QCOMPARE(pendingVersion(), pending);
        QCOMPARE(m_server.requested.size(), pending ? 2 : 1);
    }

    void manifestRefused_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("size");
        QTest::newRow("65,537 bytes") << 200 << QByteArray() << 65537;
        QTest::newRow("redirect") << 302 << QByteArray("Location: /updates/elsewhere.json\r\n") << 20;
        QTest::newRow("not found") << 404 << QByteArray() << 20;
    }

    void manifestRefused()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, headers);
        QFETCH(int, size);
        openWindow();
        const QByteArray body = QByteArray("{\"manifest\":\"") + QByteArray(size - 16, 'A') + "\"}\n";
        QCOMPARE(body.size(), size);
        m_server.answers.insert(manifestPath(), {status, body, headers});
        m_controller->check(true);
        QTRY_VERIFY_WITH_TIMEOUT(shown().startsWith(noManifest), 30000);
        QVERIFY(shown().size() > noManifest.size());
        QCOMPARE(m_server.requested, QStringList{manifestPath()});
        QVERIFY(!m_controller->isBusy());
    }

    void manifestOfLimitSizeIsRead()
    {
        // Exactly 65,536 bytes reach the signature check.
        openWindow();
        const QByteArray body = QByteArray("{\"manifest\":\"") + QByteArray(65536 - 16, 'A') + "\"}\n";
        m_server.answers.insert(manifestPath(), {200, body});
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("发行签名无效"), 30000);
    }

    void packageOfWrongSize_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("one byte too long") << 1;
        QTest::newRow("one byte too short") << -1;
        QTest::newRow("length promised, body cut") << 0;
    }

    void packageOfWrongSize()
    {
        QFETCH(int, change);
        QSettings().setValue("updates/mode", 2);
        openWindow();
        publish(10401);
        QByteArray package = readAll(m_release.packagePath);
        ReleaseServer::Answer answer{200, package};
        if (change > 0)
            answer.body.append('\0');
        else if (change < 0)
            answer.body.chop(1);
        else
            answer.length = package.size();
        if (change == 0)
            answer.body.chop(1);
        m_server.answers.insert(packagePath(), answer);
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), downloadFailed, 30000);
        QCOMPARE(pendingVersion(), 0);
        QTRY_COMPARE(downloads(), QStringList());
        QVERIFY(!m_controller->isBusy());
    }

    void failedDigest()
    {
        openWindow();
        publish(10401);
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeUpdateState({{"failedDigest", m_release.manifest.value("sha256")}}));

        ModalAnswers answers;
        m_controller->check(false);
        QVERIFY(m_controller->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isBusy(), 30000);
        QCOMPARE(m_server.requested, QStringList{manifestPath()});
        QCOMPARE(shown(), QString());
        QCOMPARE(m_controller->lastMessage(), QString());

        answers.click("否(&N)");
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(answers.answered, 1, 30000);
        QCOMPARE(answers.titles, QStringList{"下载更新"});
    }

    void notACandidate()
    {
        openWindow();
        publish(10400);
        m_controller->check(false);
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isBusy(), 30000);
        QCOMPARE(shown(), QString());
        QCOMPARE(m_controller->lastMessage(), QStringLiteral("已是最新版本或已准备安装"));
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("已是最新版本或已准备安装"), 30000);
    }

    void secondCheckWhileBusy()
    {
        openWindow();
        publish(10400);
        // No question is due; one that comes anyway is declined at once rather than left waiting.
        ModalAnswers answers;
        QAction* check = m_window->findChild<QAction*>("checkDesktopUpdate");
        check->trigger();
        check->trigger();
        QCOMPARE(shown(), busyText);
        QVERIFY2(QTest::qWaitFor([&] { return !m_controller->isBusy(); }, 20000), "the check did not end");
        QCOMPARE(m_server.requested, QStringList{manifestPath()});
        QCOMPARE(answers.titles, QStringList());
    }

    void originNotHttps()
    {
        openWindow(QUrl("http://127.0.0.1:1"));
        const QString text = QStringLiteral("未配置有效的 HTTPS 发行地址");
        m_controller->check(false);
        QCOMPARE(shown(), QString());
        QCOMPARE(m_controller->lastMessage(), text);
        m_controller->check(true);
        QCOMPARE(shown(), text);
        QVERIFY(!m_controller->isBusy());
    }

    void restorePrevious_data()
    {
        QTest::addColumn<bool>("withPending");
        QTest::newRow("pending version") << true;
        QTest::newRow("no pending version") << false;
    }

    void restorePrevious()
    {
        QFETCH(bool, withPending);
        openWindow();
        QVERIFY(QDir().mkpath(updateStoreDir()));
        const QJsonObject active{{"version", 10402}};
        const QJsonObject previous{{"version", 10401}};
        QJsonObject state{{"active", active}, {"previous", previous}, {"highest", 10402}};
        if (withPending)
            state.insert("pending", QJsonObject{{"version", 10403}});
        QVERIFY(writeUpdateState(state));

        ModalAnswers answers;
        answers.click("是(&Y)");
        m_controller->restorePrevious();
        QCOMPARE(answers.titles, QStringList{"恢复版本"});
        QCOMPARE(shown(), QStringLiteral("已保存。请退出并从原安装位置重新打开"));
        const QJsonObject expected = withPending
                                         ? QJsonObject{{"active", active}, {"previous", previous}, {"highest", 10402}}
                                         : QJsonObject{{"active", previous}, {"held", true}, {"highest", 10402}};
        QCOMPARE(readUpdateState(), expected);

        // Declined, nothing changes.
        answers.click("否(&N)");
        m_controller->restorePrevious();
        QCOMPARE(readUpdateState(), expected);
    }

    void restoreWhileLocked()
    {
        openWindow();
        QVERIFY(QDir().mkpath(updateStoreDir()));
        QVERIFY(writeUpdateState({{"pending", QJsonObject{{"version", 10401}}}}));
        QLockFile lock(updateStoreDir() + "/install.lock");
        QVERIFY(lock.tryLock(0));
        ModalAnswers answers;
        answers.click("是(&Y)");
        m_controller->restorePrevious();
        QCOMPARE(shown(), QStringLiteral("暂时无法修改更新状态"));
        QCOMPARE(pendingVersion(), 10401);
    }

    void statusBox()
    {
        openWindow();
        QVERIFY(QDir().mkpath(updateStoreDir()));
        publish(10401);
        QCOMPARE(stageUpdatePackage(m_release.signedManifest, m_release.packagePath), QString());
        QJsonObject state = readUpdateState();
        state.insert("lastFailure", QStringLiteral("已安装的新版无法启动，已恢复可用版本"));
        QVERIFY(writeUpdateState(state));
        m_controller->check(true);
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("已是最新版本或已准备安装"), 30000);

        ModalAnswers answers;
        QString text;
        answers.then([&text](QWidget* dialog) {
            text = dialog->findChild<QLabel*>("qt_msgbox_label")->text();
            const bool saved = saveScreenshot(dialog, "update-status.png");
            qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::Ok)->click();
            QVERIFY(saved);
        });
        m_controller->showStatus();
        QCOMPARE(answers.titles, QStringList{"更新状态"});
        QCOMPARE(text, QStringLiteral("正在运行的构建号 10400\n待安装构建号 10401\n已安装的新版无法启动，已恢复可用版本\n"
                                      "已是最新版本或已准备安装"));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    UpdateControllerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatecontroller.moc"
