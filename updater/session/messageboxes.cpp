/*
 * Builds each message box on the stack with standard buttons, gives those buttons translated
 * captions and one shared style, then blocks in exec() and passes its result back to the caller.
 */
#include "messageboxes.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

// Among equally specific rules the later one wins, so the order matters: a default button under
// the mouse gets the 1px hover border instead of its 2px one, and a pressed one the darker
// background.
const QString kDialogButtonStyle = QStringLiteral(
    "QPushButton{min-height:23px;min-width:74px;border:1px solid #ADADAD;color:#000000;"
    "border-radius:0px;background:#E1E1E1;}"
    "QPushButton:default{border:2px solid #0078D7;color:#000000;border-radius:0px;"
    "background:#E1E1E1;}"
    "QPushButton:hover{border:1px solid #0078D7;color:#000000;border-radius:0px;"
    "background:#E5F1FB;}"
    "QPushButton:pressed{border:1px solid #0078D7;color:#000000;border-radius:0px;"
    "background:#CCE4F7;}");

namespace {

constexpr Qt::WindowFlags kBoxFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint;

// Only plain push buttons: a subclass (such as the box's details toggle) keeps its own look.
void styleButtons(QMessageBox &box)
{
    // The search is recursive, as the buttons sit inside the box's button row, and finds only
    // buttons that already exist.
    const QList<QPushButton *> buttons = box.findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (qstrcmp(button->metaObject()->className(), "QPushButton") == 0) {
            button->setStyleSheet(kDialogButtonStyle);
        }
    }
}

} // namespace

int showInfoBox(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent, kBoxFlags);
    box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("QObject", "确定"));
    styleButtons(box);
    return box.exec();
}

int askYesNo(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent,
                    kBoxFlags);
    box.button(QMessageBox::Yes)->setText(QCoreApplication::translate("QObject", "是"));
    box.button(QMessageBox::No)->setText(QCoreApplication::translate("QObject", "否"));
    styleButtons(box);
    // exec() runs a nested event loop, so timers and network replies are still handled while the
    // question is open.
    return box.exec();
}
