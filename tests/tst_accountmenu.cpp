// The "账号" menu end to end: a real main window and real clients on the local
// chat server; the account button and names that look like markup, the devices
// count, the find-user flow, what each entry opens and the notice of a deleted
// account.

#include "app/accountmenu.h"
#include "app/mainwindow.h"
#include "conversation_view/avatarimage.h"
#include "core/chatclient.h"
#include "kit/interfacelanguage.h"
#include "support/clienttestbed.h"
#include "support/mainwindowtesting.h"
#include "support/windowtesting.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QTranslator>

#include <algorithm>
#include <memory>

namespace {

// Milliseconds. An upper bound for waits on the server: the QTRY macros return as soon as their
// condition holds, so a long limit costs time only when a test fails.
const int slow = 30000;

// Finds the menu by its Chinese title, so it works only while the interface shows that language.
// Gives null when no entry of the menu bar has the title, and callers mostly dereference the
// result directly.
QMenu* accountMenu(QMainWindow* window)
{
    for (QAction* action : window->menuBar()->actions()) {
        if (action->text() == QString("账号"))
            return action->menu();
    }
    return nullptr;
}

// What a tool tip shows: Qt takes text that looks like markup as rich text.
QString shownToolTip(const QString& toolTip)
{
    // Read as HTML, "<b>x</b>" comes back as "x". Comparing the result with the text as written
    // therefore tells an escaped tool tip from a raw one.
    QTextDocument document;
    if (Qt::mightBeRichText(toolTip))
        document.setHtml(toolTip);
    else
        document.setPlainText(toolTip);
    return document.toPlainText();
}

// QImage's comparison takes the pixel format into account, so both this and the expected pictures
// are brought to the same one first.
QImage iconImage(const QToolButton* button)
{
    return button->icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The picture the button ought to show, made from the name, the avatar bytes the client has cached
// at this moment and a hash of the uid. The fixed hash seed 0 gives the same number for the same
// uid on each call.
QImage avatarOf(ChatClient& client, const QString& name)
{
    const QString uid = client.userId();
    return renderAvatar(name, client.avatarBytes(uid), uint(qHash(uid, 0)))
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// One flat colour in a lossless format, so that decoding gives back the same pixels. The buffer
// writes straight into png, which is why nothing is copied out of it before the return.
QByteArray avatarPng()
{
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(QColor(30, 140, 90));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

// Rejects the next modal dialog and keeps its title; the titles of every dialog that opened.
QStringList titlesOfDialogsOpenedBy(const std::function<void()>& action)
{
    // The answer has to be queued before the action runs: a modal dialog holds the action up until
    // something closes it. Only the first dialog is provided for, and it must be a QDialog because
    // of the unchecked cast.
    ModalAnswers answers;
    answers.then([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
    action();
    return answers.titles;
}

} // namespace

// The tests share one window and one account, and Qt Test runs them in the order they are
// declared. Each builds on what earlier ones left: signed out at first, then signed in as
// "menuowner", then nicknamed "Mira", with "menupeer" registered for the later look-ups, and
// finally deleted. Moving a test can break those after it.
class AccountMenuTest : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDirectory;
    // Declared before the window so that it is destroyed after it; the window is opened on this
    // testbed.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<MainWindow> window;
    // Not owned: own and mark belong to the window's object tree and are dangling once the window
    // is reset.
    ChatClient* own = nullptr;
    QToolButton* mark = nullptr;
    // A member rather than a local of the language test, because an installed translator has to
    // outlive its installation and the application does not take ownership of it.
    QTranslator translator;

    // Looks an action up by object name, which stays the same when the interface language changes
    // the text.
    QAction* entry(const char* name) { return named<QAction>(window.get(), name); }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        // Comes before the testbed and the window are built, so that settings they read or write
        // land in the temporary directory.
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        window = openMainWindow(*bed);
        QVERIFY(window);
        own = window->findChild<ChatClient*>();
        mark = named<QToolButton>(window.get(), "accountMark");
        QVERIFY(own);
        QVERIFY(mark);
    }

    // A nickname counts only if something is left after trimming. The row with three blanks trims
    // to nothing and so falls back to "mira", just like the row with no nickname at all.
    void shownName_data()
    {
        QTest::addColumn<QJsonObject>("profile");
        QTest::addColumn<QString>("name");
        QTest::newRow("nickname") << QJsonObject{{"nickname", "Mira"}, {"username", "mira"}} << "Mira";
        QTest::newRow("trimmed") << QJsonObject{{"nickname", " \tMira \n"}, {"username", "mira"}} << "Mira";
        QTest::newRow("blank nickname") << QJsonObject{{"nickname", "   "}, {"username", "mira"}} << "mira";
        QTest::newRow("no nickname") << QJsonObject{{"username", "mira"}} << "mira";
    }

    void shownName()
    {
        QFETCH(QJsonObject, profile);
        QFETCH(QString, name);
        QCOMPARE(accountMarkName(profile), name);
    }

    // Each text must come back character for character. In the "entity" row an HTML reading would
    // turn "&amp;" into "&" and swallow the "<i>", so both would be missed in the comparison.
    void toolTipShowsTextAsWritten_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "Mira · 个人主页与设置";
        QTest::newRow("bold tag") << "<b>x</b> · 个人主页与设置";
        QTest::newRow("entity") << "a &amp; <i>b · 个人主页与设置";
        QTest::newRow("document") << "<qt>hello</qt>";
    }

    void toolTipShowsTextAsWritten()
    {
        QFETCH(QString, text);
        QCOMPARE(shownToolTip(plainToolTip(text)), text);
    }

    void markupNamesOnTheButton_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("shown");
        QTest::newRow("markup user name") << "<b>x</b>" << "   " << "<b>x</b>";
        QTest::newRow("markup nickname") << "markupnick" << "<b>x</b>" << "<b>x</b>";
    }

    // Uses a testbed, client and window of its own, hiding the members of the same names, so the
    // shared account keeps its state. The locals are destroyed in reverse order: the window goes
    // first, then the client it was given, then the server side.
    void markupNamesOnTheButton()
    {
        QFETCH(QString, username);
        QFETCH(QString, nickname);
        QFETCH(QString, shown);
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto client = bed.newClient("mark");
        QMainWindow window;
        auto* rail = new QWidget(&window);
        auto* button = new QToolButton(rail);
        // The same object name that initTestCase looks up in the real main window. The button is
        // named and placed in the window before the menu is installed.
        button->setObjectName("accountMark");
        window.setCentralWidget(rail);
        installAccountMenu(*client, &window);
        window.show();

        QVERIFY(bed.registerAccount(*client, username));
        QTRY_COMPARE_WITH_TIMEOUT(shownToolTip(button->toolTip()), username + " · 个人主页与设置", slow);
        client->updateProfile({{"nickname", nickname}});
        QTRY_COMPARE_WITH_TIMEOUT(shownToolTip(button->toolTip()), shown + " · 个人主页与设置", slow);
    }

    // The menu has to follow the sign-in state even in a window that has no account button: off,
    // on after registering, off again after signing out.
    void worksWithoutAButton()
    {
        ClientTestbed bed;
        QVERIFY(bed.isReady());
        auto client = bed.newClient("bare");
        QMainWindow window;
        installAccountMenu(*client, &window);
        window.show();
        QVERIFY(!accountMenu(&window)->menuAction()->isEnabled());
        QVERIFY(bed.registerAccount(*client, "barewindow"));
        QTRY_VERIFY_WITH_TIMEOUT(accountMenu(&window)->menuAction()->isEnabled(), slow);
        client->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!accountMenu(&window)->menuAction()->isEnabled(), slow);
    }

    void greyedOutBeforeSignIn()
    {
        QMenu* menu = accountMenu(window.get());
        QVERIFY(menu);
        QVERIFY(!menu->menuAction()->isEnabled());
        QVERIFY(!menu->isEnabled());
        QStringList texts;
        QStringList names;
        for (QAction* action : menu->actions()) {
            // A separator has no text of its own, so a dash marks its place and both lists keep
            // the same positions. The separator is the seventh of eight entries: "—" in the texts
            // and an empty string in the names.
            texts << (action->isSeparator() ? QString("—") : action->text());
            names << action->objectName();
        }
        QCOMPARE(texts, (QStringList{"我的资料和隐私", "登录设备", "核对联系人设备", "好友二维码与链接",
                                     "扫码或附近加好友", "查找用户", "—", "注销此账号…"}));
        QCOMPARE(names, (QStringList{"ownProfile", "deviceManager", "verifyDeviceMenu", "myShare", "scanFriend",
                                     "lookupProfile", "", "retireAccount"}));
        // The account menu comes before the history menu.
        const QList<QAction*> bar = window->menuBar()->actions();
        // Gives -1 for a title that is not in the bar. That is why the account menu's position is
        // first checked to be at least 0: a missing menu would otherwise count as standing before
        // the history menu.
        const auto position = [&](const QString& title) {
            for (int i = 0; i < bar.size(); ++i) {
                if (bar.at(i)->text() == title)
                    return i;
            }
            return -1;
        };
        QVERIFY(position("账号") >= 0);
        QVERIFY(position("账号") < position("聊天记录"));

        // The button still asks for the own profile, which shows nothing while nobody is signed in.
        QCOMPARE(mark->toolTip(), QString("个人主页与设置"));
        QCOMPARE(titlesOfDialogsOpenedBy([this] { mark->click(); }), QStringList());
    }

    void signingInEnablesTheMenuAndNamesTheButton()
    {
        QVERIFY(registerThroughPage(window.get(), "menuowner", ClientTestbed::password));
        QTRY_VERIFY_WITH_TIMEOUT(accountMenu(window.get())->menuAction()->isEnabled(), slow);
        QVERIFY(accountMenu(window.get())->isEnabled());
        // The account has no nickname yet, so the user name stands in the tool tip. Waited for
        // separately, since the menu may be enabled before the name arrives.
        QTRY_COMPARE_WITH_TIMEOUT(mark->toolTip(), QString("menuowner · 个人主页与设置"), slow);
        // No picture cached yet: the coloured initial.
        QCOMPARE(iconImage(mark), avatarOf(*own, "menuowner"));
    }

    void buttonTakesTheOwnAvatar()
    {
        own->updateProfile({{"nickname", "  Mira  "}});
        QTRY_COMPARE_WITH_TIMEOUT(mark->toolTip(), QString("Mira · 个人主页与设置"), slow);
        // Kept as the reference for the end of the test, where removing the picture must bring
        // back exactly this image.
        const QImage initial = iconImage(mark);
        QCOMPARE(initial, avatarOf(*own, "Mira"));

        const QByteArray png = avatarPng();
        // Draws the expected icon from given bytes instead of the client's cache, because the
        // button is meant to change before the cache has the new picture. avatarOf would compare
        // with the old state here.
        const auto withPicture = [&](const QByteArray& picture) {
            const QString uid = own->userId();
            return renderAvatar("Mira", picture, uint(qHash(uid, 0))).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        };
        // If the two images were equal, the wait for the new picture would succeed without the
        // button having changed.
        QVERIFY(withPicture(png) != initial);
        // The new picture shows at once, before the contacts announce it.
        own->updateProfile({{"avatar", QString::fromLatin1(png.toBase64())}});
        QTRY_COMPARE_WITH_TIMEOUT(iconImage(mark), withPicture(png), slow);
        QCOMPARE(mark->toolTip(), QString("Mira · 个人主页与设置"));
        // The cache must hold the picture before the profile is fetched again, as the next check
        // is about an icon drawn from the cache.
        QTRY_COMPARE_WITH_TIMEOUT(own->avatarBytes(own->userId()), png, slow);
        // A later own profile shows the cached picture.
        QSignalSpy profiles(own, &ChatClient::profileLoaded);
        own->fetchProfile(QString());
        QTRY_COMPARE_WITH_TIMEOUT(profiles.size(), 1, slow);
        QCOMPARE(iconImage(mark), withPicture(png));

        // A removed picture gives the initial back at once.
        own->updateProfile({{"avatar", ""}});
        QTRY_COMPARE_WITH_TIMEOUT(iconImage(mark), initial, slow);
    }

    void anotherProfileLeavesTheButtonAlone()
    {
        auto peer = bed->registeredClient("menupeer", "menupeer");
        QVERIFY(peer);
        // The button's state is recorded before the other profile is requested, so that any effect
        // of its arrival shows up as a difference.
        const QString before = mark->toolTip();
        const QImage picture = iconImage(mark);
        QSignalSpy profiles(own, &ChatClient::profileLoaded);
        own->fetchProfile("menupeer");
        // The signal serves own and foreign profiles alike, so the wait looks for the peer's uid
        // among all that arrived rather than counting signals. Only then has the case under test
        // really happened.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(profiles.cbegin(), profiles.cend(),
                                             [&](const QList<QVariant>& arguments) {
                                                 return arguments.first().toJsonObject().value("uid").toString()
                                                     == peer->userId();
                                             }),
                                 slow);
        QCOMPARE(mark->toolTip(), before);
        QCOMPARE(iconImage(mark), picture);
    }

    void devicesEntryCountsWaitingDevices()
    {
        QAction* devices = entry("deviceManager");
        QCOMPARE(devices->text(), QString("登录设备"));
        bed->server().setPairingVersion(1);
        QStringList keys;
        // Keeps both requesting clients alive until the test ends, while their requests are
        // counted and revoked.
        std::vector<std::unique_ptr<ChatClient>> waiting;
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(bed->newClient(QString("waiting%1").arg(i)));
            QSignalSpy requested(waiting.back().get(), &ChatClient::deviceRequested);
            waiting.back()->requestDeviceApproval("menuowner", ClientTestbed::password, QString("tablet %1").arg(i));
            QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, slow);
            // The signal's first argument is the key that revokeDevice takes below. Keys are
            // stored in request order, so keys.at(0) belongs to "tablet 0".
            keys << requested.first().first().toString();
        }
        bed->server().setPairingVersion(2);
        own->refreshDevices();
        QTRY_COMPARE_WITH_TIMEOUT(devices->text(), QString("登录设备 (2)"), slow);

        // The count and the name are worded again in another language.
        QVERIFY(installTranslators(qApp, &translator));
        QVERIFY(setInterfaceLanguage("en"));
        QTRY_COMPARE(devices->text(), QString("Signed-in devices (2)"));
        QTRY_COMPARE(mark->toolTip(), QString("Mira · Profile and settings"));
        // Switching back is needed beyond this test: later ones find the menu and compare dialog
        // titles by their Chinese text.
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QTRY_COMPARE(devices->text(), QString("登录设备 (2)"));
        QTRY_COMPARE(mark->toolTip(), QString("Mira · 个人主页与设置"));

        // The count follows each withdrawal: 2 becomes 1, and at 0 the brackets disappear instead
        // of showing "(0)".
        own->revokeDevice(keys.at(0));
        QTRY_COMPARE_WITH_TIMEOUT(devices->text(), QString("登录设备 (1)"), slow);
        own->revokeDevice(keys.at(1));
        QTRY_COMPARE_WITH_TIMEOUT(devices->text(), QString("登录设备"), slow);
    }

    void entriesOpenTheirDialogs_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("title");
        QTest::newRow("own profile") << "ownProfile" << "我的资料和隐私";
        QTest::newRow("devices") << "deviceManager" << "登录设备";
        QTest::newRow("contact devices") << "verifyDeviceMenu" << "核对联系人设备";
        QTest::newRow("friend link") << "myShare" << "我的好友二维码";
        QTest::newRow("add by link") << "scanFriend" << "添加好友";
        QTest::newRow("find user") << "lookupProfile" << "查找用户";
        QTest::newRow("delete account") << "retireAccount" << "永久注销账号";
        QTest::newRow("account button") << "accountMark" << "我的资料和隐私";
    }

    void entriesOpenTheirDialogs()
    {
        QFETCH(QString, entry);
        QFETCH(QString, title);
        // Held in a variable because constData() points into it and the lambda uses that pointer
        // later. The object names are plain ASCII, so the Latin-1 conversion loses nothing.
        const QByteArray name = entry.toLatin1();
        const QStringList titles = titlesOfDialogsOpenedBy([&] {
            // The account button is a QToolButton, which entry() cannot find since it searches for
            // actions. The other branch needs "this->" because QFETCH declares a local variable
            // that hides the method.
            if (entry == "accountMark")
                mark->click();
            else
                this->entry(name.constData())->trigger();
        });
        // A cancelled input opens nothing after it.
        QCOMPARE(titles, QStringList{title});
    }

    void findUserTrimsTheName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("cancelled") << "menupeer" << false << QStringList{"查找用户"};
        // Accepted, but nothing is left after trimming, so no second dialog may follow.
        QTest::newRow("blanks only") << "   " << true << QStringList{"查找用户"};
        // The own uid with blanks around it is the own profile only once they are gone.
        QTest::newRow("own uid with blanks") << "  %1\t" << true << QStringList{"查找用户", "我的资料和隐私"};
        QTest::newRow("another user") << "menupeer" << true << QStringList{"查找用户", "用户资料"};
    }

    void findUserTrimsTheName()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        QFETCH(QStringList, opened);
        // The uid exists only after registration, so the data row carries a placeholder. "  %1\t"
        // becomes two blanks, the uid and a tab.
        if (typed.contains("%1"))
            typed = typed.arg(own->userId());
        QString label;
        ModalAnswers answers;
        answers.then([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            // Any other kind of dialog is closed at once so that the test cannot hang; the label
            // then stays empty and the comparison below fails.
            if (!input) {
                static_cast<QDialog*>(dialog)->reject();
                return;
            }
            label = input->labelText();
            input->setTextValue(typed);
            if (accept)
                input->accept();
            else
                input->reject();
        });
        // Closes the profile dialog in rows where one follows. In the other rows this answer stays
        // unused, and the list of titles shows that nothing more opened.
        answers.then([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
        entry("lookupProfile")->trigger();
        QCOMPARE(label, QString("准确的用户名或 UID"));
        QCOMPARE(answers.titles, opened);
        QCOMPARE(answers.unexpected, 0);
    }

    // Has to stay the last test, since it deletes the account that the others work with.
    void deletedAccountNotice()
    {
        QSignalSpy retired(own, &ChatClient::accountRetired);
        own->retireAccount(own->userId(), ClientTestbed::password);
        QTRY_COMPARE_WITH_TIMEOUT(retired.size(), 1, slow);
        QCOMPARE(window->statusBar()->currentMessage(), QString("账号已注销，所有设备的登录权限已撤销。"));
        QVERIFY(!accountMenu(window.get())->menuAction()->isEnabled());
        // Signed out, the button has no picture at all, not even a coloured initial, and its tool
        // tip loses the name.
        QVERIFY(mark->icon().isNull());
        QCOMPARE(mark->toolTip(), QString("个人主页与设置"));
    }

    void cleanupTestCase()
    {
        // The window goes first because its client is connected to the testbed's server. From here
        // on own and mark must not be used.
        window.reset();
        bed.reset();
    }
};

// Creates the QApplication that widgets need and runs the slots in order. The .moc file is
// included because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(AccountMenuTest)
#include "tst_accountmenu.moc"
