/*
 * Turns the checks made on an agent key into Chinese texts for the user. A key that cannot be used
 * gets the one reason that rules it out, while a usable one may collect several warnings. Texts
 * that quote the key use its shown form, not the raw bytes.
 */
#include "panel/key_advice.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/link/probe.h"
#include "panel/settings_text.h"

namespace key_advice {

std::optional<QString> refusal(const std::string& key) {
    const auto refused = agent_key::refusal(key);
    if (!refused) return std::nullopt;
    switch (refused->problem) {
    case agent_key::Problem::empty: return QStringLiteral("认证标识不能只由空白字符组成。");
    case agent_key::Problem::wildcard:
        return QStringLiteral("认证标识不能包含“+”、“#”或“*”：MQTT 服务器把它们当作通配符，这样会收到发给其他客户端的命令，"
                              "却永远收不到发给自己的命令。");
    case agent_key::Problem::reserved:
        return QStringLiteral("认证标识不能以“%1”开头：它保留给客户端程序的链路探测主题。")
            .arg(QString::fromUtf8(link_probe::reserved_prefix.data(),
                                   static_cast<int>(link_probe::reserved_prefix.size())));
    case agent_key::Problem::nul: return QStringLiteral("认证标识不能包含 NUL 字符。");
    case agent_key::Problem::too_long:
        // size() counts bytes, not characters: a key of two Chinese characters in UTF-8 is
        // reported as 6 bytes.
        return QStringLiteral("认证标识过长（%1 字节），最多允许 %2 字节。").arg(key.size()).arg(agent_key::max_bytes);
    case agent_key::Problem::invalid_character:
        return QStringLiteral("认证标识含有 MQTT 主题中不允许的字符（控制字符或非字符）。");
    }
    return std::nullopt;
}

// The checks are independent, so a key such as " a/b" gets both texts, and an empty list means
// there is nothing to warn about.
QStringList warnings(const std::string& key) {
    QStringList found;
    if (agent_key::has_outer_white_space(key)) {
        found << QStringLiteral("认证标识 %1 的开头或结尾含有空白字符。\n将按原样使用该标识，对端必须使用完全相同的标识。")
                     .arg(from_utf8(agent_key::shown(key)));
    }
    if (agent_key::may_alias(key)) {
        found << QStringLiteral("认证标识 %1 含有“/”或“.”。\n有些 MQTT 服务器把“/”映射为“.”，在这样的服务器上，"
                                "仅在这两个字符上不同的认证标识会指向同一个客户端程序。")
                     .arg(from_utf8(agent_key::shown(key)));
    }
    return found;
}

QString in_use(const std::string& key, long holder) {
    const QString process = holder ? QStringLiteral("（进程 %1）").arg(holder) : QString();
    // Both values go into one arg() call, so a "%2" inside the key itself is not taken for a
    // placeholder.
    return QStringLiteral("认证标识 %1 已由本机上的另一个客户端程序%2使用。\n请先停止该程序，或使用其他认证标识。")
        .arg(from_utf8(agent_key::shown(key)), process);
}

}  // namespace key_advice
