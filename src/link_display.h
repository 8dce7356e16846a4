#pragma once
// What the panel shows of the broker link, started or stopped: the status row and the tray icon's
// tooltip. Pure, so each state's texts are tested by table.

#include "agentV2/session_supervisor.h"

#include <QString>

struct LinkDisplay {
    QString text;     // the status label
    QString style;    // its style sheet
    QString tooltip;  // the status label's tooltip: the broker, or why the link is down
};

// `broker` is "host:port".
LinkDisplay link_display(const LinkStatus& status, const QString& broker);
// No agent runs: red "停止", with no tooltip.
LinkDisplay stopped_display();

// The tray icon's tooltip: the program's name, then what the status row says.
QString tray_tooltip(const QString& status_text, const QString& detail);

extern const QString duplicate_key_text;
