// The main window form on a plain main window: widget tree, fonts, texts and initial states.

#include "qt_support.h"
#include "ui_agentV1.h"

#include <QApplication>
#include <QTranslator>

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAreArray;

// Stands for a point size the form leaves open. No real size is negative, so it cannot be mistaken
// for one.
constexpr int not_set = -1;

// One expected object of the form. Several fields use an empty value to switch a check off, so a
// row states only what the form itself sets, and a field left open is skipped or, for the font
// size, worked out from the parent.
struct Row {
    // Doubles as the lookup key for object(), so it must match a key in members() or be
    // "MainWindow". Case counts: "Label" and "label" are two different widgets.
    const char* name;
    // Compared with the meta-object's class name, so it is the exact class; a subclass with its
    // own meta-object would not match.
    const char* class_name;
    const char* parent;  // "" for a tab page (owned through the tab widget) and the window
    QRect geometry;      // null: placed by a layout, or not set
    const char* family;  // "" when the form sets no font
    // Looked at only when family is set; with an empty family the value is never compared.
    int point_size;
    const char* text;  // nullptr when the form sets none
};

// A default QRect has zero width and height, so isNull() is true for it and the geometry check
// skips the row.
const QRect by_layout;

// In build order.
const std::vector<Row> form_table = {
    {"MainWindow", "QMainWindow", "", QRect(0, 0, 432, 438), "微软雅黑", not_set, "ORVANTA控制面板"},
    {"centralwidget", "QWidget", "MainWindow", by_layout, "", not_set, nullptr},
    {"tabWidget", "QTabWidget", "centralwidget", QRect(11, 10, 411, 351), "Microsoft YaHei UI", 9, nullptr},
    {"normalTab", "QWidget", "", by_layout, "微软雅黑", 12, nullptr},
    {"formLayoutWidget", "QWidget", "normalTab", QRect(20, 40, 371, 91), "", not_set, nullptr},
    {"formLayout", "QFormLayout", "formLayoutWidget", by_layout, "", not_set, nullptr},
    {"Label", "QLabel", "formLayoutWidget", by_layout, "Microsoft YaHei UI", 10, "服务器地址"},
    {"host", "QLineEdit", "formLayoutWidget", by_layout, "MS UI Gothic", 10, nullptr},
    {"Label_2", "QLabel", "formLayoutWidget", by_layout, "Microsoft YaHei UI", 10, "认证标识"},
    {"key", "QLineEdit", "formLayoutWidget", by_layout, "MS UI Gothic", 10, nullptr},
    {"label", "QLabel", "formLayoutWidget", by_layout, "Microsoft YaHei UI", 10, "运行状态"},
    {"statusLabel", "QLabel", "formLayoutWidget", by_layout, "Microsoft YaHei UI", 10, "启动/停止"},
    {"layoutWidget", "QWidget", "normalTab", QRect(226, 140, 160, 26), "", not_set, nullptr},
    {"horizontalLayout_start_stop", "QHBoxLayout", "layoutWidget", by_layout, "", not_set, nullptr},
    {"startButton", "QPushButton", "layoutWidget", by_layout, "Microsoft YaHei UI", 9, "启动"},
    {"stopButton", "QPushButton", "layoutWidget", by_layout, "Microsoft YaHei UI", 9, "停止"},
    {"layoutWidget1", "QWidget", "normalTab", QRect(20, 220, 371, 62), "", not_set, nullptr},
    {"verticalLayout", "QVBoxLayout", "layoutWidget1", by_layout, "", not_set, nullptr},
    {"label_12", "QLabel", "layoutWidget1", by_layout, "Microsoft YaHei UI", 9,
     "点击启动/停止按钮以控制本地客户端程序的运行状态"},
    {"label_13", "QLabel", "layoutWidget1", by_layout, "Microsoft YaHei UI", 9,
     "本地程序启动后，将实时监听可通信设备的运行状态，并在必要时"},
    {"label_14", "QLabel", "layoutWidget1", by_layout, "Microsoft YaHei UI", 9, "保持与云端网络的连接和通信"},
    {"deviceTab", "QWidget", "", by_layout, "微软雅黑", 12, nullptr},
    {"deviceTableView", "QTableView", "deviceTab", QRect(10, 50, 391, 192), "Microsoft YaHei UI", not_set, nullptr},
    {"label_5", "QLabel", "deviceTab", QRect(10, 20, 161, 20), "Microsoft YaHei UI", 10, "已连接设备"},
    {"layoutWidget2", "QWidget", "deviceTab", QRect(10, 260, 391, 40), "", not_set, nullptr},
    {"verticalLayout_2", "QVBoxLayout", "layoutWidget2", by_layout, "", not_set, nullptr},
    {"label_10", "QLabel", "layoutWidget2", by_layout, "Microsoft YaHei UI", 9, "请务必确认所要连接设备的驱动程序已正确安装"},
    {"label_11", "QLabel", "layoutWidget2", by_layout, "Microsoft YaHei UI", 9,
     "各类型设备的驱动程序一般由设备厂家提供或在官方网站下载"},
    {"reloadButton", "QPushButton", "deviceTab", QRect(330, 20, 70, 24), "Microsoft YaHei UI", 9, "刷新"},
    {"aboutTab", "QWidget", "", by_layout, "微软雅黑", 12, nullptr},
    {"label_6", "QLabel", "aboutTab", QRect(160, 134, 70, 19), "Microsoft YaHei UI", 10, "ORVANTA"},
    {"label_7", "QLabel", "aboutTab", QRect(150, 158, 80, 19), "Microsoft YaHei UI", 10, "Version 1.0.0"},
    {"label_8", "QLabel", "aboutTab", QRect(60, 204, 281, 19), "Microsoft YaHei UI", 10,
     "Copyright © 2026 ORVANTA"},
    {"label_9", "QLabel", "aboutTab", QRect(140, 230, 119, 19), "Microsoft YaHei UI", 10, "All rights reserved."},
    {"logoLabel", "QLabel", "aboutTab", QRect(160, 40, 81, 70), "Microsoft YaHei UI", not_set, "TextLabel"},
    {"layoutWidget3", "QWidget", "centralwidget", QRect(180, 370, 239, 26), "", not_set, nullptr},
    {"horizontalLayout_confirm", "QHBoxLayout", "layoutWidget3", by_layout, "", not_set, nullptr},
    {"confirmButton", "QPushButton", "layoutWidget3", by_layout, "Microsoft YaHei UI", not_set, "确定"},
    {"cancelButton", "QPushButton", "layoutWidget3", by_layout, "Microsoft YaHei UI", not_set, "取消"},
    {"applyButton", "QPushButton", "layoutWidget3", by_layout, "Microsoft YaHei UI", not_set, "应用"},
    {"menubar", "QMenuBar", "MainWindow", QRect(0, 0, 432, 22), "", not_set, nullptr},
    {"statusbar", "QStatusBar", "MainWindow", by_layout, "", not_set, nullptr},
};

// Finds the text by trying each class in turn, since QObject has no common text accessor: a window
// gives its title, the others their text(). Any other class gives an empty string, so a new kind
// of widget with a text in the table needs its own branch here.
QString text_of(QObject* object) {
    if (auto* window = qobject_cast<QMainWindow*>(object)) return window->windowTitle();
    if (auto* label = qobject_cast<QLabel*>(object)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(object)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(object)) return edit->text();
    return {};
}

// Builds a fresh window and form for each test, so changes one test makes to widgets never reach
// the next. The tests look objects up by name through object(), which ties the rows of form_table
// to the pointers in the form.
class Form : public testing::Test {
protected:
    void SetUp() override { form.setupUi(&window); }

    // Every member of the form, by the object name it must carry.
    std::map<std::string, QObject*> members() {
        Ui_MainWindow& f = form;
        return {{"centralwidget", f.centralwidget}, {"tabWidget", f.tabWidget}, {"normalTab", f.normalTab},
                {"formLayoutWidget", f.formLayoutWidget}, {"formLayout", f.formLayout}, {"Label", f.Label},
                {"host", f.host}, {"Label_2", f.Label_2}, {"key", f.key}, {"label", f.label},
                {"statusLabel", f.statusLabel}, {"layoutWidget", f.layoutWidget},
                {"horizontalLayout_start_stop", f.horizontalLayout_start_stop}, {"startButton", f.startButton},
                {"stopButton", f.stopButton}, {"layoutWidget1", f.layoutWidget1},
                {"verticalLayout", f.verticalLayout}, {"label_12", f.label_12}, {"label_13", f.label_13},
                {"label_14", f.label_14}, {"deviceTab", f.deviceTab}, {"deviceTableView", f.deviceTableView},
                {"label_5", f.label_5}, {"layoutWidget2", f.layoutWidget2}, {"verticalLayout_2", f.verticalLayout_2},
                {"label_10", f.label_10}, {"label_11", f.label_11}, {"reloadButton", f.reloadButton},
                {"aboutTab", f.aboutTab}, {"label_6", f.label_6}, {"label_7", f.label_7}, {"label_8", f.label_8},
                {"label_9", f.label_9}, {"logoLabel", f.logoLabel}, {"layoutWidget3", f.layoutWidget3},
                {"horizontalLayout_confirm", f.horizontalLayout_confirm}, {"confirmButton", f.confirmButton},
                {"cancelButton", f.cancelButton}, {"applyButton", f.applyButton}, {"menubar", f.menubar},
                {"statusbar", f.statusbar}};
    }

    // The window is not a member of the form, so it is answered separately. An unknown name makes
    // at() throw std::out_of_range, which fails the test instead of handing back a null pointer.
    QObject* object(const std::string& name) {
        return name == "MainWindow" ? static_cast<QObject*>(&window) : members().at(name);
    }

    // What every text reads, in table order.
    std::vector<QString> texts() {
        // Holds 25 entries for the present table: 22 rows with a text, then the three tab titles.
        // host and key have no text in their rows, so what is typed there does not show up here.
        std::vector<QString> result;
        for (const Row& row : form_table)
            if (row.text) result.push_back(text_of(object(row.name)));
        // Tab titles belong to the tab widget and not to the pages, so no table row can carry
        // them; they are added at the end.
        for (int i = 0; i < form.tabWidget->count(); ++i) result.push_back(form.tabWidget->tabText(i));
        return result;
    }

    // Must stay declared before window: members are initialized in order of declaration, and Qt
    // needs a QApplication before the first widget is constructed.
    QApplication& app = test_application();
    QMainWindow window;
    Ui_MainWindow form;
};

TEST_F(Form, EveryMemberCarriesItsObjectNameClassParentGeometryFontAndText) {
    // The table has 42 rows, and the window is the one without a member, which leaves 41. A name
    // entered twice in members() would collapse into one key and lower the count.
    ASSERT_EQ(members().size(), 41u);
    for (const Row& row : form_table) {
        SCOPED_TRACE(row.name);
        QObject* o = object(row.name);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->objectName(), row.name);
        EXPECT_STREQ(o->metaObject()->className(), row.class_name);

        // A layout is no QWidget and has no font or text of its own, so it is checked here and the
        // rest of the loop is skipped. Being the layout its parent widget reports also shows that
        // it is installed there and not merely a child.
        if (auto* layout = qobject_cast<QLayout*>(o)) {
            ASSERT_NE(layout->parentWidget(), nullptr);
            EXPECT_EQ(layout->parentWidget()->objectName(), row.parent);
            EXPECT_EQ(layout->parentWidget()->layout(), layout);
            continue;
        }
        auto* widget = qobject_cast<QWidget*>(o);
        // Tab pages are skipped because QTabWidget puts them into an internal stacked widget, so
        // their direct parent is not tabWidget itself. Which page belongs to which tab is checked
        // in the tabs test.
        if (*row.parent) {
            ASSERT_NE(widget->parentWidget(), nullptr);
            EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
        }
        if (!row.geometry.isNull()) {
            // Only the size is compared for the window, 432 by 438; the position of a top-level
            // window is not the form's to fix.
            if (widget == &window) {
                EXPECT_EQ(widget->size(), row.geometry.size());
            } else {
                EXPECT_EQ(widget->geometry(), row.geometry);
            }
        }
        // Rows without a family inherit their font, so neither family nor size is checked for
        // them. QFont::family() returns the family asked for, so the comparison does not depend on
        // that font being installed.
        if (*row.family) {
            EXPECT_EQ(widget->font().family(), QString::fromUtf8(row.family));
            // A size the form leaves open comes from the parent, as Qt resolves fonts.
            const int expected_size = row.point_size != not_set ? row.point_size
                                      : widget->parentWidget() ? widget->parentWidget()->font().pointSize()
                                                               : QApplication::font().pointSize();
            // For example, logoLabel leaves its size open and sits on aboutTab, whose row says 12,
            // so 12 is expected. The window has no parent and falls back to the application font.
            EXPECT_EQ(widget->font().pointSize(), expected_size);
        }
        if (row.text) {
            EXPECT_EQ(text_of(o), QString::fromUtf8(row.text));
        }
    }
}

// Relies on QObject::children() listing children in the order they were added. Calling raise() or
// lower() on a widget also moves it in that list, so this pins the stacking order among siblings
// too.
TEST_F(Form, ChildrenAreBuiltInTableOrder) {
    // Groups the table by parent while keeping row order; for MainWindow that gives centralwidget,
    // menubar, statusbar. Rows with an empty parent are left out.
    std::map<QString, std::vector<QString>> expected;
    for (const Row& row : form_table)
        if (*row.parent) expected[row.parent].push_back(row.name);
    for (const auto& [parent, names] : expected) {
        SCOPED_TRACE(parent.toStdString());
        std::vector<QString> actual;
        // Qt adds children of its own, such as the main window's internal layout, so names not in
        // the table are filtered out. A missing or repeated listed child still makes the lists
        // differ.
        for (QObject* child : object(parent.toStdString())->children())
            if (std::find(names.begin(), names.end(), child->objectName()) != names.end())
                actual.push_back(child->objectName());
        EXPECT_THAT(actual, ElementsAreArray(names));
    }
}

TEST_F(Form, TabsReadGeneralDevicesAboutWithTheirPagesAndTabZeroCurrent) {
    // Stops the test on a wrong count, so the loop below only asks for tabs that exist.
    ASSERT_EQ(form.tabWidget->count(), 3);
    const std::vector<std::pair<QWidget*, QString>> tabs = {
        {form.normalTab, "一般"}, {form.deviceTab, "设备"}, {form.aboutTab, "关于"}};
    for (int i = 0; i < 3; ++i) {
        // Compares pointers, which makes up for the empty parent the pages have in form_table.
        EXPECT_EQ(form.tabWidget->widget(i), tabs[i].first);
        EXPECT_EQ(form.tabWidget->tabText(i), tabs[i].second);
    }
    EXPECT_EQ(form.tabWidget->currentIndex(), 0);
    EXPECT_EQ(form.tabWidget->styleSheet(), QString::fromUtf8("QTabBar::tab{width:60}\nfont: 12pt \"微软雅黑\";"));
}

TEST_F(Form, GeneralPageShowsStatusThenServerThenKeyRows) {
    // Row order differs from build order here: the table creates the server and key widgets first
    // and the status pair last, yet the status pair takes row 0.
    const std::vector<std::pair<QWidget*, QWidget*>> rows = {
        {form.label, form.statusLabel}, {form.Label, form.host}, {form.Label_2, form.key}};
    // An assertion and not an expectation, because itemAt() returns null for a row that does not
    // exist and the loop dereferences the result.
    ASSERT_EQ(form.formLayout->rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(form.formLayout->itemAt(r, QFormLayout::LabelRole)->widget(), rows[r].first);
        EXPECT_EQ(form.formLayout->itemAt(r, QFormLayout::FieldRole)->widget(), rows[r].second);
    }
    // Laid out on screen from top to bottom as well.
    window.show();
    // The layout gives widgets their final positions when the window is shown, so y() is read only
    // after that. All three widgets share formLayoutWidget as parent, which makes their y values
    // comparable.
    ASSERT_TRUE(wait_until([&] { return form.formLayoutWidget->isVisible(); }));
    EXPECT_LT(form.statusLabel->y(), form.host->y());
    EXPECT_LT(form.host->y(), form.key->y());
}

TEST_F(Form, InitialStatesAndLayoutSettings) {
    // Start is enabled and stop disabled, the state for a program that is not running.
    EXPECT_TRUE(form.startButton->isEnabled());
    EXPECT_FALSE(form.stopButton->isEnabled());
    EXPECT_TRUE(form.host->text().isEmpty());
    EXPECT_TRUE(form.key->text().isEmpty());
    EXPECT_TRUE(form.statusLabel->styleSheet().isEmpty());
    EXPECT_EQ(form.deviceTableView->model(), nullptr);
    EXPECT_FALSE(form.deviceTableView->isSortingEnabled());
    EXPECT_EQ(form.logoLabel->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(form.label_12->wordWrap());
    EXPECT_FALSE(form.label_13->wordWrap());
    EXPECT_TRUE(form.menubar->actions().isEmpty());
    EXPECT_TRUE(form.statusbar->currentMessage().isEmpty());
    EXPECT_EQ(window.centralWidget(), form.centralwidget);
    EXPECT_EQ(window.menuBar(), form.menubar);
    EXPECT_EQ(window.statusBar(), form.statusbar);
    // setupUi() must only build the widgets; showing the window is left to the caller.
    EXPECT_FALSE(window.isVisible());

    EXPECT_EQ(form.formLayout->contentsMargins(), QMargins(5, 5, 5, 5));
    EXPECT_EQ(form.formLayout->horizontalSpacing(), 10);
    EXPECT_EQ(form.formLayout->verticalSpacing(), 10);
    // The list type is spelled out because the four pointers have two different classes and no
    // common type could be deduced. The object name in the message tells which layout failed.
    for (QLayout* box : std::initializer_list<QLayout*>{form.horizontalLayout_start_stop, form.verticalLayout,
                                                        form.verticalLayout_2, form.horizontalLayout_confirm})
        EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0)) << box->objectName().toStdString();
}

TEST_F(Form, SecondRetranslatePutsTextsBackAndLeavesStatesAlone) {
    // Taken before anything is changed, as it is the reference for the comparison after
    // retranslateUi().
    const std::vector<QString> original = texts();
    // Each of these four texts is set by the form, so retranslateUi() has to overwrite it. That
    // includes statusLabel: a status shown at run time is replaced by the initial text on every
    // retranslation.
    form.statusLabel->setText("启动");
    form.startButton->setText("x");
    form.tabWidget->setTabText(1, "x");
    form.label_8->clear();
    // From here on the changes are states and user input, which retranslateUi() must not touch.
    // Each one differs from its initial value, so a reset would be noticed.
    form.startButton->setEnabled(false);
    form.stopButton->setEnabled(true);
    form.tabWidget->setCurrentIndex(2);
    form.host->setText("broker.local");
    form.key->setText("agent-7");

    form.retranslateUi(&window);

    EXPECT_EQ(texts(), original);
    EXPECT_EQ(form.statusLabel->text(), "启动/停止");
    EXPECT_FALSE(form.startButton->isEnabled());
    EXPECT_TRUE(form.stopButton->isEnabled());
    EXPECT_EQ(form.tabWidget->currentIndex(), 2);
    EXPECT_EQ(form.host->text(), "broker.local");
    EXPECT_EQ(form.key->text(), "agent-7");
}

// Marks every text it is asked for, so a text that bypasses translation shows up unmarked.
class MarkingTranslator : public QTranslator {
public:
    // Turns "停止" into "<停止>" for the form's context. The null string returned for other contexts
    // means "no translation" to Qt, which then falls back to the source text.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (QByteArray(context) != "MainWindow") return {};
        return "<" + QString::fromUtf8(source) + ">";
    }
    // A QTranslator with no loaded file counts as empty. This one produces its texts in
    // translate(), so it has to say otherwise to be installed as a working translator.
    bool isEmpty() const override { return false; }
};

TEST_F(Form, EveryTextPassesThroughTranslationInContextMainWindow) {
    const std::vector<QString> original = texts();
    MarkingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // Installing a translator does not rewrite texts already set, and a plain QMainWindow does not
    // call retranslateUi() by itself.
    form.retranslateUi(&window);
    const std::vector<QString> translated = texts();
    // Translators apply to the whole application, so this one is removed before the assertions,
    // which may leave the test early. The texts were copied beforehand and keep their marks.
    QCoreApplication::removeTranslator(&translator);

    // Guards the indexing below. A text set without translation would come back without its
    // brackets and fail at its own index, tab titles included.
    ASSERT_EQ(translated.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(translated[i], "<" + original[i] + ">");
}

}  // namespace
