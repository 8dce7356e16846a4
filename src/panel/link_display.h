#pragma once
// What the panel shows of the broker link, started or stopped: the status row and the tray icon's
// tooltip. Pure (the time is passed in), so each state's texts are tested by table.

#include "agentV2/supervisor/session_supervisor.h"

#include <QString>

#include <chrono>
#include <optional>

// The tray icon's mark: the status row's colour.
enum class LinkMark { connected, waiting, stopped };

struct LinkDisplay {
    QString text;     // the status label
    QString style;    // its style sheet
    QString tooltip;  // the status label's tooltip: the broker, or why the link is down
    LinkMark mark = LinkMark::stopped;
};

// The link of one start, from the changes its supervisor reports. It remembers what a single
// change does not tell: whether the link has been up since 启动, why it last went down, and when
// the next attempt comes, so that the countdown runs while the tooltip is read.
class LinkView {
public:
    using Clock = std::chrono::steady_clock;

    // `broker` is "host:port".
    explicit LinkView(QString broker);

    void follow(const LinkStatus& status, Clock::time_point now);
    LinkDisplay display(Clock::time_point now) const;
    // Whether display() changes with the time: a retry is being waited for.
    bool counting_down() const;

private:
    const QString broker;
    LinkStatus::State state = LinkStatus::State::connecting;
    bool ever_connected = false;
    std::optional<LinkEnd> last_end;  // since the link was last up
    Clock::time_point next_attempt{};
    bool duplicate_key_suspected = false;
};

// No agent runs: red "停止", with no tooltip, and the stopped mark.
LinkDisplay stopped_display();

// The tray icon's tooltip: the window's title, then what the status row says.
QString tray_tooltip(const QString& title, const QString& status_text, const QString& detail);

// Why the link went down, in Chinese, then the technical detail.
QString end_text(const LinkEnd& end);

extern const QString duplicate_key_text;
