// The command protocol: one command message at a time, on the network thread.
#include "agentV2/agentmqtt.h"

#include "agentV2/log.h"

#include <stdexcept>

namespace {

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

// A message that cannot be processed further; it is abandoned where this is thrown.
class MessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const json::Value& member(const json::Value& message, const char* name) {
    const json::Value* value = message.find(name);
    if (!value) throw MessageError(std::string("member '") + name + "' is missing");
    return *value;
}

// A member moved out of a message that is not read again.
json::Value take_member(json::Value& message, const char* name) {
    for (auto& [member_name, value] : message.as_object())
        if (member_name == name) return std::move(value);
    throw MessageError(std::string("member '") + name + "' is missing");
}

// `command`, `params` and `serialNumber`: a text, or null for none.
Text text_member(const json::Value& message, const char* name) {
    const json::Value& value = member(message, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw MessageError(std::string("member '") + name + "' is neither a text nor null");
    return value.as_string();
}

struct InstrumentCommand {
    Text serial_number;
    Text command_text;
};

// Everything an instrument command reads, all of it before any instrument I/O.
InstrumentCommand instrument_command(const json::Value& message) {
    const Text command = text_member(message, "command");
    const Text params = text_member(message, "params");
    Text serial_number = text_member(message, "serialNumber");
    return {std::move(serial_number), AgentVisa::create_command(command, params)};
}

std::string log_text(const Text& text) { return text ? json::log_safe(*text) : "None"; }

// Replies are ASCII; these are the characters that count as trailing white space.
std::string strip_trailing_space(std::string reply) {
    const auto end = reply.find_last_not_of(" \t\n\v\f\r\x1c\x1d\x1e\x1f");
    reply.erase(end == std::string::npos ? 0 : end + 1);
    return reply;
}

}  // namespace

// Failures that abandon the message leave as exceptions; the steps done before stay done.
void AgentMqtt::process_message(std::string_view message_text) {
    LOG_DEBUG(log(), "message received. message: {}.", json::log_safe(message_text));
    json::Value message = json::parse(message_text);
    if (!message.is_object()) throw MessageError("the message is not a JSON object");

    const json::Value& command_type_value = member(message, "commandType");
    const json::Value& id = member(message, "transactionId");
    const std::string command_type = command_type_value.is_string() ? command_type_value.as_string() : "";
    const bool tested = command_type == "output" || command_type == "write" || command_type == "query";
    if (tested && !is_valid_transaction(transaction_id, id)) return;

    if (command_type == "start") {
        agent_visa.clear_connected_resources();
        transaction_id = id;
        calc_time_interval(id);
        LOG_INFO(log(), "Execution start.");
    } else if (command_type == "output") {
        const auto [serial_number, command_text] = instrument_command(message);
        if (!agent_visa.execute_write_command(serial_number, command_text)) {
            LOG_ERROR(log(), "Error occurred. output command does not execute properly. execution stopped.");
            transaction_id.reset();
        }
    } else if (command_type == "write" || command_type == "write_with_time") {
        const auto [serial_number, command_text] = instrument_command(message);
        if (!agent_visa.execute_write_command(serial_number, command_text)) {
            LOG_WARNING(log(), "Warning. Execute command failed: {}", log_text(command_text));
        }
    } else if (command_type == "query") {
        const auto [serial_number, command_text] = instrument_command(message);
        const Text reply = agent_visa.execute_query_command(serial_number, command_text);
        const std::int64_t interval = calc_time_interval(id);
        // Moved, not copied (an initializer list would copy): an echoed value may be as large as
        // the payload.
        json::Value::Object result;
        result.emplace_back("userId", take_member(message, "userId"));
        result.emplace_back("channel", take_member(message, "channel"));
        result.emplace_back("data", reply ? json::Value(strip_trailing_space(*reply)) : json::Value());
        result.emplace_back("interval", interval);
        result.emplace_back("tag", "query");
        results.emplace_back(std::move(result));
    } else if (command_type == "end") {
        transaction_id.reset();
        agent_visa.close_connected_resources();
        update_time.clear();
        LOG_INFO(log(), "Execution end.");
    } else {
        const json::Value& serial_number = member(message, "serialNumber");
        const json::Value& command = member(message, "command");
        const json::Value& params = member(message, "params");
        LOG_WARNING(log(), "Illegal state. serial_number: {} - command: {} - params: {} - tag: {}",
                    json::log_text(serial_number), json::log_text(command), json::log_text(params),
                    json::log_text(command_type_value));
    }
}

bool AgentMqtt::is_valid_transaction(const std::optional<json::Value>& exec_transaction_id,
                                     const json::Value& command_transaction_id) {
    if (exec_transaction_id && !json::is_empty(*exec_transaction_id) && *exec_transaction_id == command_transaction_id) {
        return true;
    }
    LOG_WARNING(log(), "Illegal state. Error transaction_id. exec_transaction_id: {}, command transaction_id: {}",
                exec_transaction_id ? json::log_text(*exec_transaction_id) : "None",
                json::log_text(command_transaction_id));
    return false;
}

std::int64_t AgentMqtt::calc_time_interval(const json::Value& key) {
    if (key.is_array() || key.is_object()) throw MessageError("a transaction id must be a text or a number");
    const auto now = options.clock();
    const auto [entry, added] = update_time.try_emplace(key, now);
    // A steady clock never goes back; should it seem to, the interval is 0, never negative.
    if (added || now < entry->second) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry->second).count();
}
