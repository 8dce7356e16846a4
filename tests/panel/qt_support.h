#pragma once
// Qt for the panel tests: one application object on the offscreen platform, set up as the entry
// sets it up, and a hand that answers modal message boxes from a timer.

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

class QApplication;

// Created on first use and kept for the whole program.
QApplication& test_application();

// Runs the event loop until `condition` holds or the deadline passes; returns the condition.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(15));

// Runs the event loop for that long: for what must not happen meanwhile.
void run_events_for(std::chrono::milliseconds duration);

// What a message box looked like when it was answered.
struct SeenBox {
    QWidget* parent;
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
    bool expected;  // false: nobody planned an answer, it was dismissed with Escape
};

// Answers every modal message box that comes up, in order, with the planned answers; a box
// without a planned answer is dismissed and recorded as unexpected.
class BoxAnswers {
public:
    using Answer = std::function<void(QMessageBox*)>;
    static Answer press(QMessageBox::StandardButton button);
    static Answer key(int key);  // a key press on the box: Qt::Key_Escape, Qt::Key_Return
    static Answer close_control();

    BoxAnswers();
    void plan(Answer answer) { planned.push_back(std::move(answer)); }
    const std::vector<SeenBox>& seen() const { return seen_; }
    std::vector<SeenBox> unexpected() const;

private:
    void tick();

    QTimer timer;
    std::deque<Answer> planned;
    std::vector<SeenBox> seen_;
};

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
