/*
 * Asks for a backup file and its recovery key, has readHistoryBackup decrypt and check it, and
 * shows the rows in a read-only list. A cancelled prompt ends the flow quietly, and a failed read
 * ends it with a warning.
 */
#include "account/openhistorybackup.h"

#include "account/historybackup.h"
#include "core/secretbytes.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

namespace {

QString rowLine(const QJsonObject& row)
{
    // The four texts go in with a single arg call, so a %1 inside a message is not taken for a
    // placeholder. A group row from ann to g7 gives "ann → 群 g7" with the message on the next
    // line.
    return QStringLiteral("%1 → %2%3\n%4")
        .arg(row.value("from").toString(),
             row.value("group").toBool() ? QStringLiteral("群 ") : QString(),
             row.value("to").toString(),
             row.value("text").toString());
}

void showRestoredHistory(QWidget* parent, const QJsonObject& document)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("只读聊天记录"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* header = new QLabel(QStringLiteral("%1 · UID %2 · %3")
                                  .arg(document.value("server").toString(), document.value("uid").toString(),
                                       document.value("date").toString()),
                              &dialog);
    // The values come from the file, so markup in them is shown as typed rather than rendered.
    header->setTextFormat(Qt::PlainText);
    layout->addWidget(header);

    auto* list = new QListView(&dialog);
    list->setObjectName(QStringLiteral("restoredHistory"));
    // QStringListModel items are editable by default, so the view has to refuse edits.
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(true);
    QStringList lines;
    for (const QJsonValue& row : document.value("rows").toArray())
        lines.append(rowLine(row.toObject()));
    // The view does not take ownership of its model, so the list is also made the parent and
    // deletes it.
    list->setModel(new QStringListModel(lines, list));
    layout->addWidget(list);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    dialog.resize(680, 480);
    Surfaces::fitDialog(&dialog);
    held.exec();
}

} // namespace

void openHistoryBackup(QWidget* parent)
{
    const QString path = Questions::getOpenFileName(parent, QObject::tr("打开加密备份"), QString(),
                                                    QObject::tr("Velmor 记录 (*.vlhistory);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    bool accepted = false;
    QString keyText = Questions::getText(parent, QObject::tr("恢复聊天记录"), QObject::tr("输入此备份的恢复密钥"),
                                         QLineEdit::Password, QString(), &accepted);
    // The flag tells a cancelled prompt from an empty key, which goes on and is refused by the
    // reader as malformed.
    if (!accepted) {
        wipeText(keyText);
        return;
    }
    QJsonObject document;
    QString error;
    const bool opened = readHistoryBackup(path, keyText, document, error);
    // Wiped before the result is looked at, so the key text is not kept while the warning or the
    // viewer is open.
    wipeText(keyText);
    if (!opened) {
        Questions::warning(parent, QObject::tr("无法恢复"), error);
        return;
    }
    showRestoredHistory(parent, document);
}
