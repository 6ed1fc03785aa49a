// The profile dialog, driven offscreen with real clients on the local chat server: the own
// profile as an editor, other people's profiles with their actions, and presence.

#include "core/chatclient.h"
#include "social/openprofile.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/grouptesthelpers.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QImage>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

namespace {

const QString ownTitle = "我的资料和隐私";
const QString otherTitle = "用户资料";
const QStringList switchNames = {"showOnline", "showLastSeen", "discoverable", "allowStrangers"};

// Runs the profile dialog with step inside it; true when the step ran.
bool runProfile(ChatClient& client, QWidget* parent, const QString& identity, const QString& groupId,
                bool requestForm, const QString& title, std::function<void(QDialog*)> step,
                const std::function<void(const QString&)>& openChat = {})
{
    bool ran = false;
    auto watcher = onDialog(title, [&](QDialog* dialog) {
        ran = true;
        step(dialog);
    });
    // The dialog under the other title fails at once rather than waiting for ever.
    auto mistaken = onDialog(title == ownTitle ? otherTitle : ownTitle, [](QDialog* dialog) {
        dialog->reject();
        QFAIL("the profile dialog opened under the other title");
    });
    openProfile(client, parent, identity, groupId, requestForm, openChat);
    return ran;
}

QLabel* labelOf(QDialog* dialog, const char* name)
{
    return named<QLabel>(dialog, name);
}

// The presence label: the field of the form row "在线信息".
QLabel* presenceOf(QDialog* dialog)
{
    for (QFormLayout* form : dialog->findChildren<QFormLayout*>()) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            auto* text = label ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            if (text && text->text() == "在线信息" && field)
                return qobject_cast<QLabel*>(field->widget());
        }
    }
    return nullptr;
}

// Whether the form shows a row for this field.
bool hasRow(QDialog* dialog, QWidget* field)
{
    for (QFormLayout* form : dialog->findChildren<QFormLayout*>()) {
        int row = -1;
        QFormLayout::ItemRole role;
        form->getWidgetPosition(field, &row, &role);
        if (row >= 0)
            return true;
    }
    return false;
}

// Waits until the dialog has taken a profile in.
bool profileShown(QDialog* dialog)
{
    return QTest::qWaitFor([&] { return !labelOf(dialog, "profileIdentity")->text().isEmpty(); }, 30000);
}

} // namespace

class ProfileDialogTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settingsDirectory;
    QTemporaryDir files;
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> me;
    std::unique_ptr<ChatClient> pal;
    std::unique_ptr<ChatClient> loner;
    std::unique_ptr<ChatClient> marked;
    QString myUid;
    QString gid;
    QString stranger;
    QString blockedStranger;

    QString uidOf(ChatClient& client) { return ChatClientProbe::uid(client); }

    // Waits for one own profile of this client that the server answered after this call.
    bool ownProfileReloaded(ChatClient& client)
    {
        QSignalSpy loaded(&client, &ChatClient::profileLoaded);
        client.fetchProfile(QString());
        return QTest::qWaitFor([&] {
            for (const QList<QVariant>& args : loaded) {
                if (args.first().toJsonObject().value("uid").toString() == uidOf(client))
                    return true;
            }
            return false;
        }, 30000);
    }

    QString picture(const QString& name)
    {
        QImage image(240, 180, QImage::Format_RGB32);
        image.fill(QColor("#2f5d8a"));
        QPainter(&image).fillRect(60, 30, 120, 120, QColor("#f2c14e"));
        const QString path = files.filePath(name);
        return image.save(path) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDirectory.isValid());
        QVERIFY(files.isValid());
        isolateSettings(settingsDirectory.path());
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(me, pal) = bed->registeredFriends("maren", "pal");
        QVERIFY(me && pal);
        myUid = uidOf(*me);
        loner = bed->registeredClient("loner");
        QVERIFY(loner);

        // Two people who joined the group elsewhere: strangers who share it with the user.
        gid = createGroupAndWait(*me, "Reading circle");
        QVERIFY(!gid.isEmpty());
        const QStringList staged = bed->server().stageGroupMembers(gid, 2, 1);
        QCOMPARE(staged.size(), 2);
        stranger = staged.at(0);
        blockedStranger = staged.at(1);
        QVERIFY(groupsUntil(*me, [&] { return !memberIn(groupIn(me->groups(), gid), blockedStranger).isEmpty(); }));
        me->blockUser(blockedStranger);
        QVERIFY(QTest::qWaitFor([&] {
            if (listsUid(me->blocked(), blockedStranger))
                return true;
            ClientTestbed::pollOnce(*me);
            return false;
        }, 30000));
    }

    void identityForms_data()
    {
        QTest::addColumn<QJsonObject>("profile");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("shownUid");
        QTest::addColumn<bool>("matches");

        const QJsonObject full{{"uid", "100000001234"}, {"publicUid", "P77"}, {"username", "Wren"}};
        const QJsonObject bare{{"uid", "100000001234"}, {"username", "Wren"}};
        const QJsonObject blankPublic{{"uid", "100000001234"}, {"publicUid", ""}, {"username", "Wren"}};
        QTest::newRow("uid") << full << "100000001234" << "P77" << true;
        QTest::newRow("public uid") << full << "P77" << "P77" << true;
        QTest::newRow("user name") << full << "Wren" << "P77" << true;
        QTest::newRow("uid: public uid") << full << "uid:P77" << "P77" << true;
        QTest::newRow("uid: uid") << full << "uid:100000001234" << "P77" << true;
        QTest::newRow("at name") << full << "@Wren" << "P77" << true;
        QTest::newRow("username: name") << full << "username:Wren" << "P77" << true;
        QTest::newRow("other letter case") << full << "wren" << "P77" << false;
        QTest::newRow("other person") << full << "100000009999" << "P77" << false;
        QTest::newRow("at uid") << full << "@100000001234" << "P77" << false;
        QTest::newRow("no public uid") << bare << "uid:100000001234" << "100000001234" << true;
        QTest::newRow("empty public uid") << blankPublic << "100000001234" << "100000001234" << true;
        QTest::newRow("no uid") << QJsonObject{{"publicUid", "P77"}, {"username", "Wren"}} << "Wren" << "P77" << false;
        QTest::newRow("nothing") << QJsonObject() << "" << "" << false;
    }

    void identityForms()
    {
        QFETCH(QJsonObject, profile);
        QFETCH(QString, identity);
        QFETCH(QString, shownUid);
        QFETCH(bool, matches);
        QCOMPARE(publicUidOf(profile), shownUid);
        QCOMPARE(profileMatchesIdentity(identity, profile), matches);
    }

    void presenceTexts_data()
    {
        QTest::addColumn<QJsonObject>("profile");
        QTest::addColumn<QString>("presence");

        const qint64 seen = 1767000000;
        const QString seenText = QDateTime::fromSecsSinceEpoch(seen).toLocalTime().toString(Qt::ISODate);
        QTest::newRow("nothing public") << QJsonObject{{"uid", "1"}} << "未公开";
        QTest::newRow("last seen zero") << QJsonObject{{"lastSeen", 0}} << "未公开";
        QTest::newRow("online") << QJsonObject{{"online", true}} << "在线";
        QTest::newRow("offline") << QJsonObject{{"online", false}} << "离线";
        QTest::newRow("offline, last seen") << QJsonObject{{"online", false}, {"lastSeen", seen}}
                                            << "离线 · 最后在线 " + seenText;
        QTest::newRow("last seen only") << QJsonObject{{"lastSeen", seen}} << "最后在线 " + seenText;
    }

    void presenceTexts()
    {
        QFETCH(QJsonObject, profile);
        QFETCH(QString, presence);
        QCOMPARE(profilePresence(profile), presence);
    }

    void ownProfileSaves()
    {
        const QString publicUid = me->store().value("publicUid").toString();
        QVERIFY(!publicUid.isEmpty());
        QVERIFY(runProfile(*me, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QCOMPARE(dialog->objectName(), QString("profileDialog"));
            QVERIFY(profileShown(dialog));
            QCOMPARE(labelOf(dialog, "profileIdentity")->text(), "UID  " + publicUid);
            QCOMPARE(named<QTextEdit>(dialog, "profileUsername")->toPlainText(), QString("@maren"));
            QVERIFY(!named<QPushButton>(dialog, "reportProfile"));
            QVERIFY(!named<QPushButton>(dialog, "profileMessageRequest")->isVisible());
            QVERIFY(!named<QLineEdit>(dialog, "profileFriendNote")->isVisible());
            for (const QString& name : switchNames)
                QVERIFY2(named<QAbstractButton>(dialog, name.toLatin1().constData())->isVisible(), qPrintable(name));
            QCOMPARE(presenceOf(dialog)->text(), QString("在线"));

            auto* nickname = named<QLineEdit>(dialog, "profileNickname");
            auto* signature = named<QLineEdit>(dialog, "profileSignature");
            auto* status = named<QLineEdit>(dialog, "profileStatus");
            auto* submit = named<QPushButton>(dialog, "profileSubmit");
            auto* choose = named<QPushButton>(dialog, "chooseProfileAvatar");
            auto* feedback = labelOf(dialog, "profileFeedback");
            QVERIFY(!nickname->isReadOnly());
            QCOMPARE(nickname->text(), QString("maren"));
            QCOMPARE(submit->text(), QString("保存资料"));
            QVERIFY(submit->isEnabled() && submit->isVisible());
            nickname->clear();
            QTest::keyClicks(nickname, "Maren Vale");
            QTest::keyClicks(signature, "  reads at night  ");
            QTest::keyClicks(status, "away");
            QTest::mouseClick(named<QAbstractButton>(dialog, "showOnline"), Qt::LeftButton);

            // The save stays pending while the server has not confirmed it, even when an
            // own profile with the old values arrives meanwhile.
            LocalChatServer::Fault slow;
            slow.hold = true;
            bed->server().injectFault("profile_set", slow);
            auto release = qScopeGuard([&] { bed->server().releaseHeld("profile_set"); });
            const qsizetype sets = bed->server().receivedFor("profile_set").size();
            QTest::mouseClick(submit, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("profile_set").size(), sets + 1, 30000);
            QVERIFY(!submit->isEnabled());
            QVERIFY(!choose->isEnabled());
            QVERIFY(ownProfileReloaded(*me));
            QVERIFY2(feedback->isHidden(), qPrintable(feedback->text()));
            QVERIFY(!submit->isEnabled());
            QCOMPARE(nickname->text(), QString("Maren Vale"));

            QCOMPARE(bed->server().releaseHeld("profile_set"), 1);
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), QString("资料已保存"), 30000);
            QVERIFY(feedback->isVisible());
            QVERIFY(submit->isEnabled());
            QVERIFY(choose->isEnabled());
            const QJsonObject sent = bed->server().receivedFor("profile_set").last().request.value("fields").toObject();
            QCOMPARE(sent, (QJsonObject{{"nickname", "Maren Vale"}, {"signature", "  reads at night  "},
                                        {"status", "away"}, {"showOnline", true}, {"showLastSeen", false},
                                        {"discoverable", false}, {"allowStrangers", false}}));
            dialog->reject();
        }));
        // The next opening shows what was saved.
        QVERIFY(runProfile(*me, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            QCOMPARE(named<QLineEdit>(dialog, "profileSignature")->text(), QString("  reads at night  "));
            QVERIFY(named<QAbstractButton>(dialog, "showOnline")->isChecked());
            QVERIFY(!named<QAbstractButton>(dialog, "showLastSeen")->isChecked());
            dialog->reject();
        }));
    }

    void laterOwnProfileKeepsTyping()
    {
        QVERIFY(runProfile(*me, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* status = named<QLineEdit>(dialog, "profileStatus");
            auto* online = named<QAbstractButton>(dialog, "showOnline");
            const bool wasOnline = online->isChecked();
            status->clear();
            QTest::keyClicks(status, "drafting");
            online->click();
            QVERIFY(ownProfileReloaded(*me));
            QCOMPARE(status->text(), QString("drafting"));
            QCOMPARE(online->isChecked(), !wasOnline);
            dialog->reject();
        }));
    }

    void failedSaveFreesTheButtons()
    {
        QVERIFY(runProfile(*me, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* submit = named<QPushButton>(dialog, "profileSubmit");
            auto* feedback = labelOf(dialog, "profileFeedback");
            QSignalSpy failed(me.get(), &ChatClient::failed);
            LocalChatServer::Fault refusal;
            refusal.error = "invalid_input";
            bed->server().injectFault("profile_set", refusal);
            QTest::mouseClick(submit, Qt::LeftButton);
            QVERIFY(!submit->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 30000);
            QCOMPARE(feedback->text(), failed.first().first().toString());
            QVERIFY(feedback->isVisible());
            QVERIFY(submit->isEnabled());
            QVERIFY(named<QPushButton>(dialog, "chooseProfileAvatar")->isEnabled());

            // A picture that cannot be read changes nothing.
            const QString broken = files.filePath("broken.png");
            QVERIFY(writeRaw(broken, "not a picture"));
            const qsizetype sets = bed->server().receivedFor("profile_set").size();
            {
                auto pick = onDialog("选择头像", [&](QDialog* chooser) {
                    qobject_cast<QFileDialog*>(chooser)->selectFile(broken);
                    chooser->accept();
                });
                QTest::mouseClick(named<QPushButton>(dialog, "chooseProfileAvatar"), Qt::LeftButton);
                QVERIFY(!pick->isActive());
            }
            QCOMPARE(feedback->text(), QString("图片无法读取或尺寸过大。请换用较小的图片。"));
            QCOMPARE(bed->server().receivedFor("profile_set").size(), sets);
            dialog->reject();
        }));
    }

    void avatarThroughCropAndRemoval()
    {
        const QString path = picture("avatar.png");
        QVERIFY(!path.isEmpty());
        QVERIFY(runProfile(*me, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* feedback = labelOf(dialog, "profileFeedback");
            auto* clear = buttonNamed(dialog, "清除头像");
            auto* choose = named<QPushButton>(dialog, "chooseProfileAvatar");
            auto* avatar = labelOf(dialog, "profileAvatar");
            const QImage initials = avatar->pixmap().toImage();
            QVERIFY(!initials.isNull());
            QVERIFY(clear);
            QVERIFY(!clear->isVisible());
            const qsizetype sets = bed->server().receivedFor("profile_set").size();
            {
                auto pick = onDialog("选择头像", [&](QDialog* files) {
                    auto* chooser = qobject_cast<QFileDialog*>(files);
                    QVERIFY(chooser);
                    QVERIFY(chooser->nameFilters().join(";").contains("*.webp"));
                    chooser->selectFile(path);
                    files->accept();
                });
                auto crop = onDialog("裁剪头像", [](QDialog* cropper) {
                    QTimer::singleShot(0, named<QPushButton>(cropper, "avatarCropConfirm"), &QPushButton::click);
                });
                LocalChatServer::Fault slow;
                slow.hold = true;
                bed->server().injectFault("profile_set", slow);
                auto release = qScopeGuard([&] { bed->server().releaseHeld("profile_set"); });
                QTest::mouseClick(choose, Qt::LeftButton);
                QVERIFY(!pick->isActive() && !crop->isActive());
                // An own profile without the new picture leaves the change pending.
                QTRY_COMPARE_WITH_TIMEOUT(bed->server().heldCount("profile_set"), 1, 30000);
                QVERIFY(ownProfileReloaded(*me));
                QVERIFY(!choose->isEnabled());
                QVERIFY(feedback->isHidden());
                QCOMPARE(avatar->pixmap().toImage(), initials);
            }
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), QString("头像已保存"), 30000);
            QCOMPARE(bed->server().receivedFor("profile_set").size(), sets + 1);
            const QJsonObject sent = bed->server().receivedFor("profile_set").last().request.value("fields").toObject();
            QCOMPARE(sent.keys(), QStringList{"avatarHash"});
            QCOMPARE(sent.value("avatarHash").toString().size(), 64);
            QVERIFY(clear->isVisible());
            QVERIFY(choose->isEnabled());
            QVERIFY(avatar->pixmap().toImage() != initials);
            QVERIFY(saveScreenshot(dialog, "profile-own.png"));

            // A save in between, so that the removal's own notice can be told apart.
            QTest::mouseClick(named<QPushButton>(dialog, "profileSubmit"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), QString("资料已保存"), 30000);
            {
                auto question = answerQuestion("清除头像", QMessageBox::Yes);
                QTest::mouseClick(clear, Qt::LeftButton);
                QVERIFY(!question->isActive());
            }
            QTRY_COMPARE_WITH_TIMEOUT(feedback->text(), QString("头像已保存"), 30000);
            QCOMPARE(bed->server().receivedFor("profile_set").last().request.value("fields").toObject(),
                     QJsonObject({{"avatarHash", ""}}));
            QVERIFY(!clear->isVisible());
            QVERIFY(choose->isEnabled());
            dialog->reject();
        }));
    }

    void ownAccountByIdentity_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("editor");
        QTest::newRow("own uid") << QString() << true;  // filled in with the uid below
        QTest::newRow("own uid with prefix") << "uid:" << true;
        QTest::newRow("own user name") << "maren" << false;
        QTest::newRow("own name with at") << "@maren" << false;
    }

    void ownAccountByIdentity()
    {
        QFETCH(QString, identity);
        QFETCH(bool, editor);
        if (identity.isEmpty() || identity == "uid:")
            identity += myUid;
        QVERIFY(runProfile(*me, nullptr, identity, QString(), true, editor ? ownTitle : otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* submit = named<QPushButton>(dialog, "profileSubmit");
            QCOMPARE(named<QLineEdit>(dialog, "profileNickname")->isReadOnly(), !editor);
            QCOMPARE(named<QAbstractButton>(dialog, "showOnline")->isVisible(), editor);
            QCOMPARE(submit->isEnabled(), editor);
            QVERIFY(!named<QPushButton>(dialog, "profileMessageRequest")->isVisible());
            if (!editor) {
                QCOMPARE(submit->text(), QString("申请好友"));
                QVERIFY(!named<QPushButton>(dialog, "reportProfile")->isEnabled());
                QVERIFY(!named<QWidget>(dialog, "chooseProfileAvatar")->isVisible());
            }
            dialog->reject();
        }));
    }

    void anotherUser_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<bool>("withChat");
        QTest::addColumn<bool>("requestShown");
        QTest::addColumn<bool>("chatShown");
        QTest::addColumn<bool>("messageShown");
        // A friend is offered the conversation, never a friend request.
        QTest::newRow("friend") << "pal" << true << false << true << false;
        QTest::newRow("friend, nowhere to chat") << "pal" << false << false << false << false;
        QTest::newRow("stranger in a shared group") << "stranger" << true << true << false << true;
        QTest::newRow("blocked stranger in a shared group") << "blocked" << true << true << false << false;
        QTest::newRow("no shared group") << "loner" << true << true << false << false;
    }

    void anotherUser()
    {
        QFETCH(QString, who);
        QFETCH(bool, withChat);
        QFETCH(bool, requestShown);
        QFETCH(bool, chatShown);
        QFETCH(bool, messageShown);
        const QString uid = who == "pal" ? uidOf(*pal)
            : who == "loner"             ? uidOf(*loner)
            : who == "stranger"          ? stranger
                                         : blockedStranger;
        QStringList chats;
        const auto openChat = [&chats](const QString& chatUid) { chats << chatUid; };
        QVERIFY(runProfile(*me, nullptr, uid, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* submit = named<QPushButton>(dialog, "profileSubmit");
            auto* chat = named<QPushButton>(dialog, "profileChat");
            auto* message = named<QPushButton>(dialog, "profileMessageRequest");
            auto* note = named<QLineEdit>(dialog, "profileFriendNote");
            QCOMPARE(submit->text(), QString("申请好友"));
            QCOMPARE(submit->isVisible(), requestShown);
            QCOMPARE(submit->isEnabled(), requestShown);
            QCOMPARE(chat->text(), QString("发消息"));
            QCOMPARE(chat->isVisible(), chatShown);
            QCOMPARE(message->isVisible(), messageShown);
            QCOMPARE(message->isEnabled(), messageShown);
            QVERIFY(named<QPushButton>(dialog, "reportProfile")->isEnabled());
            QCOMPARE(note->isVisible(), requestShown);
            QVERIFY(hasRow(dialog, note));
            QVERIFY(named<QLineEdit>(dialog, "profileNickname")->isReadOnly());
            QVERIFY(!named<QWidget>(dialog, "chooseProfileAvatar")->isVisible());
            for (const QString& name : switchNames)
                QVERIFY(!named<QAbstractButton>(dialog, name.toLatin1().constData())->isVisible());
            if (who == "stranger") {
                auto* shownUid = labelOf(dialog, "profileIdentity");
                QTRY_VERIFY_WITH_TIMEOUT(shownUid->width() >= shownUid->sizeHint().width(), 30000);
                QVERIFY(saveScreenshot(dialog, "profile-other.png"));
            }
            if (who == "pal" && withChat)
                QVERIFY(saveScreenshot(dialog, "profile-friend.png"));
            dialog->reject();
        }, withChat ? openChat : std::function<void(const QString&)>()));
        QVERIFY(chats.isEmpty());
    }

    // "发消息" closes the profile first, then asks for the friend's conversation.
    void friendChat()
    {
        QStringList chats;
        bool closedFirst = false;
        QPointer<QDialog> shown;
        QVERIFY(runProfile(*me, nullptr, uidOf(*pal), gid, true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            shown = dialog;
            QTest::mouseClick(named<QPushButton>(dialog, "profileChat"), Qt::LeftButton);
        }, [&](const QString& uid) {
            closedFirst = shown.isNull() || !shown->isVisible();
            chats << uid;
        }));
        QCOMPARE(chats, QStringList{uidOf(*pal)});
        QVERIFY(closedFirst);
    }

    void withoutRequestForm()
    {
        QVERIFY(runProfile(*me, nullptr, stranger, QString(), false, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* note = named<QLineEdit>(dialog, "profileFriendNote");
            QVERIFY(!note->isVisible());
            QVERIFY(!hasRow(dialog, note));
            QVERIFY(!named<QPushButton>(dialog, "profileSubmit")->isVisible());
            QVERIFY(named<QPushButton>(dialog, "profileMessageRequest")->isVisible());
            // Someone else's profile arriving meanwhile replaces nothing.
            QVERIFY(ownProfileReloaded(*me));
            QCOMPARE(labelOf(dialog, "profileIdentity")->text(), "UID  " + stranger);
            QCOMPARE(named<QTextEdit>(dialog, "profileUsername")->toPlainText(), "@staged" + stranger);
            QVERIFY(named<QPushButton>(dialog, "reportProfile")->isEnabled());
            dialog->reject();
        }));
    }

    void friendRequestGoesThroughTheFinder()
    {
        QString query;
        QVERIFY(runProfile(*me, nullptr, uidOf(*loner), gid, true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            QTest::keyClicks(named<QLineEdit>(dialog, "profileFriendNote"), "from the reading circle");
            auto finder = onDialog("添加好友", [&](QDialog* found) {
                query = named<QLineEdit>(found, "friendSearch")->text();
                found->reject();
            });
            QTest::mouseClick(named<QPushButton>(dialog, "profileSubmit"), Qt::LeftButton);
            QVERIFY(!finder->isActive());
            // The profile closes once the finder has.
            QVERIFY(!dialog->isVisible());
        }));
        // By uid: a bare identity would be read as a user name first.
        QCOMPARE(query, "uid:" + uidOf(*loner));
    }

    void reportOpensOnThatUser()
    {
        QMainWindow window;
        window.resize(420, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QString target;
        QVERIFY(runProfile(*me, &window, stranger, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(dialog->width() <= 420);
            QVERIFY(dialog->height() <= 650);
            QVERIFY(profileShown(dialog));
            auto* report = named<QPushButton>(dialog, "reportProfile");
            QVERIFY(report->isEnabled());
            auto reporting = onDialog("举报用户或群", [&](QDialog* reportDialog) {
                auto* targets = named<QComboBox>(reportDialog, "reportTarget");
                target = targets->currentData().toJsonObject().value("target").toString();
                if (target.isEmpty())
                    target = targets->currentData().toMap().value("target").toString();
                reportDialog->reject();
            });
            QTest::mouseClick(report, Qt::LeftButton);
            QVERIFY(!reporting->isActive());
            QVERIFY(dialog->isVisible());
            dialog->reject();
        }));
        QCOMPARE(target, stranger);
    }

    void messageRequest()
    {
        QVERIFY(runProfile(*me, nullptr, stranger, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            auto* message = named<QPushButton>(dialog, "profileMessageRequest");
            QVERIFY(message->isVisible());
            const auto answer = [](const QString& text) {
                return onDialog("向同群成员发消息", [text](QDialog* input) {
                    input->findChild<QPlainTextEdit*>()->setPlainText(text);
                    input->accept();
                });
            };
            const qsizetype lookups = bed->server().receivedFor("lookup").size();
            {
                auto blanks = answer("   \n  ");
                QTest::mouseClick(message, Qt::LeftButton);
                QVERIFY(!blanks->isActive());
            }
            QVERIFY(dialog->isVisible());
            QVERIFY(labelOf(dialog, "profileFeedback")->isHidden());
            {
                auto words = answer("  hello from the circle  ");
                QTest::mouseClick(message, Qt::LeftButton);
                QVERIFY(!words->isActive());
            }
            QVERIFY(!dialog->isVisible());
            QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("lookup").size(), lookups + 1, 30000);
            // By uid: a bare identity would be read as a user name first.
            QCOMPARE(bed->server().receivedFor("lookup").last().request.value("identity").toString(), "uid:" + stranger);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(!bed->server().receivedFor("stranger_send").isEmpty(), 30000);
    }

    void presenceRows()
    {
        // A staged account has no public UID: its uid shows and is copied.
        QVERIFY(runProfile(*me, nullptr, stranger, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            QCOMPARE(labelOf(dialog, "profileIdentity")->text(), "UID  " + stranger);
            QCOMPARE(presenceOf(dialog)->text(), QString("未公开"));
            QApplication::clipboard()->clear();
            QTest::mouseClick(named<QToolButton>(dialog, "copyProfileUid"), Qt::LeftButton);
            QCOMPARE(QApplication::clipboard()->text(), stranger);
            dialog->reject();
        }));

        // A friend who shows both, online and then signed out.
        auto lena = bed->registeredClient("lena");
        QVERIFY(lena);
        const QString lenaUid = uidOf(*lena);
        QVERIFY(bed->makeFriends(*me, *lena));
        QSignalSpy saved(lena.get(), &ChatClient::profileLoaded);
        lena->updateProfile({{"showOnline", true}, {"showLastSeen", true}});
        QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), 30000);
        QVERIFY(runProfile(*me, nullptr, lenaUid, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            QCOMPARE(presenceOf(dialog)->text(), QString("在线"));
            QCOMPARE(labelOf(dialog, "profileIdentity")->text(), "UID  P" + lenaUid);
            dialog->reject();
        }));
        const qint64 before = bed->server().now();
        const qsizetype logouts = bed->server().receivedFor("logout").size();
        lena->logout();
        QTRY_COMPARE_WITH_TIMEOUT(bed->server().receivedFor("logout").size(), logouts + 1, 30000);
        const qint64 after = bed->server().now();
        QVERIFY(runProfile(*me, nullptr, lenaUid, QString(), true, otherTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            const QString shown = presenceOf(dialog)->text();
            QStringList expected;
            for (qint64 second = before; second <= after; ++second)
                expected << "离线 · 最后在线 " + QDateTime::fromSecsSinceEpoch(second).toLocalTime().toString(Qt::ISODate);
            QVERIFY2(expected.contains(shown), qPrintable(shown));
            dialog->reject();
        }));
    }

    void unknownUserStaysLoading()
    {
        QVERIFY(runProfile(*me, nullptr, "nobody-by-that-name", QString(), true, otherTitle, [&](QDialog* dialog) {
            auto* feedback = labelOf(dialog, "profileFeedback");
            QTRY_VERIFY_WITH_TIMEOUT(feedback->isVisible() && !feedback->text().isEmpty(), 30000);
            QVERIFY(labelOf(dialog, "profileIdentity")->text().isEmpty());
            QVERIFY(!named<QToolButton>(dialog, "copyProfileUid")->isEnabled());
            QVERIFY(!named<QPushButton>(dialog, "profileSubmit")->isEnabled());
            QVERIFY(!named<QPushButton>(dialog, "reportProfile")->isEnabled());
            dialog->reject();
        }));
    }

    void markupShowsLiterally_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("own profile") << true;
        QTest::newRow("another user") << false;
    }

    void markupShowsLiterally()
    {
        QFETCH(bool, own);
        if (!marked) {
            marked = bed->registeredClient("<b>x</b>", "marked");
            QVERIFY(marked);
            QSignalSpy saved(marked.get(), &ChatClient::profileLoaded);
            marked->updateProfile({{"nickname", "<b>x</b>"}, {"status", "<i>busy</i>"}});
            QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), 30000);
        }
        ChatClient& viewer = own ? *marked : *me;
        QVERIFY(runProfile(viewer, nullptr, own ? QString() : uidOf(*marked), QString(), true, own ? ownTitle : otherTitle,
                           [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            QCOMPARE(named<QTextEdit>(dialog, "profileUsername")->toPlainText(), QString("@<b>x</b>"));
            QCOMPARE(named<QLineEdit>(dialog, "profileNickname")->text(), QString("<b>x</b>"));
            QCOMPARE(named<QLineEdit>(dialog, "profileStatus")->text(), QString("<i>busy</i>"));
            for (QLabel* label : {labelOf(dialog, "profileIdentity"), presenceOf(dialog), labelOf(dialog, "profileFeedback")})
                QCOMPARE(label->textFormat(), Qt::PlainText);
            dialog->reject();
        }));
    }

    void signingOutCloses()
    {
        bool closed = false;
        QVERIFY(runProfile(*loner, nullptr, QString(), QString(), true, ownTitle, [&](QDialog* dialog) {
            QVERIFY(profileShown(dialog));
            loner->logout();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 30000);
            closed = true;
        }));
        QVERIFY(closed);
        // Signed out, nothing opens at all.
        bool shown = false;
        auto watcher = onDialog(ownTitle, [&](QDialog* dialog) {
            shown = true;
            dialog->reject();
        });
        openProfile(*loner, nullptr, QString(), QString(), true);
        QVERIFY(!shown);
    }
};

QTEST_MAIN(ProfileDialogTest)
#include "tst_profiledialog.moc"
