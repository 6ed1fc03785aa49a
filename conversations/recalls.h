#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <utility>

// Compact JSON of [kind, from, id]: the key of one withdrawn message.
QString recallKey(const QString& kind, const QString& from, const QString& id);
QString messageRecallKey(const QString& kind, const QJsonObject& message);
// True when the store's "withdrawn" holds the recall key of this message.
bool isWithdrawn(const QJsonObject& accountData, const QString& kind, const QJsonObject& message);
// The placeholder that stands in for a withdrawn message.
QJsonObject retractedCopy(const QJsonObject& message);
// Applies the recall events of one page to a store: each list the events touch is taken out
// once and put back by finish(), which walks its rows once for all the page's events.
class RecallPass {
public:
    RecallPass(QJsonObject& accountData, const QString& ownUid);
    // One event {kind, from, id}.
    void apply(const QJsonObject& event);
    void finish();

private:
    struct List {
        QJsonArray entries;
        QSet<std::pair<QJsonValue, QJsonValue>> recalled;  // "from" and "id" of the page's events
        QSet<QJsonValue> recalledIds;
    };
    List* list(const QString& name);

    QJsonObject& accountData;
    const QString ownUid;
    QJsonObject withdrawn;
    QHash<QString, List> lists;
    bool applied = false;
};

// Applies one recall event {kind, from, id} to the store in place.
void applyRecall(QJsonObject& accountData, const QJsonObject& event, const QString& ownUid);
