/*
 * Draws the placeholder of a text editor in the chat colours, over what QTextEdit has painted, and
 * tracks input method composition to know when to leave it out.
 */
#include "kit/chateditor.h"

#include "kit/chatcolors.h"

#include <QInputMethodEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextOption>

ChatEditor::ChatEditor(QWidget* parent)
    : QTextEdit(parent)
{
}

ChatEditor::~ChatEditor() = default;

void ChatEditor::paintEvent(QPaintEvent* event)
{
    QTextEdit::paintEvent(event);
    if (composing || !document()->isEmpty() || placeholderText().isEmpty())
        return;

    const ChatColors::Scheme scheme;
    QPainter painter(viewport());
    QRegion clip(event->rect());
    if (hasFocus())
        clip -= cursorRect();  // keep the caret visible
    painter.setClipRegion(clip);
    // Covers the placeholder that the base class has just drawn in its own way.
    painter.fillRect(event->rect(), scheme.editorBackground);

    const int margin = int(document()->documentMargin());
    // In an empty document the caret stands on the first line, so its top is where the text would
    // begin.
    const int top = cursorRect().top();
    const QRectF area(margin, top, viewport()->width() - 2 * margin, viewport()->height() - top);
    QTextOption option;
    option.setTextDirection(layoutDirection());
    // AlignAbsolute stops Qt from mirroring left and right a second time for right-to-left text.
    option.setAlignment(Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    painter.setFont(font());
    painter.setPen(scheme.placeholder);
    painter.drawText(area, placeholderText(), option);
}

void ChatEditor::inputMethodEvent(QInputMethodEvent* event)
{
    // Preedit text is not part of the document, which still counts as empty during composition;
    // hence the separate flag.
    composing = !event->preeditString().isEmpty();
    QTextEdit::inputMethodEvent(event);
    viewport()->update();
}

void ChatEditor::focusOutEvent(QFocusEvent* event)
{
    // Leaving the field ends the composition here even if no closing input method event arrives.
    composing = false;
    QTextEdit::focusOutEvent(event);
    viewport()->update();
}
