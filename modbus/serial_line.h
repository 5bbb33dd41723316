#pragma once

// The serial line a Modbus RTU master or slave speaks on: its settings and
// the line speeds a serial driver can be set to.

#include <termios.h>

#include <optional>
#include <string>

namespace kiv::rtu {

struct SerialSettings {
    std::string port;
    int baud = 9600;  // bit/s
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
    int response_timeout_ms = 500;  // how long the master waits for an answer
};

struct LineSpeed {
    int baud;       // bit/s
    speed_t speed;  // the termios constant
};

// The standard rates, slowest first.
inline constexpr LineSpeed kLineSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The termios constant of a standard rate; nullopt for any other.
inline std::optional<speed_t> termios_speed(int baud) {
    for (const LineSpeed& s : kLineSpeeds) {
        if (s.baud == baud) return s.speed;
    }
    return std::nullopt;
}

inline bool is_standard_baud(int baud) { return termios_speed(baud).has_value(); }

}  // namespace kiv::rtu
