#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QMainWindow;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QThreadPool;

namespace Updates {

// The "软件更新" menu of the main window: online checks, downloads staged off
// the GUI thread, restoring the previous version and the status box. Staged
// releases are only ever started by the hand-over at the next start.
class Controller : public QObject {
    Q_OBJECT

public:
    // The release service and its trusted authorities default to the build's.
    explicit Controller(QMainWindow* window);
    Controller(QMainWindow* window, const QUrl& origin, const QByteArray& authoritiesPem);
    ~Controller() override;

    void check(bool interactive);
    void installLocalPackage();
    void restorePrevious();
    void showStatus();

    bool isBusy() const { return m_busy; }
    QString lastMessage() const { return m_lastMessage; }
    // "/updates/<platform>-<architecture>/manifest.json" on the origin.
    QUrl manifestUrl() const;

private:
    void onManifestReply(QNetworkReply* reply, const QUrl& manifestUrl, bool interactive);
    void download(const QByteArray& signedManifest, const QJsonObject& manifest, const QUrl& manifestUrl);
    void stageInBackground(const QByteArray& signedManifest, const QString& packagePath,
                           const std::shared_ptr<void>& keepAlive);
    QNetworkRequest updateRequest(const QUrl& url) const;
    void show(const QString& text);
    void store(const QString& text, bool shown);
    void buildMenu();

    QMainWindow* m_window;
    QNetworkAccessManager* m_network;
    QString m_lastMessage;
    bool m_busy = false;
    std::unique_ptr<QThreadPool> m_pool;
    QUrl m_origin;
    QByteArray m_authoritiesPem;
};

} // namespace Updates

// Creates the update controller and its menu on the main window.
void installUpdateController(QMainWindow* window);
