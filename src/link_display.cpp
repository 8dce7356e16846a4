/*
 * Turns the state of the broker link into the label, style sheet and tooltip a user sees.
 * link_display picks these by state and, while a retry is pending, builds the tooltip from the
 * reason the last connection ended and the delay. The functions keep no state, so the same input
 * gives the same texts.
 */
#include "link_display.h"

const QString duplicate_key_text = QStringLiteral("可能有另一个客户端正在使用相同的认证标识。");

namespace {

const QString waiting_style = QStringLiteral("color:orange;");

// One Chinese line on what happened; the English reason below it names the details.
QString end_summary(const LinkEnd& end) {
    // Only a refusal carries a code into its text. A stopped link has no sentence of its own and
    // falls through to the empty text.
    switch (end.kind) {
    case LinkEnd::Kind::unreachable: return QStringLiteral("无法连接到 MQTT 服务器。");
    case LinkEnd::Kind::refused: return QStringLiteral("MQTT 服务器拒绝了连接（返回码 %1）。").arg(end.code);
    case LinkEnd::Kind::keep_alive: return QStringLiteral("MQTT 服务器在保活时间内没有响应。");
    case LinkEnd::Kind::closed: return QStringLiteral("MQTT 服务器关闭了连接。");
    case LinkEnd::Kind::lost: return QStringLiteral("与 MQTT 服务器的连接中断。");
    case LinkEnd::Kind::subscription_refused: return QStringLiteral("认证标识的订阅被拒绝。");
    case LinkEnd::Kind::deaf: return QStringLiteral("MQTT 服务器不再向代理转发消息。");
    case LinkEnd::Kind::stopped: break;
    }
    return {};
}

// The cast comes before the division to keep the fraction: 2500 ms gives "2.5", where integer
// division would give 2.
QString seconds(std::chrono::milliseconds delay) {
    return QString::number(static_cast<double>(delay.count()) / 1000.0, 'f', 1);
}

}  // namespace

LinkDisplay link_display(const LinkStatus& status, const QString& broker) {
    LinkDisplay display;
    switch (status.state) {
    case LinkStatus::State::connected:
        display = {QStringLiteral("启动"), QStringLiteral("color:green;"),
                   QStringLiteral("已连接到 MQTT 服务器 %1。").arg(broker)};
        break;
    case LinkStatus::State::connecting:
        display = {QStringLiteral("连接中…"), waiting_style, QStringLiteral("正在连接 MQTT 服务器 %1。").arg(broker)};
        break;
    case LinkStatus::State::retrying:
        // Both values go into one arg call, which fills the places in a single pass. With chained
        // calls, a "%2" inside the reason would be taken for the place of the delay.
        display = {QStringLiteral("重新连接…"), waiting_style,
                   end_summary(status.last_end) + QStringLiteral("\n%1\n%2 秒后重新连接。")
                                                      .arg(QString::fromStdString(status.last_end.reason),
                                                           seconds(status.retry_in))};
        break;
    }
    // Placed after the switch so that the hint is added in whatever state the link is, connected
    // included.
    if (status.duplicate_key_suspected) display.tooltip += QStringLiteral("\n") + duplicate_key_text;
    return display;
}

LinkDisplay stopped_display() { return {QStringLiteral("停止"), QStringLiteral("color:red;"), QString()}; }

// Each separator is added only with its part, so an empty detail leaves no trailing line break.
QString tray_tooltip(const QString& status_text, const QString& detail) {
    QString tooltip = QStringLiteral("Orvanta Agent");
    if (!status_text.isEmpty()) tooltip += QStringLiteral(" - ") + status_text;
    if (!detail.isEmpty()) tooltip += QStringLiteral("\n") + detail;
    return tooltip;
}
