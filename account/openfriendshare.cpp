/*
 * Shows the friend link in a modal dialog as text and as a QR code, and lets it be copied, sent to
 * a nearby device or replaced. The showShareLink lambda is the one place that puts a link on
 * screen: it runs once with the link cached on the client and again for each shareReady signal.
 * Copying and nearby sharing take their text from the line field, so they act on the link on
 * display.
 */
#include "account/openfriendshare.h"

#include "core/chatclient.h"
#include "kit/livelanguage.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "nearby/nearbytransport.h"
#include "nearby/qrcode.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

void openFriendShare(ChatClient& client, QWidget* parent)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("我的好友二维码"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* code = new QLabel(&dialog);
    code->setObjectName(QStringLiteral("shareQr"));
    code->setAlignment(Qt::AlignCenter);
    auto* line = new QLineEdit(&dialog);
    line->setObjectName(QStringLiteral("shareLink"));
    line->setReadOnly(true);
    auto* note = new QLabel(&dialog);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* rotate = buttons->addButton(QObject::tr("生成或重置链接"), QDialogButtonBox::ActionRole);
    rotate->setObjectName(QStringLiteral("rotateShare"));
    QPushButton* copy = buttons->addButton(QObject::tr("复制链接"), QDialogButtonBox::ActionRole);
    QPushButton* nearby = buttons->addButton(QObject::tr("分享给附近设备"), QDialogButtonBox::ActionRole);
    layout->addWidget(code);
    layout->addWidget(line);
    layout->addWidget(note);
    layout->addWidget(buttons);

    // An empty link, as when none is cached, leaves the code blank and both sharing buttons off.
    const auto showShareLink = [&](const QString& link) {
        line->setText(link);
        // Brings the start of a long link into view rather than its end.
        line->setCursorPosition(0);
        copy->setEnabled(!link.isEmpty());
        nearby->setEnabled(!link.isEmpty());
        // The old code goes first, so it cannot stay beside a new link for which no image can be
        // made.
        code->clear();
        if (link.isEmpty())
            return;
        const QImage image = renderQrImage(link);
        if (image.isNull())
            note->setText(QObject::tr("地址过长，请复制好友链接。"));
        else
            code->setPixmap(QPixmap::fromImage(image));
    };

    QObject::connect(nearby, &QPushButton::clicked, &dialog, [&] { shareLinkNearby(&dialog, line->text()); });
    // Asking the server would void the link already handed out, so only the cached one shows.
    showShareLink(client.property("uiShareLink").toString());
    QObject::connect(&client, &ChatClient::shareReady, &dialog, [&](const QString& link) {
        // Kept as a dynamic property of the client, which outlives the dialog, so the next opening
        // can show the link again.
        client.setProperty("uiShareLink", link);
        showShareLink(link);
    });
    QObject::connect(&client, &ChatClient::changed, &dialog, [&] {
        if (client.userId().isEmpty())
            dialog.reject();
    });
    QObject::connect(&client, &ChatClient::failed, &dialog, [note](const QString& reason) { note->setText(reason); });
    QObject::connect(rotate, &QPushButton::clicked, &dialog, [&] {
        const auto answer = Questions::question(
            &dialog, QObject::tr("重置分享链接"),
            QObject::tr("生成新的好友链接和二维码？此前分享的链接和二维码会立即失效。"),
            QMessageBox::Yes | QMessageBox::No);
        // The new link is not returned here: shareReady brings it to the handler above, and the
        // reason for a failure reaches the note through failed.
        if (answer == QMessageBox::Yes)
            client.rotateShare();
    });
    QObject::connect(copy, &QPushButton::clicked, &dialog,
                     [line] { QGuiApplication::clipboard()->setText(line->text()); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    LiveLanguage::attach(&dialog);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
