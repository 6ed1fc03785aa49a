#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class ChatClient;
class QContextMenuEvent;
class QKeyEvent;
class QLabel;
class QMainWindow;
class MediaPlayback;
class QMouseEvent;
class QTemporaryDir;
class QTextBrowser;
class QUrl;

// Renders one conversation into a QTextBrowser: one table per message, the
// newest rows at the bottom. Lives as a child of its browser.
class Transcript : public QObject {
    Q_DECLARE_TR_FUNCTIONS(Transcript)

public:
    using RecallCallback = std::function<void(const QString& messageId)>;
    // Opens the report dialog; the report windows sit above this library.
    using ReportCallback = std::function<void(QMainWindow& window, const QString& kind, const QString& target,
                                              const QString& sender, const QString& messageId)>;

    Transcript(QTextBrowser* browser, QLabel* quoteBar, RecallCallback recall);
    ~Transcript() override;

    void render(const QString& conversation, const QString& selfUid, const QJsonArray& rows,
                const QHash<QString, QString>& names);
    void activateLink(const QUrl& url);
    void setQuote(const QJsonObject& message);
    void clearQuote();
    void playVoice(const QJsonObject& message);
    void stopVoice();
    QJsonObject messageAt(const QPoint& viewportPoint) const;
    void showMessageActions(const QJsonObject& message, const QPoint& viewportPoint);
    QString quotedSender() const { return quoteFrom; }
    QString quotedMessageId() const { return quoteId; }

    // Set by the owner right after construction.
    ChatClient* client = nullptr;
    bool group = false;
    ReportCallback report;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One entry of the message menu, as it was when the menu opened.
    struct MessageAction {
        QString conversation;
        QString selfUid;
        QJsonObject message;
        QString key;
    };
    // A dragged attachment, checked again while its file is offered.
    struct DragCheck {
        QString accountKey;
        QJsonObject message;
        QJsonObject attachment;
    };

    // Keys and mouse on the browser (transcriptactions.cpp).
    void installInput();
    bool menuKeyPressed(const QKeyEvent& key);
    bool contextMenuAsked(const QContextMenuEvent& menu);
    bool filterViewportEvent(QEvent* event);
    void mousePressed(const QMouseEvent& mouse);
    bool mouseMoved(const QMouseEvent& mouse);
    void runMessageAction(const MessageAction& entry);
    void dragAttachment(const QJsonObject& message);
    bool attachmentStillCurrent(const DragCheck& check) const;
    void pickReaction(const QJsonObject& message);
    void confirmRecall(const QJsonObject& message);
    void jumpToQuote(const QJsonObject& message);
    void openReportFor(const QJsonObject& message);
    void renderAgain();
    QString currentLook() const;
    bool avatarsCurrent();
    QString avatarFor(const QString& from);
    QString tableAt(qsizetype position, qsizetype first);
    QString numbered(const QString& table, qsizetype position) const;
    void followAnchor(const QUrl& url);
    void renderAll(qsizetype first, const QString& look);
    bool updateShownRows(const QJsonArray& previousRows, qsizetype previousFirst, qsizetype first);
    void replaceTables(qsizetype from, qsizetype to, const QStringList& tables);
    bool editLine(qsizetype index, const QString& shown, const QString& table, qsizetype dropAbove);
    QString rowHtml(const QJsonObject& row, qint64 previous);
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
    // Stands for a row's number in the tables kept below, which thus stay the same
    // wherever the row moves; no markup or escaped text has it.
    static constexpr const char* rowNumber = "<#>";
    // The document as rendered: one table per shown row. The document names the
    // row at place p of allRows as p - anchorBase: its place among the shown rows
    // once anchorBase is shownFirst.
    qsizetype shownFirst = 0;
    qsizetype anchorBase = 0;
    QStringList shownTables;
    bool moreShown = false;
    QString renderedLook;
    QHash<QString, QString> avatarNames;  // sender -> image name in the document
    QSet<qsizetype> liveRows;             // places of shown voice rows
    QHash<QString, int> widthCache;
    QString quoteId;
    QString quoteFrom;
    MediaPlayback* player = nullptr;
    QString playingBlob;
    std::shared_ptr<QTemporaryDir> clipDirectory;
    QPoint pressPoint;
    QJsonObject pressedMessage;
    // The press became a drag: its release is no click on the attachment.
    bool pressDragged = false;
    // Kept at install: events of a browser being destroyed never reach into it.
    QPointer<QWidget> viewport;
    bool browserGone = false;
};
