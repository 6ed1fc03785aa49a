#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ChatClient;
class QLabel;
class QMediaPlayer;
class QTemporaryDir;
class QTextBrowser;
class QUrl;

// Renders one conversation into a QTextBrowser: one table per message, the
// newest rows at the bottom. Lives as a child of its browser.
class Transcript : public QObject {
    Q_DECLARE_TR_FUNCTIONS(Transcript)

public:
    using RecallCallback = std::function<void(const QString& messageId)>;

    Transcript(QTextBrowser* browser, QLabel* quoteBar, RecallCallback recall);
    ~Transcript() override;

    void render(const QString& conversation, const QString& selfUid, const QJsonArray& rows,
                const QHash<QString, QString>& names);
    void activateLink(const QUrl& url);
    void clearQuote();
    void stopVoice();
    QString quotedSender() const { return quoteFrom; }
    QString quotedMessageId() const { return quoteId; }

    // Set by the owner right after construction.
    ChatClient* client = nullptr;
    bool group = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void installInput();
    void renderAgain();
    QString currentLook() const;
    bool avatarsCurrent();
    QString avatarFor(const QString& from);
    QString tableAt(qsizetype position, qsizetype first);
    void renderAll(qsizetype first, const QString& look);
    bool updateShownRows(const QJsonArray& previousRows, qsizetype previousFirst, qsizetype first);
    void replaceTables(qsizetype from, qsizetype to, const QStringList& tables);
    QString rowHtml(const QJsonObject& row, qsizetype index, qint64 previous);
    QString bodyHtml(const QJsonObject& row, const QString& index, bool mine);

    QTextBrowser* browser;
    QLabel* quoteBar;
    RecallCallback recall;
    QString conversation;
    QString selfUid;
    QJsonArray allRows;
    QHash<QString, QString> names;
    QJsonArray shownRows;
    qint64 shownCount = 40;
    // The document as rendered: one table per shown row, named by its place in allRows.
    qsizetype shownFirst = 0;
    QStringList shownTables;
    bool moreShown = false;
    QString renderedLook;
    QHash<QString, QString> avatarNames;  // sender -> image name in the document
    QSet<qsizetype> liveRows;             // places of shown voice rows
    QHash<QString, int> widthCache;
    QString quoteId;
    QString quoteFrom;
    QMediaPlayer* player = nullptr;
    QString playingBlob;
    std::shared_ptr<QTemporaryDir> clipDirectory;
    QPoint pressPoint;
    QJsonObject pressedMessage;
};
