#pragma once

#include <QString>

class QWidget;

// The updater's two modal message boxes: standard boxes with translated captions and flat,
// light buttons that match the window.

// The style sheet of every push button of both boxes.
extern const QString kDialogButtonStyle;

// An information box with one button ("确定" / "OK"); returns the dialog's result.
int showInfoBox(QWidget *parent, const QString &title, const QString &text);

// A question box with "是" / "Yes" and "否" / "No". Returns QMessageBox::Yes or
// QMessageBox::No; closing the box or pressing Escape counts as No.
int askYesNo(QWidget *parent, const QString &title, const QString &text);
