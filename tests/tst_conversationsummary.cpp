// The texts of the conversation list: the entry text (read in China Standard
// Time) and the contact labels its search goes through.

#include "kit/contactlabels.h"
#include "kit/conversationsummary.h"

#include <QJsonObject>
#include <QTest>

#include <cstdlib>

// Both tests are tables: a row holds the JSON object a function is given and the exact text it
// must return. Keys left out of a row are part of the case, since a missing field has to read as
// nothing to show.
class ConversationSummaryTest : public QObject {
    Q_OBJECT

private slots:
    void entryText_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");

        // 1700000000 is 2023-11-15 06:13:20 in Shanghai.
        const qint64 at = 1700000000;
        QTest::newRow("title alone") << QJsonObject{{"unread", 0}, {"muted", false}, {"pinned", false}} << "Ann"
                                     << "Ann";
        // The marks keep a fixed place around the title whatever the row lists first: pinned,
        // title, unread count, muted.
        QTest::newRow("all marks") << QJsonObject{{"pinned", true}, {"unread", 3}, {"muted", true}} << "Ann"
                                   << "置顶 · Ann · 3 未读 · 免打扰";
        QTest::newRow("preview with time") << QJsonObject{{"preview", "hello"}, {"time", at}} << "Ann"
                                           << "Ann\n11-15 06:13 hello";
        QTest::newRow("preview without time") << QJsonObject{{"preview", "hello"}} << "Ann" << "Ann\nhello";
        QTest::newRow("time without text is one line") << QJsonObject{{"time", at}} << "Ann" << "Ann";
        // A draft made up of blanks, tabs and newlines shrinks to nothing, so it must count as no
        // draft and leave the preview in place.
        QTest::newRow("blank draft keeps the preview")
            << QJsonObject{{"preview", "hello"}, {"draft", "  \n \t "}} << "Ann" << "Ann\nhello";
        // The draft takes the place of the preview but keeps its time, and inner runs of white
        // space become one blank, so the entry never grows past two lines.
        QTest::newRow("draft simplified over the preview")
            << QJsonObject{{"preview", "hello"}, {"draft", "  see \n\n you  "}, {"time", at}} << "Ann"
            << "Ann\n11-15 06:13 草稿 · see you";
        // The cut leaves no ellipsis: of 50 x and one y just the 50 x remain, the same text as for
        // the draft of exactly 50 below.
        QTest::newRow("draft of 51 shows 50") << QJsonObject{{"draft", QString(50, 'x') + "y"}} << "Ann"
                                              << "Ann\n草稿 · " + QString(50, 'x');
        QTest::newRow("draft of 50 shows all") << QJsonObject{{"draft", QString(50, 'x')}} << "Ann"
                                               << "Ann\n草稿 · " + QString(50, 'x');
        QTest::newRow("held for a new device") << QJsonObject{{"unread", 1}, {"deferred", 2}, {"preview", "hi"}}
                                               << "Ann" << "Ann · 1 未读 · 2 条待核对\nhi";
        QTest::newRow("nothing held, no mark") << QJsonObject{{"deferred", 0}} << "Ann" << "Ann";
        // There is no digit grouping and no cap, so 12345 must not turn into something like
        // 12,345.
        QTest::newRow("large unread in plain decimal") << QJsonObject{{"unread", 12345}} << "G"
                                                       << "G · 12345 未读";
    }
    void entryText()
    {
        QFETCH(QJsonObject, row);
        QFETCH(QString, title);
        QFETCH(QString, expected);
        QCOMPARE(conversationSummary(row, title), expected);
    }

    void contactLabelsJoinDistinctNames_data()
    {
        QTest::addColumn<QJsonObject>("contact");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all four") << QJsonObject{{"remark", "Mum"}, {"nickname", "Ann"}, {"username", "ann1"},
                                                 {"uid", "u-1"}}
                                  << "Mum · Ann · ann1 · u-1";
        // Repeats are found by a case-sensitive comparison: of ann, ann, Ann, ann the first and
        // the third stay.
        QTest::newRow("repeats skipped") << QJsonObject{{"remark", "ann"}, {"nickname", "ann"}, {"username", "Ann"},
                                                        {"uid", "ann"}}
                                         << "ann · Ann";
        QTest::newRow("empty fields skipped") << QJsonObject{{"remark", ""}, {"username", "bob"}, {"uid", "u-2"}}
                                              << "bob · u-2";
        QTest::newRow("uid alone") << QJsonObject{{"uid", "u-3"}} << "u-3";
        // The public UID replaces the uid and is not joined to it, so 102 must not appear. An
        // empty one, two rows down, falls back to the uid.
        QTest::newRow("public UID for uid") << QJsonObject{{"username", "bob"}, {"uid", "102"}, {"publicUid", "P102"}}
                                            << "bob · P102";
        QTest::newRow("public UID alone") << QJsonObject{{"uid", "103"}, {"publicUid", "P103"}} << "P103";
        QTest::newRow("empty public UID") << QJsonObject{{"username", "cy"}, {"uid", "104"}, {"publicUid", ""}}
                                          << "cy · 104";
        QTest::newRow("nothing") << QJsonObject{{"remark", ""}} << "";
        // The remark is a number here, which reads as an empty string and is skipped instead of
        // showing up as 5.
        QTest::newRow("wrong types read as empty") << QJsonObject{{"remark", 5}, {"nickname", "Cy"}, {"uid", "u-4"}}
                                                   << "Cy · u-4";
    }
    void contactLabelsJoinDistinctNames()
    {
        QFETCH(QJsonObject, contact);
        QFETCH(QString, expected);
        QCOMPARE(contactLabels(contact), expected);
    }
};

int main(int argc, char** argv)
{
    // Set before anything converts a time, so that the expected 11-15 06:13 does not depend on the
    // machine; in UTC the same moment would read 11-14 22:13.
    qputenv("TZ", "Asia/Shanghai");
    QCoreApplication application(argc, argv);
    ConversationSummaryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_conversationsummary.moc"
