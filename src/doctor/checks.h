#pragma once
// The doctor checks that need no configuration, or only its ports.

#include <cstdint>
#include <string>
#include <string_view>

#include "doctor/doctor_report.h"

// Pass when `path` names a directory (links followed); anything else warns. Nothing is created.
DoctorCheck path_check(std::string_view name, const std::string& path);

struct ListenerPorts {
    std::uint16_t mqtt, mqtts, ws, wss;
};

// The four listener ports must all differ.
DoctorCheck ports_check(const ListenerPorts& ports);

// The service status command, built and shown but never run.
DoctorCheck service_probe();

// The firewall status commands, built and counted but never run.
DoctorCheck firewall_probe();
