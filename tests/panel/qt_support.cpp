/*
 * Waiting here means running the Qt event loop on the calling thread, so timers and queued signals
 * go on while a test waits. The box answerer lives on the same loop: its timer also fires inside
 * the nested loop of a modal box's exec(), so a box gets its answer while the code that opened it
 * is still blocked. The application object has to exist before an answerer starts its timer.
 */
#include "qt_support.h"

#include "panel/fonts.h"
#include "panel/qt_translation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QThread>

QApplication& test_application() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QApplication::setQuitOnLastWindowClosed(false);
        scale_fonts_with_the_window();
        // QApplication keeps references to argc and argv, so both are static and live as long as
        // it does.
        static int argc = 1;
        static char name[] = "panel_test";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);  // never destroyed: widgets may outlive a test
        substitute_missing_windows_fonts();
        install_qt_translation();
        return app;
    }();
    return *app;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // running any events.
    while (!condition()) {
        if (clock.elapsed() > deadline.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void run_events_for(std::chrono::milliseconds duration) {
    wait_until([] { return false; }, duration);
}

BoxAnswers::Answer BoxAnswers::press(QMessageBox::StandardButton button) {
    return [button](QMessageBox* box) { box->button(button)->click(); };
}

BoxAnswers::Answer BoxAnswers::key(int key) {
    return [key](QMessageBox* box) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(box, &press);
    };
}

BoxAnswers::Answer BoxAnswers::close_control() {
    return [](QMessageBox* box) { box->close(); };
}

BoxAnswers::BoxAnswers() {
    QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    timer.start(10);
}

std::vector<SeenBox> BoxAnswers::unexpected() const {
    std::vector<SeenBox> result;
    for (const SeenBox& box : seen_)
        if (!box.expected) result.push_back(box);
    return result;
}

void BoxAnswers::tick() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    const QPushButton* default_button = box->defaultButton();
    // The box is recorded before it is answered, while the plan is still queued: with one plan and
    // two boxes in turn, the first is recorded as expected and the second is not.
    seen_.push_back({box->parentWidget(), box->icon(), box->windowTitle(), box->text(),
                     box->standardButtons(),
                     default_button ? box->standardButton(const_cast<QPushButton*>(default_button))
                                    : QMessageBox::NoButton,
                     !planned.empty()});
    if (planned.empty()) {
        key(Qt::Key_Escape)(box);
        return;
    }
    // Moved out first, because pop_front destroys the queue's element.
    Answer answer = std::move(planned.front());
    planned.pop_front();
    answer(box);
}

// fontconfig keeps caches it never frees, and the offscreen platform plugin never deletes its
// screen: neither is ours to report under LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n";
}
