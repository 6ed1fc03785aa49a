// Finding the message of an attachment follows every change of the store that
// decides what the user can see: rows, blocked users, listed groups and time.
#include "core/chatclient.h"
#include "support/chatclientprobe.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using Change = std::function<void(QJsonObject&)>;

// Builds a received row by alice that the lookup accepts as it stands. For id "x" the blob is
// "blob-x"; a group row carries gid "g1", a private one is addressed to "me", the signed-in user.
QJsonObject attachmentRow(const QString& id, bool group, qint64 seq = 5)
{
    QJsonObject row{{"from", "alice"}, {"id", id}, {"text", "report.pdf"}, {"status", "received"}, {"seq", seq},
                    {"attachment", QJsonObject{{"blob", "blob-" + id}, {"name", "report.pdf"}}}};
    row.insert(group ? "gid" : "to", group ? "g1" : "me");
    return row;
}

// Replaces one row of a list with what the change makes of it.
Change changeRow(bool group, qsizetype index, const std::function<void(QJsonObject&)>& change)
{
    // Captures by copy, since the closure is stored in the test table and runs long after its
    // arguments are gone. Qt's JSON getters return copies as well, so the row must go back into
    // the list and the list into the store, or the change would be lost. The index must exist.
    return [=](QJsonObject& store) {
        const QString list = group ? "groupMessages" : "messages";
        QJsonArray rows = store.value(list).toArray();
        QJsonObject row = rows.at(index).toObject();
        change(row);
        rows.replace(index, row);
        store.insert(list, rows);
    };
}

} // namespace

// Lets a std::function travel through addColumn and QFETCH. The macro specialises a Qt template
// and therefore stands outside the anonymous namespace.
Q_DECLARE_METATYPE(Change)

class AttachmentLookupTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    // One client serves every data row, so anything it remembers from one row would carry over
    // into the next.
    std::unique_ptr<ChatClient> client;

private slots:
    // Brings the client into a signed-in state through the probe alone, with lists and recalls
    // marked as loaded.
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        qputenv("VL_PROFILE_DIR", directory.path().toUtf8());
        client = std::make_unique<ChatClient>();
        ChatClientProbe::signIn(*client, "me", "token");
        ChatClientProbe::setListsLoaded(*client);
        ChatClientProbe::setRecallsLoaded(*client, true);
    }

    // Destroys the client while the application object and the profile directory still exist.
    void cleanupTestCase() { client.reset(); }

    void followsTheStore_data()
    {
        // Ten seconds ago, in whole seconds, so that an expiry set to it has already passed.
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 10;
        QTest::addColumn<bool>("group");
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("found");  // id of the stored row then found, or empty

        // Private and group rows live in different lists, so every rule in the loop is tried on
        // both.
        for (const bool group : {false, true}) {
            const QString scope = group ? "group, " : "private, ";
            QTest::addRow("%sunchanged", qPrintable(scope)) << group << Change([](QJsonObject&) {}) << "x";
            QTest::addRow("%ssender blocked", qPrintable(scope))
                << group << Change([](QJsonObject& store) {
                       store.insert("blocked", QJsonArray{QJsonObject{{"uid", "alice"}}});
                   })
                << "";
            // The counterpart to the row before: the block list must be matched by uid, not merely
            // be non-empty.
            QTest::addRow("%sanother user blocked", qPrintable(scope))
                << group << Change([](QJsonObject& store) {
                       store.insert("blocked", QJsonArray{QJsonObject{{"uid", "carol"}}});
                   })
                << "x";
            QTest::addRow("%srow expired", qPrintable(scope))
                << group << changeRow(group, 1, [past](QJsonObject& row) { row.insert("disappears", past); }) << "";
            // The attachment has an expiry of its own; when it has passed, the lookup finds
            // nothing although the message itself has not expired.
            QTest::addRow("%scopy expired", qPrintable(scope))
                << group << changeRow(group, 1, [past](QJsonObject& row) { row.insert("blobExpires", past); }) << "";
            // Zero stands for a row without a number yet; the usual value here is 5.
            QTest::addRow("%snot yet numbered", qPrintable(scope))
                << group << changeRow(group, 1, [](QJsonObject& row) { row.insert("seq", 0); }) << "";
            QTest::addRow("%sattachment gone", qPrintable(scope))
                << group << changeRow(group, 1, [](QJsonObject& row) { row.remove("attachment"); }) << "";
            QTest::addRow("%srow removed", qPrintable(scope)) << group << Change([group](QJsonObject& store) {
                const QString list = group ? "groupMessages" : "messages";
                QJsonArray rows = store.value(list).toArray();
                rows.removeAt(1);
                store.insert(list, rows);
            }) << "";
            // The first stored row with the author and id is the one returned.
            QTest::addRow("%searlier row with the same id", qPrintable(scope))
                << group << changeRow(group, 0, [](QJsonObject& row) { row.insert("id", "x"); }) << "other";
            QTest::addRow("%slater row with the same id", qPrintable(scope)) << group << Change([group](QJsonObject& store) {
                const QString list = group ? "groupMessages" : "messages";
                QJsonArray rows = store.value(list).toArray();
                // Appended at index 2 with the higher seq 9, yet the row at index 1 still wins:
                // storage order decides, not seq.
                QJsonObject later = attachmentRow("x", group, 9);
                later.insert("text", "later");
                rows.append(later);
                store.insert(list, rows);
            }) << "x";
        }
        // Only group rows depend on the list of groups. The message is still stored but must no
        // longer be found.
        QTest::addRow("group, group no longer listed")
            << true << Change([](QJsonObject& store) { store.insert("groups", QJsonArray{}); }) << "";
        QTest::addRow("group, another group listed instead") << true << Change([](QJsonObject& store) {
            store.insert("groups", QJsonArray{QJsonObject{{"gid", "g2"}}});
        }) << "";
    }

    void followsTheStore()
    {
        QFETCH(bool, group);
        QFETCH(Change, change);
        QFETCH(QString, found);
        // Its text differs from that of "x", so the two can be told apart even when a change gives
        // them the same id.
        QJsonObject other = attachmentRow("other", group);
        other.insert("text", "other");
        // The order is fixed: the changes address "other" as index 0 and "x" as index 1.
        const QJsonObject store{{"groups", QJsonArray{QJsonObject{{"gid", "g1"}}}},
                                {"blocked", QJsonArray{}},
                                {group ? "groupMessages" : "messages", QJsonArray{other, attachmentRow("x", group)}}};
        ChatClientProbe::store(*client) = store;
        // Looked up once before the change, so that anything kept from it would show.
        QCOMPARE(client->findAttachmentMessage(group, "alice", "x").value("id").toString(), QString("x"));
        // The same author and id must not be found in the other kind of conversation.
        QVERIFY(client->findAttachmentMessage(!group, "alice", "x").isEmpty());

        QJsonObject changed = store;
        change(changed);
        // Assigned straight into the client without saveStore, so the lookup has to notice the new
        // content by itself.
        ChatClientProbe::store(*client) = changed;
        const QJsonObject message = client->findAttachmentMessage(group, "alice", "x");
        // Translates the expected row into its text: "x" becomes "report.pdf", "other" stays, and
        // empty means that no text comes back.
        QCOMPARE(message.value("text").toString(), found.isEmpty() ? QString() : found == "x" ? "report.pdf" : found);
        QCOMPARE(message.isEmpty(), found.isEmpty());
    }
};

// Runs with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(AttachmentLookupTest)
#include "tst_attachmentlookup.moc"
