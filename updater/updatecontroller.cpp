/*
 * Finds, downloads and stages program updates for a main window and offers them in its menu. A
 * timer or the menu calls check, and the path runs through onManifestReply and download to
 * stageInBackground; a local manifest joins at that last step. m_busy marks a running request or
 * staging so that a second one is not begun. It needs no lock, since the worker hands its result
 * back through a queued call to this object's thread. A staged version is taken up at the next
 * start, not by this class.
 */
#include "updater/updatecontroller.h"

#include "updater/releasemanifest.h"
#include "updater/updatestore.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QTimer>

#include "buildsettings.h"

namespace {

constexpr int messageTimeout = 15000;
constexpr int firstCheckDelay = 8000;
// Six hours in milliseconds: 6 * 3600 * 1000.
constexpr int checkInterval = 21600000;
constexpr int requestTimeout = 30000;
// Serves both as the reply's buffer limit and as the largest single read, so a package passes
// through memory in pieces of at most 256 KiB.
constexpr qint64 packageChunk = 262144;
const QString modeKey = QStringLiteral("updates/mode");

// An empty result, when the resource cannot be opened, makes updateRequest keep the default
// certificate authorities.
QByteArray builtInAuthorities()
{
    QFile file(QStringLiteral(":/updates/release-ca.pem"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// 0 checks only on request, 1 checks and notifies, 2 also downloads without asking; 1 applies
// until the user chooses.
int storedMode()
{
    return QSettings().value(modeKey, 1).toInt();
}

} // namespace

namespace Updates {

Controller::Controller(QMainWindow* window)
    : Controller(window, QUrl(QStringLiteral(VELMOR_RELEASE_ORIGIN)), builtInAuthorities())
{
}

// The window is the QObject parent and so owns the controller, which in turn owns the network
// manager and the timer.
Controller::Controller(QMainWindow* window, const QUrl& origin, const QByteArray& authoritiesPem)
    : QObject(window),
      m_window(window),
      m_network(new QNetworkAccessManager(this)),
      m_pool(std::make_unique<QThreadPool>()),
      m_origin(origin),
      m_authoritiesPem(authoritiesPem)
{
    // Redirects are not followed: a 3xx answer arrives as it is and fails the test for status 200.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    buildMenu();

    // The mode is read at each firing, so a change in the menu takes effect without a restart, and
    // the timers keep running in manual mode.
    auto automatic = [this] {
        if (storedMode() != 0)
            check(false);
    };
    QTimer::singleShot(firstCheckDelay, Qt::CoarseTimer, this, automatic);
    auto* periodic = new QTimer(this);
    periodic->setInterval(checkInterval);
    connect(periodic, &QTimer::timeout, this, automatic);
    periodic->start();
}

// Destroying a QThreadPool waits for its tasks, so closing the window can block until
// stageUpdatePackage returns. A result queued by then is dropped together with this object.
Controller::~Controller()
{
    // A running staging finishes before anything it reports to is gone.
    m_pool.reset();
}

void Controller::buildMenu()
{
    QMenu* menu = m_window->menuBar()->addMenu(tr("软件更新"));
    QAction* checkAction = menu->addAction(tr("立即检查更新"));
    checkAction->setObjectName(QStringLiteral("checkDesktopUpdate"));
    connect(checkAction, &QAction::triggered, this, [this] { check(true); });
    connect(menu->addAction(tr("安装已签名的本地更新包…")), &QAction::triggered, this,
            &Controller::installLocalPackage);

    QMenu* modes = menu->addMenu(tr("自动更新设置"));
    auto* group = new QActionGroup(modes);
    group->setExclusive(true);
    const int mode = storedMode();
    const QString names[] = {tr("手动检查"), tr("自动检查并提醒"), tr("自动下载，下次启动安装")};
    // The index is the stored mode, so the order of the names must not change. A stored value
    // outside 0 to 2 leaves all three unchecked.
    for (int number = 0; number < 3; ++number) {
        QAction* action = modes->addAction(names[number]);
        action->setCheckable(true);
        action->setChecked(number == mode);
        action->setData(number);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [number] { QSettings().setValue(modeKey, number); });
    }

    connect(menu->addAction(tr("下次启动恢复上一个版本…")), &QAction::triggered, this,
            &Controller::restorePrevious);
    connect(menu->addAction(tr("查看更新状态")), &QAction::triggered, this, &Controller::showStatus);
}

QUrl Controller::manifestUrl() const
{
    // setPath replaces any path in the origin; a Linux x86_64 build asks for
    // /updates/linux-x86_64/manifest.json.
    QUrl url = m_origin;
    url.setPath(QStringLiteral("/updates/") + buildPlatform() + QLatin1Char('-') + buildArchitecture()
                + QStringLiteral("/manifest.json"));
    return url;
}

QNetworkRequest Controller::updateRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    // The timeout runs while no bytes arrive and starts again with progress, so a slow but steady
    // download is not cut off.
    request.setTransferTimeout(requestTimeout);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // With these three set to manual, cookies are neither sent nor stored and cached credentials
    // are not reused.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    if (!m_authoritiesPem.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // This replaces the default authorities instead of adding to them, so a server certificate
        // has to chain to one from the given PEM data.
        configuration.setCaCertificates(QSslCertificate::fromData(m_authoritiesPem, QSsl::Pem));
        request.setSslConfiguration(configuration);
    }
    return request;
}

void Controller::show(const QString& text)
{
    m_lastMessage = text;
    m_window->statusBar()->showMessage(text, messageTimeout);
}

// The outcome of a silent check skips the status bar but is still kept for showStatus.
void Controller::store(const QString& text, bool shown)
{
    if (shown)
        show(text);
    else
        m_lastMessage = text;
}

void Controller::check(bool interactive)
{
    if (m_busy) {
        if (interactive)
            show(tr("正在检查或下载更新"));
        return;
    }
    // An origin carrying a user name or password is refused along with one that lacks https or a
    // host.
    if (m_origin.scheme() != QLatin1String("https") || m_origin.host().isEmpty() || !m_origin.userInfo().isEmpty()) {
        store(tr("未配置有效的 HTTPS 发行地址"), interactive);
        return;
    }
    m_busy = true;
    const QUrl url = manifestUrl();
    QNetworkReply* reply = m_network->get(updateRequest(url));
    // The buffer holds one byte over the limit, which is how an oversized answer shows: 65536
    // waiting bytes pass, 65537 abort. The abort ends in finished, so onManifestReply still runs
    // and clears m_busy.
    reply->setReadBufferSize(maxSignedManifestSize + 1);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > maxSignedManifestSize)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, url, interactive] { onManifestReply(reply, url, interactive); });
}

// Turns a manifest answer into a notice, a question or a download. The test against failedDigest
// applies to automatic checks only, so a user can ask for a failed release again. With no failed
// release stored, the empty text cannot equal a digest that has passed verification.
void Controller::onManifestReply(QNetworkReply* reply, const QUrl& manifestUrl, bool interactive)
{
    reply->deleteLater();
    m_busy = false;
    if (reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        store(tr("无法从发行服务取得更新清单：%1").arg(reply->errorString()), interactive);
        return;
    }
    const QByteArray signedManifest = reply->read(maxSignedManifestSize + 1);
    QJsonObject manifest;
    if (const QString refusal = verifyReleaseManifest(signedManifest, manifest); !refusal.isEmpty()) {
        store(refusal, interactive);
        return;
    }
    const int version = manifestVersion(manifest);
    // A release whose trial failed is not offered again on its own.
    if (!interactive
        && manifest.value(QLatin1String("sha256")).toString()
               == readUpdateState().value(QLatin1String("failedDigest")).toString())
        return;
    if (!isUpdateCandidate(manifest)) {
        store(tr("已是最新版本或已准备安装"), interactive);
        return;
    }
    // Mode 2 goes straight to the download, for menu checks as well. In the other modes an
    // automatic check stops at a notice, and a menu check asks first.
    if (storedMode() != 2) {
        if (!interactive) {
            show(tr("发现构建号 %1，可从软件更新菜单安装").arg(version));
            return;
        }
        if (QMessageBox::question(m_window, tr("下载更新"),
                                  tr("下载经过发行签名验证的构建号 %1？下次启动时安装。").arg(version),
                                  QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
            return;
    }
    download(signedManifest, manifest, manifestUrl);
}

void Controller::download(const QByteArray& signedManifest, const QJsonObject& manifest, const QUrl& manifestUrl)
{
    if (!QDir().mkpath(updateStoreDir())) {
        show(tr("无法创建下载目录"));
        return;
    }
    // Shared by the reply's handlers and later by the staging task; the temporary file is deleted
    // when the last of them lets go.
    auto file = std::make_shared<QTemporaryFile>(updateStoreDir() + QStringLiteral("/.download-XXXXXX"));
    if (!file->open()) {
        show(tr("无法保存更新包"));
        return;
    }
    const qint64 expected = manifest.value(QLatin1String("bytes")).toInteger();
    // Set only once the file is open, so the early returns above leave m_busy clear.
    m_busy = true;
    // The name replaces the last part of the manifest's URL: .../linux-x86_64/manifest.json with
    // a.vlu gives .../linux-x86_64/a.vlu.
    QNetworkReply* reply =
        m_network->get(updateRequest(manifestUrl.resolved(QUrl(manifest.value(QLatin1String("file")).toString()))));
    reply->setReadBufferSize(packageChunk);

    // False (and the reply aborted) once the download breaks a rule.
    auto drain = [reply, file, expected]() -> bool {
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(packageChunk);
            // The size is tested before writing, so the file cannot grow past the signed length:
            // with 1000 expected and 900 written, a chunk of 200 aborts.
            if (chunk.isEmpty() || file->pos() + chunk.size() > expected || file->write(chunk) != chunk.size()) {
                reply->abort();
                return false;
            }
        }
        return true;
    };
    // Once the reply has finished, what is left in the buffer belongs to the finished handler,
    // which must see the result of drain.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, drain] {
        if (reply->isRunning())
            drain();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, expected, drain, signedManifest] {
        reply->deleteLater();
        m_busy = false;
        const QString failed = tr("下载中断或写入失败，可重新检查更新");
        if (reply->error() != QNetworkReply::NoError
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            show(failed);
            return;
        }
        // The last bytes may still be in the buffer, so they are drained before the lengths are
        // compared; a download that ended early fails here. flush brings write errors to light
        // before staging begins.
        if (!drain() || file->pos() != expected || !file->flush()) {
            show(failed);
            return;
        }
        // Closing keeps the file and its name; it is removed only with the QTemporaryFile object,
        // which goes along as the handle.
        file->close();
        stageInBackground(signedManifest, file->fileName(), file);
    });
}

void Controller::stageInBackground(const QByteArray& signedManifest, const QString& packagePath,
                                   const std::shared_ptr<void>& keepAlive)
{
    m_busy = true;
    // stageUpdatePackage runs on a worker thread to keep the window responsive. It gets the signed
    // bytes, not the parsed manifest. An empty result means success, anything else is the text to
    // show.
    m_pool->start([this, signedManifest, packagePath, keepAlive]() mutable {
        const QString result = stageUpdatePackage(signedManifest, packagePath);
        // The handle goes with the result, so a downloaded file lives until the result is shown.
        QMetaObject::invokeMethod(
            this,
            [this, result, handle = std::move(keepAlive)] {
                m_busy = false;
                show(result.isEmpty() ? tr("更新已就绪，退出后从原安装位置重新打开即可安装") : result);
            },
            Qt::QueuedConnection);
    });
}

void Controller::installLocalPackage()
{
    if (m_busy) {
        show(tr("另一项更新正在进行"));
        return;
    }
    const QString path = QFileDialog::getOpenFileName(m_window, tr("选择发行清单（与 .vlu 更新包同目录）"), QString(),
                                                      tr("发行清单 (*.json)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        show(tr("无法读取发行清单"));
        return;
    }
    // One byte over the limit is enough for verifyReleaseManifest to refuse a longer file.
    const QByteArray signedManifest = file.read(maxSignedManifestSize + 1);
    QJsonObject manifest;
    if (const QString refusal = verifyReleaseManifest(signedManifest, manifest); !refusal.isEmpty()) {
        show(refusal);
        return;
    }
    // The package is looked up beside the chosen manifest under its signed name. The handle is
    // empty because the user's own file must not be deleted afterwards.
    stageInBackground(signedManifest,
                      QFileInfo(path).absoluteDir().filePath(manifest.value(QLatin1String("file")).toString()), {});
}

void Controller::restorePrevious()
{
    if (m_busy) {
        show(tr("另一项更新正在进行"));
        return;
    }
    if (QMessageBox::question(m_window, tr("恢复版本"), tr("取消待安装更新，并在下次启动时恢复上一个可运行版本？"),
                              QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // The same lock that startStagedVersion holds, so the state is not changed in the middle of a
    // hand-over. It is taken after the question, so an open dialog does not block other starts,
    // and without waiting, so the window does not freeze.
    QLockFile lock(updateStoreDir() + QStringLiteral("/install.lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        show(tr("暂时无法修改更新状态"));
        return;
    }
    QJsonObject state = readUpdateState();
    // A pending update is only cancelled, and active stays. Otherwise previous moves up: active 12
    // with previous 11 becomes active 11 with no previous. Asked again, it finds no previous and
    // removes active too, so the next start has no installed version to hand over to. held stays
    // set until startStagedVersion activates a pending version.
    if (state.contains(QLatin1String("pending"))) {
        state.remove(QLatin1String("pending"));
    } else {
        const QJsonValue previous = state.take(QLatin1String("previous"));
        if (previous.isUndefined())
            state.remove(QLatin1String("active"));
        else
            state.insert(QStringLiteral("active"), previous);
        state.insert(QStringLiteral("held"), true);
    }
    show(writeUpdateState(state) ? tr("已保存。请退出并从原安装位置重新打开") : tr("无法保存版本设置"));
}

void Controller::showStatus()
{
    // buildNumber belongs to the running program and can differ from the active record, for
    // instance after a restore that waits for the next start.
    QString text = tr("正在运行的构建号 %1").arg(buildNumber);
    const QJsonObject state = readUpdateState();
    const QJsonValue pending = state.value(QLatin1String("pending"));
    if (pending.isObject())
        text += tr("\n待安装构建号 %1").arg(manifestVersion(pending.toObject()));
    const QString lastFailure = state.value(QLatin1String("lastFailure")).toString();
    if (!lastFailure.isEmpty())
        text += QLatin1Char('\n') + lastFailure;
    if (!m_lastMessage.isEmpty())
        text += QLatin1Char('\n') + m_lastMessage;
    QMessageBox::information(m_window, tr("更新状态"), text, QMessageBox::Ok);
}

} // namespace Updates

void installUpdateController(QMainWindow* window)
{
    // No pointer is kept, because the window deletes the controller as its child.
    new Updates::Controller(window);
}
