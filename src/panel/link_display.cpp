/*
 * Turns the link's state into the texts, colour and mark that the panel shows. A LinkView takes in
 * status changes through follow() and keeps what later texts need: the last failure, the time of
 * the next attempt and whether the link was ever up. display() then builds the whole result from
 * that memory and the time it is given, so it can be called again and again between changes to run
 * the countdown.
 */
#include "panel/link_display.h"

#include <mosquitto.h>

#include <utility>

const QString duplicate_key_text = QStringLiteral("可能有另一个客户端正在使用相同的认证标识。");

namespace {

const QString waiting_style = QStringLiteral("color:orange;");

// The return codes of MQTT 3.1.1, as a user reads them.
QString refusal_reason(int return_code) {
    // These are the broker's own answers to a connection request, a different number range from
    // the library codes, so the TLS check below leaves refusals out.
    switch (return_code) {
    case 1: return QStringLiteral("不支持客户端的协议版本");
    case 2: return QStringLiteral("认证标识不被接受");
    case 3: return QStringLiteral("服务不可用");
    case 4: return QStringLiteral("用户名或密码错误");
    case 5: return QStringLiteral("未获授权");
    default: return QStringLiteral("原因未知");
    }
}

// One Chinese sentence on what happened; the technical reason follows it.
QString end_summary(const LinkEnd& end) {
    // A failed handshake and an unknown name come as library codes of their own, whatever the kind.
    if (end.code == MOSQ_ERR_TLS && end.kind != LinkEnd::Kind::refused)
        return QStringLiteral("与 MQTT 服务器建立加密连接（TLS）失败，请检查证书和加密设置。");
    switch (end.kind) {
    case LinkEnd::Kind::unreachable:
        if (end.code == MOSQ_ERR_EAI) return QStringLiteral("找不到 MQTT 服务器：无法解析服务器地址。");
        return QStringLiteral("无法连接到 MQTT 服务器。");
    case LinkEnd::Kind::refused:
        return QStringLiteral("MQTT 服务器拒绝了连接：%1（返回码 %2）。").arg(refusal_reason(end.code)).arg(end.code);
    case LinkEnd::Kind::keep_alive: return QStringLiteral("MQTT 服务器在保活时间内没有响应。");
    case LinkEnd::Kind::closed: return QStringLiteral("MQTT 服务器关闭了连接。");
    case LinkEnd::Kind::lost: return QStringLiteral("与 MQTT 服务器的连接中断。");
    case LinkEnd::Kind::subscription_refused: return QStringLiteral("MQTT 服务器拒绝了认证标识的订阅。");
    case LinkEnd::Kind::deaf: return QStringLiteral("MQTT 服务器不再向本地客户端程序转发消息。");
    // A deliberate stop has no failure to explain, so it gives an empty summary.
    case LinkEnd::Kind::stopped: break;
    }
    return {};
}

// Whole seconds, rounded up: "1 秒" until the attempt is due.
long long seconds_until(LinkView::Clock::time_point when, LinkView::Clock::time_point now) {
    // With 1200 ms left this gives 2, and with 300 ms left 1. Once the time has passed the result
    // is held at 0 rather than going negative.
    const auto left = std::chrono::ceil<std::chrono::seconds>(when - now).count();
    return left > 0 ? left : 0;
}

}  // namespace

QString end_text(const LinkEnd& end) {
    return end_summary(end) + QStringLiteral("\n详细信息：") + QString::fromStdString(end.reason);
}

LinkView::LinkView(QString broker) : broker(std::move(broker)) {}

// Connecting leaves last_end alone, so the reason for the last failure stays readable during a new
// attempt; only a connection clears it. The relative retry_in is stored as a point in time: a 5 s
// wait taken in at second 10 becomes second 15, and display() at second 12 shows 3.
void LinkView::follow(const LinkStatus& status, Clock::time_point now) {
    state = status.state;
    duplicate_key_suspected = status.duplicate_key_suspected;
    switch (status.state) {
    case LinkStatus::State::connected:
        ever_connected = true;
        last_end.reset();
        break;
    case LinkStatus::State::retrying:
        last_end = status.last_end;
        next_attempt = now + status.retry_in;
        break;
    case LinkStatus::State::connecting: break;
    }
}

bool LinkView::counting_down() const { return state == LinkStatus::State::retrying; }

// Without a recorded failure, a link that is not up shows as a first attempt. With one, the label
// depends on whether the link was ever up, and the tooltip gives the reason followed by the
// countdown or, during an attempt, a note that it is under way.
LinkDisplay LinkView::display(Clock::time_point now) const {
    LinkDisplay display;
    if (state == LinkStatus::State::connected) {
        display = {QStringLiteral("启动"), QStringLiteral("color:green;"),
                   QStringLiteral("已连接到 MQTT 服务器 %1。").arg(broker), LinkMark::connected};
    } else if (!last_end) {
        display = {QStringLiteral("连接中…"), waiting_style, QStringLiteral("正在连接 MQTT 服务器 %1。").arg(broker),
                   LinkMark::waiting};
    } else {
        // The label says which it is; the attempts go on either way.
        const QString label = ever_connected ? QStringLiteral("连接已中断，重连中…") : QStringLiteral("无法连接服务器，重试中…");
        const QString next = state == LinkStatus::State::retrying
                                 ? QStringLiteral("%1 秒后重新连接。").arg(seconds_until(next_attempt, now))
                                 : QStringLiteral("正在重新连接…");
        display = {label, waiting_style, end_text(*last_end) + QStringLiteral("\n") + next, LinkMark::waiting};
    }
    // Added last, so the suspicion shows in whatever state the link is, connected included.
    if (duplicate_key_suspected) display.tooltip += QStringLiteral("\n") + duplicate_key_text;
    return display;
}

LinkDisplay stopped_display() {
    return {QStringLiteral("停止"), QStringLiteral("color:red;"), QString(), LinkMark::stopped};
}

// Empty parts are left out together with their line break, so the title can stand alone.
QString tray_tooltip(const QString& title, const QString& status_text, const QString& detail) {
    QString tooltip = title;
    if (!status_text.isEmpty()) tooltip += QStringLiteral("\n运行状态：") + status_text;
    if (!detail.isEmpty()) tooltip += QStringLiteral("\n") + detail;
    return tooltip;
}
