// Quitting a panel process from the tray while its session's threads run: status 0, no crash.

#include "support/broker.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gmock/gmock.h>

namespace {

TEST(PanelProcess, QuitWhileTheSessionRunsEndsWithStatusZero) {
    Broker broker;
    // The watcher subscribes before the child starts, since a report published earlier could be
    // missed.
    MqttClient watcher(broker.port());
    watcher.subscribe("resultTestTopic");
    TempDir home;

    // Declared after home and so destroyed before it: if an assertion leaves the test early,
    // QProcess kills the child while the folder object still exists.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert("APPDATA", QString::fromStdString((home / "appdata").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(PANEL_QUIT_CHILD, {QString::number(broker.port())});
    ASSERT_TRUE(child.waitForStarted(10'000));

    // A report shows that the session is at work; the child then quits by itself, and the test
    // only waits.
    EXPECT_TRUE(watcher.next().has_value()) << "the child's session never reported";
    const bool finished = child.waitForFinished(60'000);
    const std::string output = child.readAll().toStdString();
    ASSERT_TRUE(finished) << output;
    // A crash shows up here as CrashExit; the exit code means something only after a normal exit.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
}

}  // namespace
