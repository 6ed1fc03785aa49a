// The sign-in page on its own, with a real ChatClient against the local chat
// server: server address and trust settings, the server confirmation, the
// settings kept after a sign-in, registration with the recovery-key dialog,
// and a device that waits for approval.

#include "account/accountpage.h"
#include "account/serverendpoint.h"
#include "kit/interfacelanguage.h"
#include "core/chatclient.h"
#include "support/accountpagewindow.h"
#include "support/accountpageprobe.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include "buildsettings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSslCertificate>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace {

// Label of the button that accepts the server confirmation. Tests queue it with ModalAnswers
// before an action that can raise the question, and it has to match the dialog's Chinese text
// exactly.
const QString switchServer = QStringLiteral("切换服务器");
// A new account has no old password: the refusal names the rules alone.
const QString weakPassword = QStringLiteral("密码需包含 12 至 128 个字符，且不能只含空格或包含控制字符。");

// The room a line edit has for its text: inside its frame, padding and margins.
QSize textRoom(QLineEdit* edit)
{
    // The option is filled in by hand so that the style can be asked for the same contents
    // rectangle a line edit uses when it paints itself. The frame width counts only when the edit
    // has a frame, otherwise the room would come out too small.
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    // The editor keeps two pixels free on each side.
    return {contents.width() - margins.left() - margins.right() - 4,
            contents.height() - margins.top() - margins.bottom()};
}

// Whether this text fits the line edit's room, in its own font.
bool textFits(QLineEdit* edit, const QString& text)
{
    // The metrics come from the edit's own font, since a style or a dialog may give the field a
    // different font from the application's.
    const QFontMetrics metrics(edit->font());
    const QSize room = textRoom(edit);
    // Both directions count: a field that is wide enough but lower than one line of text fails
    // too. Equal sizes pass.
    if (room.width() >= metrics.horizontalAdvance(text) && room.height() >= metrics.height())
        return true;
    // QVERIFY reports just that the check was false, so the sizes go to the test log first. A font
    // or style that differs on another machine can then be recognised from the output.
    qWarning() << "room" << room << "for" << metrics.horizontalAdvance(text) << "x" << metrics.height() << "px";
    return false;
}

// Typed into both fields of the unlock dialog in waitingForApproval. It differs from the account
// password, so the two can't be mixed up without a test noticing.
const QString localUnlock = QStringLiteral("local-unlock-1");

// A client with its own profile and the page in its own window.
struct Session {
    // The client is declared before the window because the page in the window works on a reference
    // to it. Members are destroyed in reverse order, so the window and its page go first and the
    // client outlives them.
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<AccountPageWindow> window;

    // The reference belongs to the window and is valid as long as this Session holds it. After a
    // failed open() the window is null, so callers check session.window before they use page(),
    // field() or status().
    AccountPage& page() const { return *window->page; }
    template <class T>
    T* field(const char* name) const
    {
        return named<T>(window->page, name);
    }
    // Reads the text the user sees at this moment. Replies from the server change it later, so
    // tests compare it directly for texts set during a click and wait with QTRY for the rest.
    QString status() const { return field<QLabel>("authStatus")->text(); }
};

// Every recovery key this profile keeps until the user has saved it.
QStringList pendingRecoveryBoxes(ChatClient& client)
{
    QStringList boxes;
    // The box lies somewhere below the profile directory, so the search goes down into
    // subdirectories and matches the exact file name. An empty result means that no key is waiting
    // to be saved.
    QDirIterator files(ChatClientProbe::profileDirectory(client), {"recovery-pending.box"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        boxes << files.next();
    return boxes;
}

// The one shown dialog of this name below the window, or null.
QDialog* shownDialog(QWidget* window, const char* name)
{
    QDialog* found = nullptr;
    // findChildren also returns dialogs that are closed but not deleted yet, because Qt deletes
    // them later from the event loop. Visibility separates the current dialog from such a
    // leftover.
    for (QDialog* dialog : window->findChildren<QDialog*>(QLatin1String(name))) {
        if (dialog->isVisible()) {
            // Two visible dialogs of the same name give null as well, so a test that expects one
            // dialog fails when a second is shown beside it instead of replacing it.
            if (found)
                return nullptr;
            found = dialog;
        }
    }
    return found;
}

} // namespace

// Qt Test runs the private slots: initTestCase once, then init and cleanup around every test row,
// with the _data slots supplying the rows. The directory and the account counter last for the
// whole run, while the bed with its server is rebuilt for each row that needs one. Most tests open
// a Session on the bed, drive the page by object name, and then compare the page, the stored
// settings and what the server received.
class SignInPageTest : public QObject {
    Q_OBJECT

private:
    // Holds the settings, the data and the offline profile of the whole run. QTemporaryDir removes
    // it when the test object is destroyed.
    QTemporaryDir directory;
    // Null while one of the offline tests runs, so localEndpoint(), overrideServer() and open()
    // must not be called from those.
    std::unique_ptr<ClientTestbed> bed;
    // Increases through the whole run and is never reset, so the names built from it, such as
    // page1 and owner2, don't repeat even between tests.
    int accounts = 0;

    // The server's port is asked for on every call because each new bed brings its own server. The
    // result has the same form as the page's endpoint and can go straight into
    // certificateSettingsKey().
    QString localEndpoint() const { return QString("127.0.0.1:%1").arg(bed->server().port()); }

    void overrideServer()
    {
        bed->pointWindowsHere();
    }

    // Runs before and after every test. A test that stops early at a failed check would otherwise
    // pass its server on to the next page that is built.
    static void clearOverrides()
    {
        qunsetenv("VELMOR_SERVER_HOST");
        qunsetenv("VELMOR_SERVER_PORT");
        qunsetenv("VELMOR_CA_FILE");
    }

    // The client comes from the bed and the window is built on it. With shown set, the call waits
    // until the window is exposed, because key and mouse events need a window on the screen. A
    // window that doesn't appear in time gives an empty Session, which is why callers check
    // session.window first. Tests that just read fields or use click() pass false and skip the
    // wait.
    Session open(bool shown = true)
    {
        Session session;
        session.client = bed->newClient();
        session.window = std::make_unique<AccountPageWindow>(*session.client);
        if (shown) {
            session.window->show();
            if (!QTest::qWaitForWindowExposed(session.window.get()))
                return {};
        }
        return session;
    }

    // Two steps, as the server fields sit in a panel inside the login options. Both buttons
    // toggle, so this must be called once on a freshly opened page; a second call would close the
    // panels again.
    static void showServerFields(Session& session)
    {
        session.field<QToolButton>("loginOptions")->click();
        session.field<QToolButton>("connectionToggle")->click();
    }

    // Types a fresh account into the page and starts its registration; the
    // server is confirmed on the way when the page asks.
    bool startRegistration(Session& session, const QString& password, QString* name = nullptr)
    {
        // The counter is raised before use, so the first name in a run is page1. The caller gets
        // the name back when it has to look the account up on the server or sign in again.
        const QString username = QString("page%1").arg(++accounts);
        if (name)
            *name = username;
        auto* identity = session.field<QLineEdit>("identity");
        // The field is cleared first because keyClicks adds to the text that is already there.
        identity->clear();
        QTest::keyClicks(identity, username);
        QTest::keyClicks(session.field<QLineEdit>("password"), password);
        // The answers are queued before the click, because a modal dialog runs inside the click
        // and nothing after that line executes until it closes. If the page doesn't ask, the
        // queued answer is left over, which isn't an error here. A dialog nobody queued an answer
        // for raises unexpected and makes the call return false.
        ModalAnswers answers;
        answers.click(switchServer);
        QTest::mouseClick(session.field<QPushButton>("registerButton"), Qt::LeftButton);
        return answers.unexpected == 0;
    }

    // As above, and waits until the account is signed in.
    bool registerOnPage(Session& session, QString* name = nullptr)
    {
        // The user id stays empty until the client is signed in, so it serves as the sign of
        // success. The wait runs the event loop, which the replies from the server need, and gives
        // up after 20 seconds.
        return startRegistration(session, ClientTestbed::password, name)
            && QTest::qWaitFor([&] { return !session.client->userId().isEmpty(); }, 20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        // Tests clear the settings completely before each row, so they have to point into the
        // temporary directory before the first QSettings is used. Without this the run would wipe
        // the settings of whoever starts it.
        isolateSettings(directory.path() + "/settings");
        // On Linux this is the base of AppLocalDataLocation, the place where imported certificates
        // are stored. certificateImport deletes that folder with its contents, so it must not lie
        // in the user's real data directory.
        qputenv("XDG_DATA_HOME", (directory.path() + "/data").toUtf8());
    }

    void init()
    {
        // The page reads stored hosts, ports and certificates when it is built, so every row
        // starts from empty settings. A row that needs stored values writes them itself.
        QSettings().clear();
        clearOverrides();
        // Tables of the page's own rules need no server.
        static const QSet<QByteArray> offline{"addressForms", "certificateKeyNamesTheEndpoint",
                                              "environmentAndStoredSettings", "oldCertificateKeyMoves"};
        if (offline.contains(QTest::currentTestFunction())) {
            // These tests create a ChatClient directly instead of through the bed, so the profile
            // directory has to be given here to keep it inside the temporary directory.
            qputenv("VL_PROFILE_DIR", (directory.path() + "/offline-profile").toUtf8());
            return;
        }
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
    }

    void cleanup()
    {
        clearOverrides();
        // Sessions are local to the test functions and are gone by now, so no client is left
        // running when its server is taken down.
        bed.reset();
    }

    void addressForms_data()
    {
        // An empty endpoint marks an address that has to be refused. The port column is the port
        // from the spin box or the settings, and it applies when the text names none:
        // "chat.example.org" with 8443 gives port 8443, while "chat.example.org:9000" keeps 9000.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("name") << "chat.example.org" << 8443 << "chat.example.org:8443";
        QTest::newRow("own port and blanks") << "  chat.example.org:9000 " << 8443 << "chat.example.org:9000";
        QTest::newRow("upper case") << "Chat.Example.ORG" << 8443 << "chat.example.org:8443";
        // Different spellings of one address have to end in a single form, because the certificate
        // key is a hash of that text. The leading zeros go here, and in the next row 0:0::1
        // becomes ::1 and gains brackets.
        QTest::newRow("IPv4 canonical") << "127.000.000.001" << 7000 << "127.0.0.1:7000";
        QTest::newRow("bare IPv6") << "0:0::1" << 7000 << "[::1]:7000";
        QTest::newRow("IPv6 in brackets with port") << "[::1]:9000" << 7000 << "[::1]:9000";
        QTest::newRow("IPv6 with scope") << "fe80::1%2" << 7000 << "[fe80::1%2]:7000";
        // A colon without digits is refused and does not fall back to the port beside it. Port 0
        // and port 70000 lie outside 1 to 65535 and are refused as well.
        QTest::newRow("bare colon") << "chat.example.org:" << 8443 << "";
        QTest::newRow("port 0") << "chat.example.org:0" << 8443 << "";
        QTest::newRow("port 70000") << "chat.example.org:70000" << 8443 << "";
        QTest::newRow("user part") << "me@chat.example.org" << 8443 << "";
        QTest::newRow("path") << "chat.example.org/chat" << 8443 << "";
        QTest::newRow("bare query") << "chat.example.org?" << 8443 << "";
        QTest::newRow("fragment") << "chat.example.org#top" << 8443 << "";
        QTest::newRow("blank inside") << "chat example.org" << 8443 << "";
        QTest::newRow("empty") << "   " << 8443 << "";
        // The last rows give a good host with a bad separate port. That port counts here because
        // the text has none of its own, so the whole address is invalid.
        QTest::newRow("stored port out of range") << "chat.example.org" << 99999 << "";
        QTest::newRow("IPv4 with stored port 0") << "127.0.0.1" << 0 << "";
    }

    void addressForms()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        QFETCH(QString, endpoint);
        // The rule is checked twice: first the plain function, then through the page's fields, so
        // that the page can't drift away from it.
        const ServerAddress address = normalizeServerAddress(text, port);
        QCOMPARE(address.valid, !endpoint.isEmpty());
        if (address.valid)
            QCOMPARE(formatEndpoint(address), endpoint);
        // A spin box forces a value into its range, so 99999 or 0 would turn into a different port
        // and the page would rightly show an address as valid that the function refused.
        if (port < 1 || port > 65535)
            return;  // the spin box never holds such a port
        ChatClient client;
        AccountPage page(client);
        named<QLineEdit>(&page, "serverHost")->setText(text);
        named<QSpinBox>(&page, "serverPort")->setValue(port);
        // For a refused address the page returns an empty endpoint, which is what the table holds
        // in those rows, so one comparison covers both cases.
        QCOMPARE(page.endpoint(), endpoint);
    }

    void certificateKeyNamesTheEndpoint()
    {
        // The key is spelled out in the test because paths are already stored under it. If the
        // prefix, the hash or the hashed text changed, certificates saved earlier would no longer
        // be found.
        const QString key = certificateSettingsKey("chat.example.org:8443");
        QCOMPARE(key, QString("server/certificates/")
                          + QCryptographicHash::hash("chat.example.org:8443", QCryptographicHash::Sha256).toHex());
        // The text is hashed as it stands, with no clean-up in this function. Callers must pass
        // the endpoint in its normalized form with brackets, or they read and write another entry.
        QVERIFY(certificateSettingsKey("[::1]:8443") != certificateSettingsKey("::1:8443"));
    }

    void certificateImport_data()
    {
        // The content column is a recipe that the test turns into bytes. The limit is 256 KiB, 256
        // times 1024 or 262,144 bytes: that size still passes and one byte more is refused. A
        // private key is named as the reason even when the file is too large as well.
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("one certificate") << "certificate" << "";
        QTest::newRow("262,144 bytes") << "padded to 262144" << "";
        QTest::newRow("262,145 bytes") << "padded to 262145" << "请选择 256 KiB 以内的 PEM 证书文件。";
        QTest::newRow("private key") << "certificate and key" << "请仅选择公开证书。此文件包含私钥，无法导入。";
        QTest::newRow("oversized private key") << "key padded to 262145"
                                               << "请仅选择公开证书。此文件包含私钥，无法导入。";
        QTest::newRow("no certificate") << "text" << "请选择 256 KiB 以内的 PEM 证书文件。";
        QTest::newRow("missing file") << "missing" << "无法读取所选证书。";
    }

    void certificateImport()
    {
        QFETCH(QString, content);
        QFETCH(QString, error);
        const QByteArray certificate = readAll(bed->certificatePath());
        const QByteArray key = readAll(bed->directory() + "/server.key");
        QVERIFY(!certificate.isEmpty() && !key.isEmpty());
        // Stays empty for the row "missing", where no file is written.
        QByteArray bytes;
        if (content == "certificate")
            bytes = certificate;
        else if (content.startsWith("padded to "))
            bytes = certificate + QByteArray(content.mid(10).toInt() - certificate.size(), '\n');
        else if (content == "certificate and key")
            bytes = certificate + key;
        else if (content == "key padded to 262145")
            bytes = certificate + key + QByteArray(262145 - certificate.size() - key.size(), '\n');
        else if (content == "text")
            bytes = "not a certificate\n";
        const QString source = bed->directory() + "/chosen.pem";
        QFile::remove(source);
        if (content != "missing")
            QVERIFY(writeRaw(source, bytes));

        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/certificates";
        // The folder outlives the row, as the data directory is shared by the whole run. It has to
        // be empty here, or files from earlier rows would spoil the checks on what this import
        // left behind.
        QDir(folder).removeRecursively();
        const CertificateImport imported = importCertificateFile(source);
        QCOMPARE(imported.error, error);
        if (!error.isEmpty()) {
            // A refused import must leave nothing on the disk. Hidden files are listed too, so
            // that a temporary file left behind would be found.
            QVERIFY(imported.path.isEmpty());
            QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
            return;
        }
        // The certificates alone, re-encoded, under the digest of what is stored.
        const QByteArray stored = readAll(imported.path);
        // What is stored is the certificate written out again, not a copy of the chosen file. The
        // padding from the row with 262,144 bytes is therefore gone, and both accepted rows end
        // with the same bytes.
        QCOMPARE(stored, QSslCertificate::fromData(certificate, QSsl::Pem).first().toPem());
        QCOMPARE(imported.path, folder + "/" + QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex()
                                    + ".pem");
        // The same certificates again, written differently, are the same file.
        QVERIFY(writeRaw(source, "comment\n" + certificate));
        QCOMPARE(importCertificateFile(source).path, imported.path);
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
    }

    void importThroughThePage()
    {
        Session session = open();
        QVERIFY(session.window);
        auto* host = session.field<QLineEdit>("serverHost");
        // A valid host is needed before the import, because the chosen path is saved under the key
        // of the endpoint shown at that moment, here chat.example.org:8443.
        host->setText("chat.example.org");
        auto* path = session.field<QLineEdit>("certificatePath");
        QVERIFY(path->text().isEmpty());

        // A file with a private key is refused on the status line.
        const QString withKey = bed->directory() + "/with-key.pem";
        QVERIFY(writeRaw(withKey, readAll(bed->certificatePath()) + readAll(bed->directory() + "/server.key")));
        // Opens the file dialog from the page and chooses the given file in it. The dialog is
        // answered while click() is still running, so the count can be checked right after it. The
        // file name is captured by value, as the answer runs later from the queue.
        const auto choose = [&](const QString& file) {
            ModalAnswers answers;
            answers.then([file](QWidget* dialog) {
                auto* files = qobject_cast<QFileDialog*>(dialog);
                QVERIFY(files);
                QCOMPARE(files->windowTitle(), QString("选择服务器信任证书"));
                // The folder the dialog remembers may be gone by now.
                files->setDirectory(QFileInfo(file).absolutePath());
                files->selectFile(file);
                // QFileDialog redeclares accept() as protected, while it is public in QDialog. The
                // cast makes the call possible, and as the function is virtual the file dialog's
                // own version still runs.
                static_cast<QDialog*>(files)->accept();
            });
            session.field<QToolButton>("browseCertificate")->click();
            QCOMPARE(answers.answered, 1);
        };
        choose(withKey);
        QCOMPARE(session.status(), QString("请仅选择公开证书。此文件包含私钥，无法导入。"));
        QVERIFY(path->text().isEmpty());

        // A good one lands in the field and is kept for this server.
        choose(bed->certificatePath());
        // The field shows the imported copy in the certificates folder and not the file that was
        // picked, so moving or deleting the original later does no harm.
        QVERIFY(path->text().endsWith(".pem"));
        QVERIFY(path->text().contains("/certificates/"));
        QCOMPARE(QSettings().value(certificateSettingsKey("chat.example.org:8443")).toString(), path->text());
    }

    void environmentAndStoredSettings_data()
    {
        // An invalid QVariant means that the value isn't set, which is different from being set to
        // something unusable. The shown column is what the spin box ends up with.
        QTest::addColumn<QVariant>("environmentPort");
        QTest::addColumn<QVariant>("storedPort");
        QTest::addColumn<int>("shown");
        // A variable that is set wins over the stored port even when it is no number: the field
        // shows 1, the lowest port, and not 7443. Too large a number such as 99999 is cut to
        // 65535.
        QTest::newRow("environment not a number") << QVariant("abc") << QVariant(7443) << 1;
        QTest::newRow("environment 99999") << QVariant("99999") << QVariant() << 65535;
        // This number is 2 to the power of 32 plus 1 and doesn't fit into a 32-bit int.
        QTest::newRow("environment beyond int") << QVariant("4294967297") << QVariant() << 1;
        QTest::newRow("environment wins") << QVariant("9000") << QVariant(7443) << 9000;
        QTest::newRow("stored") << QVariant() << QVariant(7443) << 7443;
        QTest::newRow("stored text") << QVariant() << QVariant("x") << 1;
        QTest::newRow("nothing") << QVariant() << QVariant() << 8443;
    }

    void environmentAndStoredSettings()
    {
        QFETCH(QVariant, environmentPort);
        QFETCH(QVariant, storedPort);
        QFETCH(int, shown);
        QSettings settings;
        settings.setValue("server/host", "stored.example.org");
        if (storedPort.isValid())
            settings.setValue("server/port", storedPort);
        // Set before the page is built, since the page fills its fields in the constructor. The
        // host has no variable in these rows, so it comes from the settings whatever the port
        // does.
        if (environmentPort.isValid())
            qputenv("VELMOR_SERVER_PORT", environmentPort.toByteArray());
        ChatClient client;
        AccountPage page(client);
        QCOMPARE(named<QSpinBox>(&page, "serverPort")->value(), shown);
        QCOMPARE(named<QLineEdit>(&page, "serverHost")->text(), QString("stored.example.org"));
    }

    void oldCertificateKeyMoves_data()
    {
        // The certificate used to sit under one key for every server. It moves to the key of the
        // stored server when host and port are both stored and valid and that key is still free.
        // In the other rows the old path is dropped, because it can't be told which server it
        // belonged to.
        QTest::addColumn<QVariant>("host");
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("kept");
        QTest::newRow("moved") << QVariant("stored.example.org") << QVariant(7443) << "" << "/old/ca.pem";
        QTest::newRow("own key stays") << QVariant("stored.example.org") << QVariant(7443) << "/own/ca.pem"
                                       << "/own/ca.pem";
        QTest::newRow("no stored port") << QVariant("stored.example.org") << QVariant() << "" << "";
        QTest::newRow("no stored host") << QVariant() << QVariant(7443) << "" << "";
        QTest::newRow("invalid host") << QVariant("bad host") << QVariant(7443) << "" << "";
    }

    void oldCertificateKeyMoves()
    {
        QFETCH(QVariant, host);
        QFETCH(QVariant, port);
        QFETCH(QString, existing);
        QFETCH(QString, kept);
        const QString key = certificateSettingsKey("stored.example.org:7443");
        {
            QSettings settings;
            settings.setValue("server/ca", "/old/ca.pem");
            if (host.isValid())
                settings.setValue("server/host", host);
            if (port.isValid())
                settings.setValue("server/port", port);
            if (!existing.isEmpty())
                settings.setValue(key, existing);
        }
        ChatClient client;
        AccountPage page(client);
        QSettings settings;
        // The old key has to disappear in every row, also where nothing was moved, so that the
        // move happens once and can't bring back a path the user has replaced since.
        QVERIFY(!settings.contains("server/ca"));
        QCOMPARE(settings.value(key).toString(), kept);
        // Lists every certificate entry, so a path moved to the key of some other endpoint is
        // noticed too. Checking just the expected key would miss that.
        const QStringList certificates = [&] {
            settings.beginGroup("server/certificates");
            const QStringList keys = settings.childKeys();
            settings.endGroup();
            return keys;
        }();
        QCOMPARE(certificates.size(), kept.isEmpty() ? 0 : 1);
        // The moved path shows when the page opens on that server.
        if (host == QVariant("stored.example.org") && port.isValid())
            QCOMPARE(named<QLineEdit>(&page, "certificatePath")->text(), kept);
    }

    void certificateFollowsTheServer()
    {
        Session session = open();
        QVERIFY(session.window);
        auto* host = session.field<QLineEdit>("serverHost");
        auto* port = session.field<QSpinBox>("serverPort");
        auto* path = session.field<QLineEdit>("certificatePath");
        auto* destination = session.field<QLabel>("destination");
        const QString builtIn = QStringLiteral(VELMOR_CHAT_HOST);
        QCOMPARE(host->text(), builtIn);
        QCOMPARE(port->value(), 8443);
        // The destination line stays hidden for the built-in server without a certificate of its
        // own. It shows up when the host, the port or the certificate differs from that.
        QVERIFY(destination->isHidden());
        QVERIFY(session.field<QWidget>("loginOptionsPanel")->isHidden());
        QVERIFY(session.field<QWidget>("connectionSettings")->isHidden());
        QVERIFY(saveScreenshot(session.window.get(), "account-page.png"));
        showServerFields(session);
        QVERIFY(session.field<QWidget>("connectionSettings")->isVisible());

        host->setText("a.example.org");
        QVERIFY(!destination->isHidden());
        QCOMPARE(destination->text(), QString("服务器  a.example.org:8443"));
        // The path is saved as it is typed, without a sign-in or a button, under the endpoint
        // shown at the time. Going to b.example.org and back proves that the field follows the
        // server and that no path leaks from one to the other.
        QTest::keyClicks(path, "/a/ca.pem");
        QCOMPARE(QSettings().value(certificateSettingsKey("a.example.org:8443")).toString(), QString("/a/ca.pem"));
        host->setText("b.example.org");
        QVERIFY(path->text().isEmpty());
        host->setText("a.example.org");
        QCOMPARE(path->text(), QString("/a/ca.pem"));
        host->clear();
        // An address that isn't valid gives an empty endpoint, and the destination line then asks
        // for a valid one instead of showing half an address.
        QCOMPARE(session.page().endpoint(), QString());
        QCOMPARE(destination->text(), QString("请输入有效的服务器地址"));

        // A certificate for the built-in server shows the destination too;
        // restoring the default removes it.
        host->setText(builtIn.toUpper());
        QVERIFY(destination->isHidden());
        path->setText("/built-in/ca.pem");
        QVERIFY(!destination->isHidden());
        QVERIFY(QSettings().contains(certificateSettingsKey(builtIn + ":8443")));
        // The page moves to another server first, so the restore has something to undo: host,
        // port, password and the certificate saved for the built-in server. That last one has to
        // leave the settings, or the field would fill again as soon as the host is back.
        host->setText("a.example.org");
        port->setValue(9000);
        session.field<QLineEdit>("password")->setText("secret");
        session.field<QPushButton>("restoreServer")->click();
        QCOMPARE(host->text(), builtIn);
        QCOMPARE(port->value(), 8443);
        QVERIFY(path->text().isEmpty());
        QVERIFY(session.field<QLineEdit>("password")->text().isEmpty());
        QVERIFY(!QSettings().contains(certificateSettingsKey(builtIn + ":8443")));
        QVERIFY(destination->isHidden());
    }

    void serverConfirmation()
    {
        Session session = open();
        QVERIFY(session.window);
        showServerFields(session);
        session.field<QLineEdit>("serverHost")->setText("127.0.0.1");
        session.field<QSpinBox>("serverPort")->setValue(bed->server().port());
        session.field<QLineEdit>("certificatePath")->setText(bed->certificatePath());
        auto* test = session.field<QPushButton>("testConnection");
        // Counts what the server received, so it tells a request that was sent apart from a status
        // text that merely says so.
        const auto pings = [&] { return bed->server().receivedFor("ping").size(); };

        // Declined: nothing reaches the server and nothing is said.
        {
            ModalAnswers answers;
            QString text;
            // The text is copied out and compared after the click, because the box may be gone by
            // then.
            answers.then([&text](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                QCOMPARE(box->windowTitle(), QString("确认服务器"));
                text = box->text();
                clickButton(box, "取消");
            });
            test->click();
            QCOMPARE(answers.answered, 1);
            QCOMPARE(text, QString("连接 %1 后，该服务器的运营者可获知你的 IP 地址及账号。请使用独立密码。好友和聊天记录保存在各自的服务器。")
                               .arg(localEndpoint()));
        }
        // Declining must leave the page as it was: no status text and a card that can still be
        // used.
        QVERIFY(session.status().isEmpty());
        QVERIFY(session.field<QWidget>("accountCard")->isEnabled());
        // Escape declines as well.
        {
            ModalAnswers answers;
            answers.then([](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
            test->click();
            QCOMPARE(answers.answered, 1);
        }
        // Checked after both refusals. The connection count is the stronger test, since even an
        // opened connection would show the server this machine's address before the user agreed.
        QCOMPARE(pings(), 0);
        QCOMPARE(bed->server().connectionCount(), 0);

        // Accepted once, then trusted until the server fields change.
        {
            ModalAnswers answers;
            answers.click(switchServer);
            test->click();
            QCOMPARE(answers.answered, 1);
            // This text is set during the click. The result arrives later through the event loop,
            // so the next check waits for it.
            QCOMPARE(session.status(), QString("正在检查 TLS 连接…"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(session.status(), QString("服务器证书和协议版本验证通过。"), 20000);
        QCOMPARE(pings(), 1);
        {
            // No answer is queued, so a second confirmation would be counted as unexpected.
            ModalAnswers answers;
            test->click();
            QTRY_COMPARE_WITH_TIMEOUT(pings(), 2, 20000);
            QCOMPARE(answers.unexpected, 0);
        }
        // The card is disabled while the check runs, and a disabled field ignores keys. Without
        // this wait the typing below could be lost and the page would have no reason to ask again.
        QTRY_VERIFY_WITH_TIMEOUT(session.field<QWidget>("accountCard")->isEnabled(), 20000);

        // A keystroke that leaves the same text still asks again.
        QTest::keyClick(session.field<QLineEdit>("serverHost"), Qt::Key_End);
        QTest::keyClick(session.field<QLineEdit>("serverHost"), Qt::Key_1);
        QTest::keyClick(session.field<QLineEdit>("serverHost"), Qt::Key_Backspace);
        {
            ModalAnswers answers;
            answers.click("取消");
            test->click();
            QCOMPARE(answers.answered, 1);
        }
        QCOMPARE(pings(), 2);
    }

    void builtInServerConfirmation_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("certificate");
        // An empty text means that the page must not ask. The built-in server needs no
        // confirmation as long as the host, the port and the certificate are the built-in ones; a
        // certificate of the user's own brings a different question than a different port does.
        QTest::addColumn<QString>("asked");
        const QString builtIn = QStringLiteral(VELMOR_CHAT_HOST);
        QTest::newRow("built-in in capitals") << builtIn.toUpper() << 8443 << "" << "";
        QTest::newRow("built-in with certificate")
            << builtIn << 8443 << "/custom/ca.pem"
            << QString("已为 %1 选择自定义信任证书。请确认这是你要使用的证书。").arg(builtIn + ":8443");
        QTest::newRow("built-in host, other port")
            << builtIn << 9443 << ""
            << QString("连接 %1 后，该服务器的运营者可获知你的 IP 地址及账号。请使用独立密码。好友和聊天记录保存在各自的服务器。")
                   .arg(builtIn + ":9443");
    }

    void builtInServerConfirmation()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, certificate);
        QFETCH(QString, asked);
        Session session = open(false);
        session.field<QLineEdit>("serverHost")->setText(host);
        session.field<QSpinBox>("serverPort")->setValue(port);
        session.field<QLineEdit>("certificatePath")->setText(certificate);
        // Nothing may leave this machine: the client already has this server,
        // and the policy request is barred, so it fails before connecting.
        const ServerAddress address = normalizeServerAddress(host, port);
        session.client->setServer(address.host, address.port, certificate);
        // Blocks this request for the next 600 seconds, far longer than the test takes. The client
        // then refuses it on its own and reports that on the status line.
        ChatClientProbe::rateLimits(*session.client)["service_policy"] = QDateTime::currentSecsSinceEpoch() + 600;
        ModalAnswers answers;
        QString text;
        answers.then([&text](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            text = box ? box->text() : QString("not a message box");
            // Declined, so that nothing leaves for a server that is not there.
            clickButton(dialog, "取消");
        });
        // The policy request is the one action that leaves the card enabled.
        session.field<QPushButton>("servicePolicy")->click();
        QCOMPARE(text, asked);
        // Asked: declined and nothing requested. Not asked: the request was made.
        QCOMPARE(answers.waiting(), asked.isEmpty() ? 1 : 0);
        // The text beginning with these characters is the client's refusal because of the limit
        // set above. It appears when the request was really made, so it must be missing after the
        // user declined.
        QCOMPARE(session.status().startsWith("请在"), asked.isEmpty());
    }

    // A server given for one run never becomes the stored one; what the user
    // typed is kept.
    // A changed endpoint shows its own certificate field, so editing the host
    // or the port means typing the certificate again.
    void settingsKeptAfterSignIn_data()
    {
        QTest::addColumn<bool>("editHost");
        QTest::addColumn<bool>("editPort");
        QTest::addColumn<bool>("editCertificate");
        QTest::newRow("overrides left alone") << false << false << false;
        QTest::newRow("every field edited") << true << true << true;
        // The certificate is edited along with the port, because the changed port switches the
        // field to another endpoint and the path has to be typed again before the connection can
        // be trusted.
        QTest::newRow("port edited") << false << true << true;
        QTest::newRow("certificate edited") << false << false << true;
    }

    void settingsKeptAfterSignIn()
    {
        QFETCH(bool, editHost);
        QFETCH(bool, editPort);
        QFETCH(bool, editCertificate);
        const QString storedEndpoint = "stored.example.org:7443";
        {
            // The stored server is deliberately different from the one in the environment, so each
            // check afterwards can tell which of the two was written.
            QSettings settings;
            settings.setValue("server/host", "stored.example.org");
            settings.setValue("server/port", 7443);
            settings.setValue(certificateSettingsKey(storedEndpoint), "/stored/ca.pem");
        }
        overrideServer();
        const int port = bed->server().port();
        {
            Session session = open();
            QVERIFY(session.window);
            QCOMPARE(session.field<QLineEdit>("serverHost")->text(), QString("127.0.0.1"));
            QCOMPARE(session.field<QSpinBox>("serverPort")->value(), port);
            QCOMPARE(session.field<QLineEdit>("certificatePath")->text(), bed->certificatePath());
            showServerFields(session);
            if (editHost) {
                // The same host is typed again. The final text is equal to the override, so what
                // counts for storing it is that the user edited the field.
                auto* host = session.field<QLineEdit>("serverHost");
                host->clear();
                QTest::keyClicks(host, "127.0.0.1");
            }
            if (editPort) {
                // Setting the value the box already holds would emit no change, so the port goes
                // up by one and back to count as edited.
                session.field<QSpinBox>("serverPort")->setValue(port + 1);
                session.field<QSpinBox>("serverPort")->setValue(port);
            }
            if (editCertificate) {
                auto* path = session.field<QLineEdit>("certificatePath");
                path->clear();
                QTest::keyClicks(path, bed->certificatePath());
            }
            // The settings are compared after a successful sign-in, and the inner block then
            // destroys the page, so whatever it writes while closing is included in the checks.
            QVERIFY2(registerOnPage(session), qPrintable(session.status()));
        }

        QSettings settings;
        // Host and port are judged separately. In the row "port edited" the stored host stays
        // stored.example.org while the port becomes that of the test server.
        QCOMPARE(settings.value("server/host").toString(), editHost ? QString("127.0.0.1") : QString("stored.example.org"));
        QCOMPARE(settings.value("server/port").toInt(), editPort ? port : 7443);
        QCOMPARE(settings.value(certificateSettingsKey(localEndpoint())).toString(),
                 editCertificate ? bed->certificatePath() : QString());
        QCOMPARE(settings.value(certificateSettingsKey(storedEndpoint)).toString(), QString("/stored/ca.pem"));

        // The next start without the overrides shows what is stored.
        clearOverrides();
        Session later = open(false);
        const QString host = editHost ? "127.0.0.1" : "stored.example.org";
        const int shownPort = editPort ? port : 7443;
        QCOMPARE(later.field<QLineEdit>("serverHost")->text(), host);
        QCOMPARE(later.field<QSpinBox>("serverPort")->value(), shownPort);
        const QString endpoint = QString("%1:%2").arg(host).arg(shownPort);
        // The certificate follows the pair that is now stored. With just the port edited the
        // endpoint is stored.example.org with the test server's port, which matches neither known
        // endpoint, so the field is empty. With every field edited it is the local endpoint and
        // the typed path returns.
        QCOMPARE(later.field<QLineEdit>("certificatePath")->text(),
                 endpoint == storedEndpoint ? QString("/stored/ca.pem")
                                            : (endpoint == localEndpoint() ? bed->certificatePath() : QString()));
    }

    void registerWithRecoveryKeyDialog()
    {
        overrideServer();
        Session session = open();
        QVERIFY(session.window);
        // Set up before the registration, since the signal is sent during it and a later spy would
        // miss the key.
        QSignalSpy codes(session.client.get(), &ChatClient::recoveryKeyGenerated);
        QString username;
        QVERIFY2(registerOnPage(session, &username), qPrintable(session.status()));
        QVERIFY(session.status().isEmpty());
        QVERIFY(session.field<QLineEdit>("password")->text().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(shownDialog(session.window.get(), "accountRecoveryKey"), 20000);
        // QPointer turns null when the dialog is deleted, so the test can see below that the first
        // dialog is really gone and not just hidden.
        QPointer<QDialog> first = shownDialog(session.window.get(), "accountRecoveryKey");
        QCOMPARE(first->windowTitle(), QString("保存账户恢复密钥"));
        // The dialog must not be modal: a modal one would block the sign-in that is still
        // finishing and count as unexpected for ModalAnswers.
        QVERIFY(!first->isModal());
        auto* code = named<QLineEdit>(first.data(), "recoveryCode");
        QCOMPARE(code->text(), codes.first().first().toString());
        QCOMPARE(code->text().size(), 53);
        QCOMPARE(code->echoMode(), QLineEdit::Password);
        // The whole key fits its field, hidden as dots and shown.
        const QChar mask(code->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, code));
        QVERIFY(textFits(code, QString(code->text().size(), mask)));
        QVERIFY(textFits(code, code->text()));
        QVERIFY(clickButton(first, "显示密钥"));
        QCOMPARE(code->echoMode(), QLineEdit::Normal);
        QVERIFY(clickButton(first, "隐藏密钥"));
        QCOMPARE(code->echoMode(), QLineEdit::Password);
        QCOMPARE(pendingRecoveryBoxes(*session.client).size(), 1);

        // A second delivery replaces the dialog.
        emit session.client->recoveryKeyGenerated(code->text());
        QTRY_VERIFY(!first);
        QVERIFY(shownDialog(session.window.get(), "accountRecoveryKey"));
        QCOMPARE(session.window->findChildren<QDialog*>("accountRecoveryKey").size(), 1);

        // Signing out closes it and the key stays pending for the next sign-in.
        session.client->logout();
        QTRY_VERIFY(session.window->findChildren<QDialog*>("accountRecoveryKey").isEmpty());
        // Signing out is not the same as saving. The file stays in the profile, and the next
        // sign-in offers the key again from there.
        QCOMPARE(pendingRecoveryBoxes(*session.client).size(), 1);
        QTest::keyClicks(session.field<QLineEdit>("password"), ClientTestbed::password);
        {
            ModalAnswers answers;
            // Return in the password field starts the sign-in as the button does. The server was
            // accepted during registration and the fields haven't changed since, so no
            // confirmation may appear.
            QTest::keyClick(session.field<QLineEdit>("password"), Qt::Key_Return);
            QCOMPARE(answers.unexpected, 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(shownDialog(session.window.get(), "accountRecoveryKey"), 20000);
        QVERIFY(!session.client->userId().isEmpty());

        // Saved separately: the key leaves this device and is not offered again.
        auto* saved = named<QPushButton>(shownDialog(session.window.get(), "accountRecoveryKey"), "recoveryKeySaved");
        QCOMPARE(saved->text(), QString("我已单独保存"));
        saved->click();
        QTRY_VERIFY(session.window->findChildren<QDialog*>("accountRecoveryKey").isEmpty());
        // The button is the point at which the stored key is deleted. From here on the key exists
        // nowhere on this device, so a sign-in afterwards has nothing to offer.
        QVERIFY(pendingRecoveryBoxes(*session.client).isEmpty());

        session.client->logout();
        // Emptied so that the check at the end covers the last sign-in alone.
        codes.clear();
        QCOMPARE(session.field<QLineEdit>("identity")->text(), username);
        QTest::keyClicks(session.field<QLineEdit>("password"), ClientTestbed::password);
        QTest::mouseClick(session.field<QPushButton>("loginButton"), Qt::LeftButton);
        QCOMPARE(session.status(), QString("正在登录…"));
        // Return while the sign-in runs starts nothing more.
        QTest::keyClick(session.field<QLineEdit>("password"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!session.client->userId().isEmpty(), 20000);
        // Two of the three logins follow the two sign-outs and the remaining one belongs to the
        // registration. A fourth would mean that Return during the running sign-in sent another
        // request.
        QCOMPARE(bed->server().receivedFor("login").size(), 3);
        QVERIFY(codes.isEmpty());
        QVERIFY(session.window->findChildren<QDialog*>("accountRecoveryKey").isEmpty());
    }

    // The local server holds registration to the account password rule, as it
    // does a password change, and the page shows the transport's text for it.
    void registrationPasswordRule_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("five characters") << "short" << false;
        // The limits are tested from both sides: 11 and 129 characters are refused, 12 and 128 are
        // accepted. Twelve spaces are long enough but hold nothing else, so they fail on the
        // second part of the rule.
        QTest::newRow("eleven characters") << QString(11, 'a') << false;
        QTest::newRow("only spaces") << QString(12, ' ') << false;
        QTest::newRow("129 characters") << QString(129, 'a') << false;
        QTest::newRow("twelve characters") << "twelve chars" << true;
        QTest::newRow("128 characters") << QString(128, 'b') << true;
    }

    void registrationPasswordRule()
    {
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        overrideServer();
        Session session = open();
        QVERIFY(session.window);
        QSignalSpy failed(session.client.get(), &ChatClient::failed);
        QString username;
        // Success here means that the page raised no unexpected dialog. Whether the server accepts
        // the password is known later, from the user id or the failed signal.
        QVERIFY(startRegistration(session, password, &username));
        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(!session.client->userId().isEmpty(), 20000);
            QVERIFY(bed->server().accountByName(username));
            return;
        }
        // The page shows the reason the client gave, which names the rule.
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 20000);
        QCOMPARE(failed.first().first().toString(), weakPassword);
        QCOMPARE(session.status(), weakPassword);
        QVERIFY(session.field<QWidget>("accountCard")->isEnabled());
        QVERIFY(session.client->userId().isEmpty());
        // One request reached the server, so the refusal came from there and the page didn't try
        // again by itself. The account must not exist afterwards.
        QCOMPARE(bed->server().receivedFor("register").size(), 1);
        QVERIFY(!bed->server().accountByName(username));
    }

    // A dialog the page makes after the window's texts were captured follows a
    // switch of the interface language as well.
    void recoveryKeyDialogFollowsTheLanguage()
    {
        overrideServer();
        Session session = open();
        QVERIFY(session.window);
        QVERIFY(registerOnPage(session));
        QTRY_VERIFY_WITH_TIMEOUT(shownDialog(session.window.get(), "accountRecoveryKey"), 20000);
        QPointer<QDialog> dialog = shownDialog(session.window.get(), "accountRecoveryKey");
        auto* saved = named<QPushButton>(dialog.data(), "recoveryKeySaved");
        // The guard runs on every way out, including a failed QVERIFY, which returns from the
        // function. The other tests compare Chinese texts and would fail if the interface stayed
        // in English.
        const auto restore = qScopeGuard([] { setInterfaceLanguage("zh-Hans"); });
        QVERIFY(setInterfaceLanguage("en"));
        // The title changes through the event loop, so the first check after each switch waits.
        // Once it has changed, the other texts are compared directly.
        QTRY_COMPARE(dialog->windowTitle(), QString("Save account recovery key"));
        QCOMPARE(saved->text(), QString("I’ve saved it separately"));
        // The toggle is tried in English because its label changes with every click, so both texts
        // need a translation and not just the one shown during the switch.
        QVERIFY(clickButton(dialog, "Show key"));
        QVERIFY(clickButton(dialog, "Hide key"));
        const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(),
                            [](QLabel* label) { return label->text().startsWith("When replacing a device"); }));
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(dialog->windowTitle(), QString("保存账户恢复密钥"));
        QCOMPARE(saved->text(), QString("我已单独保存"));
    }

    // At the page's default width the port field shows its longest value whole.
    void portFieldFitsItsDigits()
    {
        Session session = open();
        QVERIFY(session.window);
        showServerFields(session);
        auto* port = session.field<QSpinBox>("serverPort");
        // 65535 is the highest port and has five digits, as many as any port can have. The text is
        // measured in the line edit inside the spin box, since the arrows take part of the outer
        // width.
        port->setValue(65535);
        QTRY_VERIFY(port->isVisible());
        QLineEdit* editor = port->findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QString("65535"));
        QVERIFY(textFits(editor, editor->text()));
    }

    void emptyFieldsAndRecoveryPrompt_data()
    {
        // Cancelling, an empty answer and an answer of blanks must all end the same way, with
        // nothing sent. The cancelled row carries a text to show that a rejected dialog's content
        // is ignored.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancelled") << "VLR1-whatever" << false;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks") << "   " << true;
    }

    void emptyFieldsAndRecoveryPrompt()
    {
        QFETCH(QString, answer);
        QFETCH(bool, accept);
        overrideServer();
        Session session = open();
        QVERIFY(session.window);
        session.field<QToolButton>("loginOptions")->click();
        QCOMPARE(session.field<QToolButton>("loginOptions")->arrowType(), Qt::DownArrow);
        // Both actions need an existing account and check the fields before they ask anything, so
        // no dialog appears here and no answers are queued. The login button has a text of its own
        // for the same case.
        for (const char* button : {"enrollDevice", "recoverDevice"}) {
            session.field<QPushButton>(button)->click();
            QCOMPARE(session.status(), QString("先输入已有账号和密码。"));
        }
        session.field<QPushButton>("loginButton")->click();
        QCOMPARE(session.status(), QString("请输入账号和密码。"));

        QTest::keyClicks(session.field<QLineEdit>("identity"), "someone");
        QTest::keyClicks(session.field<QLineEdit>("password"), ClientTestbed::password);
        ModalAnswers answers;
        // The order of the queue is the order in which the page has to ask: the server first, then
        // the recovery key. The key is therefore not requested for a server the user has not
        // accepted.
        answers.click(switchServer);
        QString label;
        answers.then([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            QVERIFY(input);
            label = input->labelText();
            // The recovery key is entered hidden, like a password.
            QCOMPARE(input->textEchoMode(), QLineEdit::Password);
            input->setTextValue(answer);
            accept ? input->accept() : input->reject();
        });
        session.field<QPushButton>("recoverDevice")->click();
        QCOMPARE(answers.answered, 2);
        QCOMPARE(label, QString("输入注册时保存的账户恢复密钥。"));
        QVERIFY(session.field<QWidget>("accountCard")->isEnabled());
        // Even with the server accepted, no connection is opened, because the missing key ends the
        // recovery before any request.
        QCOMPARE(bed->server().connectionCount(), 0);
    }

    void waitingForApproval_data()
    {
        QTest::addColumn<int>("pairingVersion");
        QTest::newRow("login request") << 2;
        QTest::newRow("pairing link") << 1;
    }

    void waitingForApproval()
    {
        QFETCH(int, pairingVersion);
        // The owner registers first and becomes the signed-in device of the account. The page then
        // uses a second client with its own profile, which the server treats as a new device that
        // has to wait.
        auto owner = bed->newClient();
        const QString username = QString("owner%1").arg(++accounts);
        QVERIFY(bed->registerAccount(*owner, username));
        // Set after the owner is registered and before the page connects, as it decides which of
        // the two ways to approve a device the page is offered.
        bed->server().setPairingVersion(pairingVersion);

        overrideServer();
        Session session = open();
        QVERIFY(session.window);
        QTest::keyClicks(session.field<QLineEdit>("identity"), username);
        QTest::keyClicks(session.field<QLineEdit>("password"), ClientTestbed::password);
        session.field<QToolButton>("loginOptions")->click();
        // Keeping the credentials needs a local unlock password, which is why a second dialog
        // follows the server confirmation. Both of its fields get the same text, as the second one
        // repeats the first.
        session.field<QCheckBox>("retainCredential")->click();
        ModalAnswers answers;
        answers.click(switchServer);
        answers.then([](QWidget* dialog) {
            QTest::keyClicks(named<QLineEdit>(dialog, "localUnlockPassword"), localUnlock);
            QTest::keyClicks(named<QLineEdit>(dialog, "repeatUnlockPassword"), localUnlock);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        auto* pairing = session.field<QPushButton>("pairingCode");
        auto* key = session.field<QLineEdit>("enrollmentKey");
        // With version 2 the ordinary login turns into a request that another device approves, and
        // the device key stays hidden. With version 1 the user starts the enrolment and the page
        // shows the key for comparison.
        if (pairingVersion == 2) {
            session.field<QPushButton>("loginButton")->click();
            QTRY_COMPARE_WITH_TIMEOUT(session.status(), QString("请在已登录设备上核对本次申请。"), 20000);
            QVERIFY(key->isHidden());
            QVERIFY(!pairing->isHidden());
            QCOMPARE(pairing->text(), QString("查看登录申请"));
        } else {
            session.field<QPushButton>("enrollDevice")->click();
            QCOMPARE(session.status(), QString("正在提交本机的设备公钥…"));
            QTRY_VERIFY_WITH_TIMEOUT(!key->isHidden(), 20000);
            // The key the server holds for the device that waits.
            const auto* account = bed->server().account(owner->userId());
            QVERIFY(account);
            QVERIFY(std::any_of(account->devices.begin(), account->devices.end(), [&](const auto& device) {
                return device.key == key->text() && device.status == QLatin1String("pending");
            }));
            QVERIFY(session.status().startsWith("在已登录设备打开「账号 → 登录设备」"));
            QTRY_VERIFY_WITH_TIMEOUT(!pairing->isHidden(), 20000);
            QCOMPARE(pairing->text(), QString("显示配对二维码与附近分享"));
        }
        QCOMPARE(answers.answered, 2);
        // The password field is emptied while the device waits. What is needed after the approval
        // is held by the page separately, as the check below shows.
        QVERIFY(session.field<QLineEdit>("password")->text().isEmpty());
        QVERIFY(session.field<QWidget>("accountCard")->isEnabled());
        // The credentials wait for the approval.
        QCOMPARE(AccountPageProbe::retainMethod(session.page()), QString("password"));

        if (pairingVersion == 1) {
            // The pairing link and its safety code go to the share dialog.
            ModalAnswers share;
            QString title;
            share.then([&title](QWidget* dialog) {
                title = dialog->windowTitle();
                clickButton(dialog, "关闭");
                // If the click on the button didn't close the dialog, it is rejected here.
                // Otherwise pairing->click() would not return and the test would hang.
                if (dialog->isVisible())
                    qobject_cast<QDialog*>(dialog)->reject();
            });
            pairing->click();
            QCOMPARE(title, QString("让已登录设备核对并批准"));
            // Typing in the identity hides the key and drops the waiting credentials.
            QTest::keyClick(session.field<QLineEdit>("identity"), Qt::Key_X);
            QVERIFY(key->isHidden());
            QVERIFY(AccountPageProbe::retainMethod(session.page()).isEmpty());
            return;
        }

        QVERIFY(saveScreenshot(session.window.get(), "account-page-waiting.png"));
        // The request expires on the server: the waiting credentials go with it.
        bed->server().advanceClock(3600);
        QTRY_COMPARE_WITH_TIMEOUT(session.status(), QString("登录申请已过期，请重新申请。"), 20000);
        QVERIFY(pairing->isHidden());
        // Method, password and identity are checked one by one, so that a password left in memory
        // without its method would still be noticed.
        QVERIFY(AccountPageProbe::retainMethod(session.page()).isEmpty());
        QVERIFY(AccountPageProbe::retainPassword(session.page()).isEmpty());
        QVERIFY(AccountPageProbe::retainIdentity(session.page()).isEmpty());
    }
};

// Creates the QApplication that widgets need and runs the slots. The moc file is included after it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(SignInPageTest)
#include "tst_signinpage.moc"
