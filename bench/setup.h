#pragma once
// What the benchmarks set up: the broker's configuration, the bench instrument, and the command
// messages sent to the agent.

#include <string>
#include <string_view>

namespace bench {

// Appended to the broker's generated configuration. Its log keeps notices (a dropped message is
// one) and leaves out the per-message debug lines, which would cost it time in every figure.
inline constexpr const char* broker_config = "log_type none\nlog_type error\nlog_type warning\nlog_type notice\n";

inline const std::string results_topic = "resultTestTopic";
inline constexpr const char* serial_number = "SN1";
inline constexpr const char* resource_name = "USB0::0x1AB1::0x0E11::SN1::INSTR";
inline constexpr const char* identity = "ACME,PS-1,SN1,1.0\n";
inline constexpr const char* measured_voltage = "+1.25E+01\n";

inline std::string start_message() { return R"({"commandType": "start", "transactionId": "t"})"; }

inline std::string write_message() {
    return R"({"commandType": "write", "transactionId": "t", "serialNumber": "SN1", "command": "VOLT", "params": "12.5"})";
}

// The query's result carries `user_id` and `channel` back, so each answer names its question.
inline std::string query_message(std::string_view user_id, long channel) {
    return std::string(R"({"commandType": "query", "transactionId": "t", "serialNumber": "SN1", "command": "MEAS:VOLT?", "params": "", "userId": ")") +
           std::string(user_id) + R"(", "channel": )" + std::to_string(channel) + "}";
}

inline bool is_report(std::string_view payload) { return payload.find(R"("tag": "report")") != std::string_view::npos; }

// The result of query_message(user_id, channel).
inline bool is_result(std::string_view payload, std::string_view user_id, long channel) {
    const std::string head = std::string(R"({"userId": ")") + std::string(user_id) + R"(", "channel": )" +
                             std::to_string(channel) + ",";
    return payload.starts_with(head) && payload.find(R"("tag": "query")") != std::string_view::npos;
}

}  // namespace bench
