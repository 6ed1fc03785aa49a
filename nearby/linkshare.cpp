/*
 * Builds a modal dialog around one link, drawing it as a QR code and offering to copy it or pass
 * it to a nearby device. The buttons act while the dialog stays open, and the function returns
 * once it is closed.
 */
#include "nearby/linkshare.h"

#include "kit/livelanguage.h"
#include "kit/question.h"
#include "nearby/nearbytransport.h"
#include "nearby/qrcode.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

void openLinkShare(QWidget* parent, const QString& title, const QString& link, const QString& text)
{
    if (link.isEmpty())
        return;
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);

    auto* code = new QLabel(&dialog);
    code->setAlignment(Qt::AlignCenter);
    // A link too long for a code leaves the label empty; copying still works.
    code->setPixmap(QPixmap::fromImage(renderQrImage(link)));
    layout->addWidget(code);

    if (!text.isEmpty()) {
        auto* explanation = new QLabel(text, &dialog);
        // Keeps markup in the text from being interpreted; it appears literally.
        explanation->setTextFormat(Qt::PlainText);
        explanation->setWordWrap(true);
        explanation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(explanation);
    }

    auto* copy = new QPushButton(QObject::tr("复制链接"), &dialog);
    // The link is captured by value, so the handler does not depend on the caller's string.
    QObject::connect(copy, &QPushButton::clicked, &dialog, [link] { QGuiApplication::clipboard()->setText(link); });
    layout->addWidget(copy);

    auto* nearby = new QPushButton(QObject::tr("分享给附近设备"), &dialog);
    // The dialog is the parent here, so whatever opens next belongs above it.
    QObject::connect(nearby, &QPushButton::clicked, &dialog, [&dialog, link] { shareLinkNearby(&dialog, link); });
    layout->addWidget(nearby);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // A Close button has the reject role, so its click arrives as rejected.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    LiveLanguage::attach(&dialog);
    held.exec();
}
