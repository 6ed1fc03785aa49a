/*
 * Chooses a viewer by the attachment's kind and runs it as a modal dialog over a local file. Plain
 * files get a paged hex view read directly from disk, videos and voice clips go to the media
 * player, and any other kind is treated as a picture. A picture has its header checked first, then
 * appears as one decoded image or a running movie in a zoomable viewport. The hook, if set,
 * receives the preview dialog before its content is built, and the caller gets control back once
 * the viewer is done.
 */
#include "conversation_view/openmediapreview.h"
#include "kit/question.h"
#include "conversation_view/imageviewport.h"
#include "conversation_view/safeattachmentname.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QMovie>
#include <QPlainTextEdit>
#include <QScroller>
#include <QShortcut>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>

#include <memory>

namespace {

// Limit on width times height: 5000 × 5000 is just accepted, 5001 × 5000 is refused.
constexpr qint64 maxPixels = 25000000;
// A full page shows as 3071 characters: two digits for each of 1024 bytes and 1023 spaces between
// them.
constexpr qint64 pageBytes = 1024;

// A file that cannot be opened ends the call without a dialog. The open file stays a local for as
// long as the dialog runs, because showPage reads from it by reference. The SHA-256 in the summary
// is the attachment's own field, not a hash computed here.
void showEvidencePage(QWidget* parent, const QString& path, const QString& title, const QJsonObject& attachment,
                      const DialogHook& hook)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    if (hook)
        hook(&dialog);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);

    const qint64 size = file.size();
    auto* summary = new QLabel(QObject::tr("%1 · %2 · SHA-256 %3")
                                   .arg(title, QLocale().formattedDataSize(size, 2, QLocale::DataSizeIecFormat),
                                        attachment.value("sha256").toString()),
                               &dialog);
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);
    layout->addWidget(summary);

    auto* pages = new QSpinBox(&dialog);
    pages->setObjectName(QStringLiteral("evidencePage"));
    pages->setPrefix(QObject::tr("页 "));
    // Rounds up so that a partial last page counts: 2500 bytes give (2500 + 1023) / 1024 = 3
    // pages. An empty file still gets one blank page.
    pages->setRange(1, int(std::max<qint64>(1, (size + pageBytes - 1) / pageBytes)));
    layout->addWidget(pages);
    auto* hex = new QPlainTextEdit(&dialog);
    hex->setObjectName(QStringLiteral("originalHex"));
    hex->setReadOnly(true);
    layout->addWidget(hex, 1);

    // Only one page is held at a time, so files of any size can be inspected.
    const auto showPage = [&file, hex](int page) {
        // Page 3 of a 2500-byte file starts at offset 2048 and yields the remaining 452 bytes. If
        // the seek fails, the array stays empty and the view is blank.
        QByteArray bytes;
        if (file.seek((page - 1) * pageBytes))
            bytes = file.read(pageBytes);
        hex->setPlainText(QString::fromLatin1(bytes.toHex(' ')));
    };
    QObject::connect(pages, &QSpinBox::valueChanged, &dialog, showPage);
    // The spin box already stands at 1 when the signal is connected, so nothing else would fill
    // the first page.
    showPage(1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(640, 420);
    held.exec();
}

// The dialog owns the button from the start, so the viewer can return early without freeing it;
// the caller only has to place it in a layout.
QToolButton* toolButton(QDialog* dialog, const char* name, const QString& label, QStyle::StandardPixmap icon)
{
    auto* button = new QToolButton(dialog);
    button->setObjectName(QLatin1String(name));
    button->setText(label);
    button->setToolTip(label);
    button->setAccessibleName(label);
    button->setAutoRaise(true);
    button->setMinimumSize(44, 44);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(dialog->style()->standardIcon(icon, nullptr, button));
    return button;
}

void cannotDecode(QWidget* parent)
{
    Questions::information(parent, QObject::tr("图片预览"), QObject::tr("此设备无法解码这张图片。可返回聊天另存原件。"));
}

// Failures before the dialog exists give a warning; failures in decoding come after the hook has
// run, and the dialog is then destroyed without being shown.
void showImageViewer(QWidget* parent, const QString& path, const QString& title, const DialogHook& hook)
{
    // The header's size is checked before a single pixel is decoded.
    QImageReader reader(path);
    const QSize size = reader.size();
    // An unknown size is reported as -1 × -1 and is refused here. The product is taken in 64 bits
    // because 65536 × 65536 does not fit in an int and could slip under the limit.
    if (size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > maxPixels
        || !reader.canRead()) {
        Questions::warning(parent, QObject::tr("图片预览"), QObject::tr("图片格式或尺寸不支持预览。"));
        return;
    }

    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    if (hook)
        hook(&dialog);
    dialog.setWindowTitle(title);
    dialog.resize(800, 580);
    auto* layout = new QVBoxLayout(&dialog);
    auto* toolbar = new QHBoxLayout;
    auto* back = toolButton(&dialog, "imageBack", QObject::tr("返回"), QStyle::SP_ArrowBack);
    auto* zoomOut = toolButton(&dialog, "zoomOut", QObject::tr("缩小"), QStyle::SP_ArrowDown);
    auto* zoomIn = toolButton(&dialog, "zoomIn", QObject::tr("放大"), QStyle::SP_ArrowUp);
    auto* fit = toolButton(&dialog, "fitImage", QObject::tr("适应窗口"), QStyle::SP_TitleBarMaxButton);
    toolbar->addWidget(back);
    toolbar->addStretch();
    toolbar->addWidget(zoomOut);
    toolbar->addWidget(zoomIn);
    toolbar->addWidget(fit);
    layout->addLayout(toolbar);
    QObject::connect(back, &QToolButton::clicked, &dialog, &QDialog::accept);

    // Applies the orientation stored in the file while decoding. A quarter turn swaps width and
    // height, which is why a still's size is taken from the decoded image and not from the header.
    reader.setAutoTransform(true);
    // A count of 0 means the format cannot tell the number of frames, so it is treated as
    // animated; exactly one frame is shown as a still.
    const bool animated = reader.supportsAnimation() && reader.imageCount() != 1;
    QImage still;
    std::unique_ptr<QMovie> movie;
    QSize imageSize;
    if (!animated) {
        still = reader.read();
        if (still.isNull()) {
            cannotDecode(parent);
            return;
        }
        imageSize = still.size();
    } else {
        movie = std::make_unique<QMovie>(path);
        // Frames are decoded again on each loop instead of being kept, so a long animation does
        // not fill the memory.
        movie->setCacheMode(QMovie::CacheNone);
        if (!movie->isValid()) {
            cannotDecode(parent);
            return;
        }
        imageSize = reader.size();
    }

    auto* viewport = new ImageViewport(&dialog);
    viewport->setFrameShape(QFrame::NoFrame);
    viewport->setAlignment(Qt::AlignCenter);
    viewport->setBackgroundRole(QPalette::Window);
    // Created without a parent, since setWidget passes it to the viewport. Scaled contents make
    // the picture follow whatever size the label is given.
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("mediaImage"));
    label->setScaledContents(true);
    viewport->setWidget(label);
    viewport->imageLabel = label;
    viewport->imageSize = imageSize;
    viewport->viewport()->grabGesture(Qt::PinchGesture);
    QScroller::grabGesture(viewport->viewport(), QScroller::TouchGesture);
    layout->addWidget(viewport, 1);

    if (movie) {
        // The label does not take ownership; the movie stays with the unique_ptr, which lives
        // until after exec.
        label->setMovie(movie.get());
        auto* pause = toolButton(&dialog, "pauseAnimation", QObject::tr("暂停动图"), QStyle::SP_MediaPause);
        toolbar->addWidget(pause);
        QMovie* playing = movie.get();
        QObject::connect(pause, &QToolButton::clicked, &dialog,
                         [playing] { playing->setPaused(playing->state() == QMovie::Running); });
        // The text follows the movie's state and not the click, so it also changes when an
        // animation ends by itself.
        QObject::connect(playing, &QMovie::stateChanged, pause, [pause](QMovie::MovieState state) {
            const QString text = state == QMovie::Running ? QObject::tr("暂停动图") : QObject::tr("播放动图");
            pause->setText(text);
            pause->setToolTip(text);
            pause->setAccessibleName(text);
        });
        movie->start();
    } else {
        label->setPixmap(QPixmap::fromImage(std::move(still)));
    }

    // The two factors are reciprocals, 1.25 × 0.8 = 1. Buttons and keyboard shortcuts share these
    // lambdas.
    const auto zoomInAction = [viewport] { viewport->zoomBy(1.25); };
    const auto zoomOutAction = [viewport] { viewport->zoomBy(0.8); };
    const auto fitAction = [viewport] {
        viewport->setFitToWindow(true);
        viewport->applyScale();
    };
    QObject::connect(zoomIn, &QToolButton::clicked, &dialog, zoomInAction);
    QObject::connect(zoomOut, &QToolButton::clicked, &dialog, zoomOutAction);
    QObject::connect(fit, &QToolButton::clicked, &dialog, fitAction);
    QObject::connect(new QShortcut(QKeySequence::ZoomIn, &dialog), &QShortcut::activated, &dialog, zoomInAction);
    QObject::connect(new QShortcut(QKeySequence::ZoomOut, &dialog), &QShortcut::activated, &dialog, zoomOutAction);
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_0), &dialog), &QShortcut::activated, &dialog, fitAction);

    viewport->setFitToWindow(true);
    viewport->applyScale();
    held.exec();
    // The movie belongs to this function and not to the dialog, so it can be stopped even if the
    // dialog is already gone.
    if (movie)
        movie->stop();
}

} // namespace

// The cleaned name serves as title for the hex and picture viewers; the player sets its own. A
// missing or unknown kind also reaches the picture viewer, which turns away what it cannot read.
void openMediaPreview(QWidget* parent, const QString& path, const QJsonObject& attachment, DialogHook hook)
{
    const QString kind = attachment.value("kind").toString();
    const QString title = safeAttachmentName(attachment.value("name").toString());
    if (kind == QLatin1String("file"))
        showEvidencePage(parent, path, title, attachment, hook);
    else if (kind == QLatin1String("video"))
        playVideo(parent, path, hook);
    else if (kind == QLatin1String("voice"))
        playVoiceClip(parent, path, hook);
    else
        showImageViewer(parent, path, title, hook);
}
