/*
 * Opens the boxes of askYesNo() and showInfoBox() for real and checks their look, captions and
 * return values. Both calls block until the box is closed, so runBox() starts a timer beforehand
 * that fires inside the box's own event loop, copies what it sees into a SeenBox and lets the test
 * answer the box. The checks run on that copy after the box has gone.
 */
#include "messageboxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <functional>

using Captions = QMap<int, QString>; // standard button -> caption

// What the test saw of a box while it was open.
struct SeenBox
{
    // Stays false if no box ever showed; the other fields then hold only their defaults, so tests
    // check this one first.
    bool found = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowFlags flags;
    // For comparing addresses only.
    QWidget *parent = nullptr;
    Captions captions;
    bool buttonsStyled = false;
};

class TestMessageBoxes : public QObject
{
    Q_OBJECT

private:
    // Opens a box with `open`; once it shows, records it and hands it to `act`, which must
    // close it. Nothing is checked inside the box's event loop, so a failing check can never
    // leave the box open.
    static int runBox(const std::function<int()> &open,
                      const std::function<void(QMessageBox *)> &act, SeenBox *seen)
    {
        // A local, so polling ends with this call even if no box ever came up. The same lifetime
        // makes the captures by reference below valid.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // Null until the box is up, or while another kind of widget is modal; the next tick, 5
            // ms later, tries again.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            // Before `act`, which may process events itself: another tick would record and answer
            // the box a second time.
            poll.stop();
            seen->found = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->flags = box->windowFlags();
            seen->parent = box->parentWidget();
            for (QAbstractButton *button : box->buttons()) {
                // Keyed by standard button, so the order on screen, which differs between
                // platforms, does not matter. A custom button would appear under NoButton and fail
                // the comparison, as would a caption with a mnemonic such as "&Yes".
                seen->captions.insert(box->standardButton(button), button->text());
            }
            const QList<QPushButton *> pushButtons = box->findChildren<QPushButton *>();
            // Without any button the loop would have nothing to object to, so an empty list has to
            // count as not styled.
            seen->buttonsStyled = !pushButtons.isEmpty();
            for (QPushButton *button : pushButtons) {
                seen->buttonsStyled =
                    seen->buttonsStyled && button->styleSheet() == kDialogButtonStyle;
            }
            // Last, because the box may close here and everything needed from it has been copied.
            act(box);
        });
        // Must precede open(), which does not return until the box is closed.
        poll.start();
        return open();
    }

private slots:
    void captions_data()
    {
        QTest::addColumn<bool>("english");
        QTest::addColumn<bool>("question");
        QTest::addColumn<Captions>("captions");
        QTest::newRow("information, Chinese")
            << false << false << Captions{{QMessageBox::Ok, "确定"}};
        QTest::newRow("information, English") << true << false << Captions{{QMessageBox::Ok, "OK"}};
        QTest::newRow("question, Chinese")
            << false << true << Captions{{QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}};
        QTest::newRow("question, English")
            << true << true << Captions{{QMessageBox::Yes, "Yes"}, {QMessageBox::No, "No"}};
    }
    void captions()
    {
        QFETCH(bool, english);
        QFETCH(bool, question);
        QFETCH(Captions, captions);

        QTranslator translator;
        if (english) {
            QVERIFY(translator.load(":/en.qm"));
            QCoreApplication::installTranslator(&translator);
        }
        // Looked up after the translator is installed, so the English row passes "Info" to the box
        // and the Chinese row the source text.
        const QString title = QCoreApplication::translate("QObject", "提示");
        QWidget parent;
        parent.show();
        SeenBox seen;
        // The answer is ignored here; answers() covers it.
        runBox(
            [&] {
                return question ? askYesNo(&parent, title, "text")
                                : showInfoBox(&parent, title, "text");
            },
            [](QMessageBox *box) { box->close(); }, &seen);
        // Ahead of the checks, because a failing one returns from the function at once and would
        // skip this.
        QCoreApplication::removeTranslator(&translator);

        QVERIFY(seen.found);
        QCOMPARE(seen.title, english ? QString("Info") : QString("提示"));
        QCOMPARE(seen.text, QString("text"));
        QCOMPARE(seen.parent, &parent);
        QCOMPARE(seen.icon, question ? QMessageBox::Question : QMessageBox::Information);
        QVERIFY(seen.flags.testFlag(Qt::Dialog));
        QVERIFY(seen.flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QCOMPARE(seen.captions, captions);
        QVERIFY(seen.buttonsStyled);
    }

    // Dismissing a box with Escape or by closing it must give the harmless answer: No for a
    // question, OK for an information.
    void answers_data()
    {
        QTest::addColumn<bool>("question");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("result");
        QTest::newRow("question, Yes") << true << "Yes" << int(QMessageBox::Yes);
        QTest::newRow("question, No") << true << "No" << int(QMessageBox::No);
        QTest::newRow("question, Escape") << true << "Escape" << int(QMessageBox::No);
        QTest::newRow("question, closed") << true << "close" << int(QMessageBox::No);
        QTest::newRow("information, OK") << false << "OK" << int(QMessageBox::Ok);
        QTest::newRow("information, Escape") << false << "Escape" << int(QMessageBox::Ok);
    }
    void answers()
    {
        QFETCH(bool, question);
        QFETCH(QString, action);
        QFETCH(int, result);

        SeenBox seen;
        const int answer = runBox(
            [&] { return question ? askYesNo(nullptr, "t", "x") : showInfoBox(nullptr, "t", "x"); },
            [&](QMessageBox *box) {
                if (action == "Escape") {
                    QTest::keyClick(box, Qt::Key_Escape);
                } else if (action == "close") {
                    box->close();
                } else {
                    // Any action other than Yes or No means OK. The row must name a button its box
                    // really has, since button() returns null for the others.
                    const auto which = action == "Yes"  ? QMessageBox::Yes
                                       : action == "No" ? QMessageBox::No
                                                        : QMessageBox::Ok;
                    QTest::mouseClick(box->button(which), Qt::LeftButton);
                }
                // Whatever happens above, the box must not stay open.
                QTimer::singleShot(1000, box, &QDialog::reject);
            },
            &seen);
        // Checked before the answer, which could match by chance even if no box had opened.
        QVERIFY(seen.found);
        QCOMPARE(answer, result);
    }
};

QTEST_MAIN(TestMessageBoxes)
#include "tst_messageboxes.moc"
