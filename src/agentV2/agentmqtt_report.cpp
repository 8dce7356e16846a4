// The report loop and publishing: reports from the report thread, query results from the network
// thread, and which report counts as written.
#include "agentV2/agentmqtt.h"

#include "agentV2/log.h"

#include <mosquitto.h>

#include <algorithm>
#include <exception>

namespace {

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

}  // namespace

bool AgentMqtt::reporting_now() {
    const std::lock_guard lock(report_mutex);
    return reporting;
}

// The sleep ends early at a stop, so a stopped session's report thread does not linger.
void AgentMqtt::report() {
    std::unique_lock lock(report_mutex);
    while (report_flag) {
        reporting = true;
        lock.unlock();
        send_report(agent_visa.collect_resources());
        lock.lock();
        reporting = false;
        report_wake.wait_for(lock, options.report_period, [this] { return !report_flag; });
    }
}

// A report counts (for the status file) only once it is on the wire: one collected while the
// connection went away is dropped by the library and must never show as the last report.
void AgentMqtt::send_report(const std::vector<std::string>& serial_numbers) {
    {
        const std::lock_guard lock(report_out_mutex);
        report_in_flight = true;
        written_meanwhile.clear();
    }
    const int mid = send(json::Value::Object{{"agentKey", subscribe_topic},
                                             {"serialNumbers", json::Value::Array(serial_numbers.begin(), serial_numbers.end())},
                                             {"tag", "report"}});
    {
        const std::lock_guard lock(report_out_mutex);
        report_in_flight = false;
        const bool written = std::find(written_meanwhile.begin(), written_meanwhile.end(), mid) != written_meanwhile.end();
        written_meanwhile.clear();
        unwritten_report.reset();
        if (mid == 0) return;
        if (!written) {
            unwritten_report.emplace(mid, serial_numbers);
            return;
        }
    }
    if (report_listener) report_listener(serial_numbers);
}

void AgentMqtt::report_written(int mid) {
    std::vector<std::string> serial_numbers;
    {
        const std::lock_guard lock(report_out_mutex);
        if (report_in_flight) written_meanwhile.push_back(mid);
        if (!unwritten_report || unwritten_report->first != mid) return;
        serial_numbers = std::move(unwritten_report->second);
        unwritten_report.reset();
    }
    if (report_listener) report_listener(serial_numbers);
}

int AgentMqtt::send(json::Value data) {
    LOG_DEBUG(log(), "Send Message: {}", json::repr(data));
    const std::string text = json::write(data);
    data = json::Value();  // an echoed value may be as large as the payload it came in
    int mid = 0;
    const int rc = mosquitto_publish(client.get(), &mid, publish_topic.c_str(), static_cast<int>(text.size()),
                                     text.data(), 0, false);
    if (rc == MOSQ_ERR_SUCCESS) return mid;
    LOG_DEBUG(log(), "Message not sent: {}", mosquitto_strerror(rc));
    return 0;
}

void AgentMqtt::on_publish(mosquitto*, void* userdata, int mid) noexcept {
    LOG_DEBUG(log(), "mid: {}", mid);
    try {
        static_cast<AgentMqtt*>(userdata)->report_written(mid);
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. {}", error.what());
    }
}
