/*
 * Writes the visible chat history to an encrypted file, with a fresh recovery key that the user is
 * asked to keep first. The steps run in order: collect rows, choose a path, make the key, show it,
 * collect again, write. The dialogs let the event loop run, so the account and server noted at the
 * start are compared again after them. Once the key exists, each way out wipes this function's
 * copy of it.
 */
#include "account/exporthistorybackup.h"

#include "account/historybackup.h"
#include "account/historymenu.h"
#include "core/chatclient.h"
#include "core/secretbytes.h"
#include "kit/question.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

namespace {

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

QString keyBoxText(qsizetype rows, const QString& path)
{
    // The path is filled in last, so a percent sign in a folder name can't be taken for a
    // placeholder.
    return QObject::tr("文件含 %1 条可见聊天记录，可能包括联系人和文件名。备份文件和恢复密钥一起泄露会让他人读到这些信息。"
                       "请分开保存。\n保存位置：%2")
        .arg(rows)
        .arg(path);
}

// Where the save dialog starts: the user's documents folder, else the home
// folder; never the folder the program happened to be started in.
QString startFolder()
{
    // The location can be empty or name a folder that doesn't exist, hence both tests.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

} // namespace

void exportHistoryBackup(QWidget* parent, ChatClient* client)
{
    // The uid and server stored here also serve as the reference for sameAccount() below.
    QJsonObject document{{"uid", client->userId()},
                         {"server", client->endpoint()},
                         {"date", utcNow()},
                         {"rows", collectBackupRows(*client)}};
    if (document.value("rows").toArray().isEmpty()) {
        Questions::information(parent, QObject::tr("备份聊天记录"),
                               QObject::tr("此设备还没有可备份的可见文字消息。"), QMessageBox::Ok);
        return;
    }

    const QString path = Questions::getSaveFileName(parent, QObject::tr("保存加密备份"),
                                                      QDir(startFolder()).filePath(QStringLiteral("Velmor.vlhistory")),
                                                      QObject::tr("Velmor 记录 (*.vlhistory)"));
    if (path.isEmpty())
        return;
    // The rows belong to one account on one server; any switch meanwhile ends the export.
    const auto sameAccount = [client, &document] {
        return client->userId() == document.value("uid").toString()
            && client->endpoint() == document.value("server").toString();
    };
    if (!sameAccount())
        return;

    QString keyText = newBackupKey();
    if (keyText.isEmpty()) {
        Questions::warning(parent, QObject::tr("备份失败"), QObject::tr("无法生成随机恢复密钥。"));
        return;
    }

    // held can turn empty while the box is open, so it has to be tested after exec() before box is
    // used again.
    Question<QMessageBox> held(QMessageBox::Information, QObject::tr("保存聊天记录前请妥善保管密钥"), QString(),
                               QMessageBox::Save | QMessageBox::Cancel, parent);
    QMessageBox& box = *held;
    box.setDefaultButton(QMessageBox::Cancel);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.setInformativeText(keyText);
    // The key must be selectable by keyboard too, so it can be written down or typed elsewhere by hand.
    if (auto* keyLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        keyLabel->setTextFormat(Qt::PlainText);
        keyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    QAbstractButton* save = box.button(QMessageBox::Save);
    // Runs once before the box opens and again on each client change, so the count shown follows
    // the history and saving is disabled when no rows are left. An account switch ends the box as
    // cancelled.
    const auto update = [&] {
        if (!sameAccount()) {
            box.done(QMessageBox::Cancel);
            return;
        }
        const QJsonArray rows = collectBackupRows(*client);
        document.insert("rows", rows);
        box.setText(keyBoxText(rows.size(), path));
        save->setEnabled(!rows.isEmpty());
    };
    update();
    // The box is the context, so the connection can't outlive it; update refers to locals of this
    // function.
    QObject::connect(client, &ChatClient::changed, &box, update);
    held.exec();
    // The box may have gone with its window, the key in it.
    const bool saved = held && box.clickedButton() == save;
    if (held) {
        QObject::disconnect(client, &ChatClient::changed, &box, nullptr);
        // Takes the key out of the box's text as well, since wipeText() below reaches only the
        // local string.
        box.setInformativeText(QString());
    }
    if (!saved || !sameAccount()) {
        wipeText(keyText);
        return;
    }

    // Collected once more, so the file holds the rows as they are now, and the date below matches
    // them.
    const QJsonArray rows = collectBackupRows(*client);
    if (rows.isEmpty()) {
        wipeText(keyText);
        return;
    }
    document.insert("rows", rows);
    document.insert("date", utcNow());
    QString error;
    const bool written = writeHistoryBackup(path, keyText, document, error);
    // Wiped before the result is shown, so the key doesn't stay in this string while a message box
    // waits for the user.
    wipeText(keyText);
    if (written) {
        const QFileInfo saved(path);
        Questions::information(parent, QObject::tr("备份已保存"),
                               QObject::tr("文件：%1\n文件夹：%2")
                                   .arg(saved.fileName(), QDir::toNativeSeparators(saved.absolutePath())));
    }
    else
        Questions::warning(parent, QObject::tr("备份失败"), error);
}
