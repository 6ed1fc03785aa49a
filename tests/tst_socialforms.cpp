/*
 * Checks three generated dialog forms against tables written out by hand. The build function puts
 * one form on a fresh dialog, and the objectNames and translatedTexts tables, keyed by the same
 * kind string, say which objects and texts it must hold. The data-driven tests run that comparison
 * for each kind, and a second pass overwrites the texts with marks to learn what retranslateUi
 * really sets. The remaining tests pin details the tables don't cover, such as grid cells, size
 * limits, initial contents and input length.
 */
#include "ui_findfriend.h"
#include "ui_friendrequests.h"
#include "ui_groupwindow.h"

#include "support/windowtesting.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGridLayout>
#include <QHash>
#include <QKeySequence>
#include <QMetaProperty>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// One form built on a fresh dialog, and how to run its retranslateUi again.
struct BuiltForm {
    // Owns the window that the retranslate closure points to with a raw pointer. Moving a
    // BuiltForm leaves the dialog at the same address, so that pointer holds, but the closure must
    // not be called after this member is gone.
    std::unique_ptr<QDialog> dialog;
    std::function<void()> retranslate;
    // Type-erased so that one struct can hold any of the three form classes. The shared pointer
    // remembers the deleter it was made with, so the right destructor still runs.
    std::shared_ptr<void> form;
};

// Takes the class name without its Ui_ prefix. A kind other than the first two falls through to
// FriendRequests, so a misspelt one still yields a form; the object name check in forms() is what
// tells them apart.
BuiltForm build(const QString& kind, const QString& presetName = QString())
{
    BuiltForm built;
    built.dialog = std::make_unique<QDialog>();
    // Has to come before setupUi, which names the dialog itself only when it has no name yet.
    if (!presetName.isEmpty())
        built.dialog->setObjectName(presetName);
    QDialog* dialog = built.dialog.get();
    if (kind == QLatin1String("GroupWindow")) {
        auto form = std::make_shared<Ui_GroupWindow>();
        form->setupUi(dialog);
        built.retranslate = [form, dialog] { form->retranslateUi(dialog); };
        built.form = form;
    } else if (kind == QLatin1String("FindFriend")) {
        auto form = std::make_shared<Ui_FindFriend>();
        form->setupUi(dialog);
        built.retranslate = [form, dialog] { form->retranslateUi(dialog); };
        built.form = form;
    } else {
        auto form = std::make_shared<Ui_FriendRequests>();
        form->setupUi(dialog);
        built.retranslate = [form, dialog] { form->retranslateUi(dialog); };
        built.form = form;
    }
    return built;
}

// Names expected exactly once in each form, layouts as well as widgets. Looking up an unknown kind
// with value() gives an empty list, and a loop over that checks nothing.
const QHash<QString, QStringList>& objectNames()
{
    static const QHash<QString, QStringList> names{
        {"GroupWindow",
         {"layout", "groupActions", "createGroup", "joinByLink", "invites", "groupHeader", "heading", "groupBanner",
          "manage", "groupList", "groupHistory", "memberList", "groupQuote", "groupEditor", "groupStatus",
          "sendActions", "mentionMember", "groupMedia", "groupSend"}},
        {"FindFriend",
         {"root", "heading", "searchRow", "friendSearch", "findAccount", "scroll", "content", "contentLayout",
          "identityCard", "identityRow", "portrait", "identityText", "displayName", "identity", "feedback",
          "noteLabel", "friendNote", "actions", "viewProfile", "close", "submitFriend"}},
        {"FriendRequests",
         {"root", "header", "heading", "find", "filter", "requestList", "empty", "selectedIdentity", "feedback",
          "remark", "profileActions", "profile", "more", "actions", "ignore", "acceptRequest", "chat", "close"}},
    };
    return names;
}

// The texts each form's retranslateUi sets: object ("" for the dialog), property, text.
struct TranslatedText {
    QString object;
    const char* property;
    QString text;
};

// Works in both directions: a listed text must appear, and a property left out must survive
// retranslateUi untouched. The "+" on groupMedia is therefore absent here and is checked in
// groupWindowLayout instead.
const QHash<QString, QList<TranslatedText>>& translatedTexts()
{
    static const QHash<QString, QList<TranslatedText>> texts{
        {"GroupWindow",
         {{"", "windowTitle", "群聊"},
          {"createGroup", "text", "建群"},
          {"joinByLink", "text", "加群"},
          {"invites", "text", "邀请"},
          {"heading", "text", "选择一个群聊"},
          {"manage", "text", "管理群聊"},
          {"memberList", "accessibleName", "群成员"},
          {"groupEditor", "placeholderText", "输入群消息…"},
          {"mentionMember", "text", "@"},
          {"mentionMember", "toolTip", "提及成员"},
          {"groupMedia", "accessibleName", "附件与语音"},
          {"groupMedia", "toolTip", "附件与语音"},
          {"groupSend", "text", "发送"}}},
        {"FindFriend",
         {{"", "windowTitle", "添加好友"},
          {"heading", "text", "添加好友"},
          {"friendSearch", "placeholderText", "用户名、UID 或好友链接"},
          {"friendSearch", "accessibleName", "查找账号"},
          {"findAccount", "text", "查找"},
          {"portrait", "accessibleName", "头像"},
          {"noteLabel", "text", "验证消息"},
          {"friendNote", "placeholderText", "向对方介绍一下自己"},
          {"viewProfile", "text", "查看资料"},
          {"close", "text", "关闭"},
          {"submitFriend", "text", "发送申请"}}},
        {"FriendRequests",
         {{"", "windowTitle", "新朋友"},
          {"heading", "text", "新朋友"},
          {"find", "text", "添加好友"},
          {"requestList", "accessibleName", "好友申请记录"},
          {"empty", "text", "暂无好友申请"},
          {"remark", "placeholderText", "备注（仅自己可见，可选）"},
          {"profile", "text", "资料"},
          {"more", "text", "更多"},
          {"ignore", "text", "忽略"},
          {"acceptRequest", "text", "同意"},
          {"chat", "text", "发消息"},
          {"close", "text", "关闭"}}},
    };
    return texts;
}

// Text properties a retranslation could touch.
const char* const textProperties[] = {"windowTitle", "text", "toolTip", "statusTip", "whatsThis",
                                      "accessibleName", "accessibleDescription", "placeholderText"};

// The empty name needs its own case because findChild searches only descendants and never returns
// the dialog itself. An unmatched name gives null, which the callers dereference, so the names in
// the table must exist.
QWidget* target(QDialog* dialog, const QString& object)
{
    return object.isEmpty() ? dialog : dialog->findChild<QWidget*>(object);
}

} // namespace

// Holds no members; each test builds its own dialogs, so a form altered by one test is not seen by
// the next.
class SocialFormsTest : public QObject {
    Q_OBJECT

private slots:
    void forms_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("group window") << "GroupWindow" << QSize(820, 550) << "group-window-form.png";
        QTest::newRow("find friend") << "FindFriend" << QSize(450, 430) << "find-friend-form.png";
        QTest::newRow("friend requests") << "FriendRequests" << QSize(500, 510) << "friend-requests-form.png";
    }

    void forms()
    {
        QFETCH(QString, kind);
        QFETCH(QSize, size);
        QFETCH(QString, screenshot);
        BuiltForm built = build(kind);
        QDialog* dialog = built.dialog.get();
        // The kind doubles as the name that setupUi gives an unnamed dialog.
        QCOMPARE(dialog->objectName(), kind);
        QCOMPARE(dialog->size(), size);
        // Searching for QObject also finds layouts, and asking for a count of one fails on a
        // duplicate name as well as on a missing one.
        for (const QString& name : objectNames().value(kind))
            QVERIFY2(dialog->findChildren<QObject*>(name).size() == 1, qPrintable(name));
        for (const TranslatedText& text : translatedTexts().value(kind))
            QCOMPARE(target(dialog, text.object)->property(text.property).toString(), text.text);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(saveScreenshot(dialog, screenshot));

        // An existing name stays.
        BuiltForm named = build(kind, "ownName");
        QCOMPARE(named.dialog->objectName(), QString("ownName"));
    }

    // Qt Test pairs a test with its rows by the _data suffix, so this forwards to the rows of
    // forms(). The size and screenshot columns go unread here.
    void retranslationTouchesOnlyItsTable_data() { forms_data(); }

    // Writes a mark into every writable text property, retranslates, then looks at which marks are
    // gone. For groupSend, "mark text" must become the table's text, while "mark statusTip" must
    // still be there.
    void retranslationTouchesOnlyItsTable()
    {
        QFETCH(QString, kind);
        BuiltForm built = build(kind);
        QDialog* dialog = built.dialog.get();
        QList<QWidget*> widgets = dialog->findChildren<QWidget*>();
        // findChildren leaves out the dialog, whose windowTitle is in the table too.
        widgets.prepend(dialog);
        QHash<QWidget*, QStringList> marked;
        for (QWidget* widget : widgets) {
            for (const char* property : textProperties) {
                const int index = widget->metaObject()->indexOfProperty(property);
                // setProperty with an undeclared name would create a dynamic property, which would
                // then count as a mark although the widget has no such text.
                if (index < 0 || !widget->metaObject()->property(index).isWritable())
                    continue;
                widget->setProperty(property, QString("mark ") + property);
                marked[widget].append(property);
            }
        }
        built.retranslate();
        QHash<QWidget*, QStringList> expected;
        for (const TranslatedText& text : translatedTexts().value(kind)) {
            QWidget* widget = target(dialog, text.object);
            QCOMPARE(widget->property(text.property).toString(), text.text);
            expected[widget].append(text.property);
        }
        for (auto it = marked.begin(); it != marked.end(); ++it) {
            for (const QString& property : it.value()) {
                // Already compared with its translated text in the loop above, so only the
                // properties outside the table go on to the mark check.
                if (expected.value(it.key()).contains(property))
                    continue;
                QVERIFY2(it.key()->property(property.toLatin1()).toString() == "mark " + property,
                         qPrintable(it.key()->objectName() + "." + property));
            }
        }
    }

    void groupWindowLayout()
    {
        BuiltForm built = build("GroupWindow");
        QDialog* dialog = built.dialog.get();
        auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
        QVERIFY(grid);
        QCOMPARE(grid->objectName(), QString("layout"));
        // Row, column, row span and column span. For example, groupList at 1, 0, 3, 1 fills rows 1
        // to 3 of column 0, and groupStatus at 4, 0, 1, 2 runs under columns 0 and 1.
        const struct {
            const char* name;
            int row, column, rowSpan, columnSpan;
        } cells[] = {{"manage", 0, 2, 1, 1},       {"groupList", 1, 0, 3, 1},  {"groupHistory", 1, 1, 1, 1},
                     {"memberList", 1, 2, 3, 1},   {"groupQuote", 2, 1, 1, 1}, {"groupEditor", 3, 1, 1, 1},
                     {"groupStatus", 4, 0, 1, 2}};
        for (const auto& cell : cells) {
            const int index = grid->indexOf(dialog->findChild<QWidget*>(cell.name));
            // getItemPosition leaves these alone when the index is -1, so a widget that is not
            // directly in the grid fails the comparison below.
            int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
            grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
            QVERIFY2(row == cell.row && column == cell.column && rowSpan == cell.rowSpan
                         && columnSpan == cell.columnSpan,
                     cell.name);
        }
        // Only row 1 and column 1 stretch, so extra window space goes to the cell they share,
        // which holds groupHistory.
        for (int row = 0; row < grid->rowCount(); ++row)
            QCOMPARE(grid->rowStretch(row), row == 1 ? 1 : 0);
        for (int column = 0; column < grid->columnCount(); ++column)
            QCOMPARE(grid->columnStretch(column), column == 1 ? 1 : 0);
        auto* media = named<QToolButton>(dialog, "groupMedia");
        QCOMPARE(media->text(), QString("+"));
        QCOMPARE(media->styleSheet(),
                 QString("QToolButton { border: none; border-radius: 8px; font-size: 24px; padding: 0; } "
                         "QToolButton:hover, QToolButton:focus { background: palette(midlight); } "
                         "QToolButton::menu-indicator { image: none; width: 0; }"));
        QCOMPARE(media->minimumSize(), QSize(44, 44));
        QVERIFY(media->autoRaise());
        QCOMPARE(media->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(named<QToolButton>(dialog, "mentionMember")->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(named<QToolButton>(dialog, "manage")->popupMode(), QToolButton::InstantPopup);
        // 16777215 is Qt's default maximum for a widget's size, so only the width is capped here
        // and the list can grow in height.
        QCOMPARE(named<QWidget>(dialog, "groupList")->maximumSize(), QSize(200, 16777215));
        QCOMPARE(named<QWidget>(dialog, "memberList")->maximumSize(), QSize(155, 16777215));
        auto* editor = named<ChatEditor>(dialog, "groupEditor");
        QCOMPARE(editor->maximumHeight(), 96);
        QVERIFY(!editor->acceptRichText());
        QVERIFY(named<QTextBrowser>(dialog, "groupHistory")->isReadOnly());
        // Plain text keeps these labels from interpreting markup in whatever they are given to
        // show.
        for (const char* label : {"heading", "groupBanner", "groupStatus"})
            QCOMPARE(named<QLabel>(dialog, label)->textFormat(), Qt::PlainText);
        // Every widget and layout hangs below the window.
        for (const QString& name : objectNames().value("GroupWindow")) {
            QObject* object = dialog->findChild<QObject*>(name);
            QVERIFY2(object->parent(), qPrintable(name));
        }
    }

    void friendRequestsStartEmpty()
    {
        BuiltForm built = build("FriendRequests");
        QCOMPARE(named<QTabBar>(built.dialog.get(), "filter")->count(), 0);
        QCOMPARE(named<QListWidget>(built.dialog.get(), "requestList")->count(), 0);
        QCOMPARE(named<QListWidget>(built.dialog.get(), "requestList")->horizontalScrollBarPolicy(),
                 Qt::ScrollBarAlwaysOff);
        // The FindFriend form is checked here too: the label must pass its focus to the note field
        // as its buddy, and the scroll area must really hold the content widget.
        BuiltForm finder = build("FindFriend");
        QCOMPARE(named<QLabel>(finder.dialog.get(), "noteLabel")->buddy(),
                 named<QWidget>(finder.dialog.get(), "friendNote"));
        QVERIFY(named<QScrollArea>(finder.dialog.get(), "scroll")->widget()
                == named<QWidget>(finder.dialog.get(), "content"));
    }

    // One row per limited field, with the limit in characters.
    void noteFieldsAreLimited_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("limit");
        QTest::newRow("introduction") << "FindFriend" << "friendNote" << 160;
        QTest::newRow("remark") << "FriendRequests" << "remark" << 64;
    }

    // Tries both ways into the field, typing and pasting, with 20 characters too many each time.
    // For friendNote, 180 go in and 160 must remain.
    void noteFieldsAreLimited()
    {
        QFETCH(QString, kind);
        QFETCH(QString, field);
        QFETCH(int, limit);
        BuiltForm built = build(kind);
        built.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(built.dialog.get()));
        auto* edit = built.dialog->findChild<QLineEdit*>(field);
        QTest::keyClicks(edit, QString(limit + 20, 'a'));
        QCOMPARE(edit->text().size(), limit);
        // A full field would have no room for the paste, and the typed letters would stay in the
        // result.
        edit->clear();
        // A character outside ASCII that is a single QChar, so the limit must count characters and
        // not encoded bytes. It also differs from the typed letter, so leftovers would show. This
        // replaces what the clipboard held.
        QApplication::clipboard()->setText(QString(limit + 20, QChar(0x597d)));
        edit->setFocus();
        QTest::keySequence(edit, QKeySequence::Paste);
        QCOMPARE(edit->text(), QString(limit, QChar(0x597d)));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SocialFormsTest)
#include "tst_socialforms.moc"
