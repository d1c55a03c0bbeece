#pragma once

// The commands the capture helper takes, as text; nothing else is understood. No Qt here.

#include <cstddef>
#include <cstdint>
#include <string>

struct CaptureCommand
{
    enum Kind
    {
        Open,
        Flows,
        Stop,
        Echo
    };
    Kind kind = Stop;
    // Open: 0 download, 1 upload.
    int direction = 0;
    // Open: the campus address to count for; Echo: the host to ask. Network byte order.
    std::uint32_t address = 0;
};

// Reads one command:
//   "open down A" / "open up A"  count for the 10.0.x.x address A on the adapter that holds it (again on
//                                a roam: the new capture opens before the old one is drained)
//   "flows"                      keep the bytes per flow and announce new flows
//   "stop"                       hand the last bytes over and end
//   "echo H"                     one ICMP echo to the campus reference host H, and its answer
// A line's end after the command is allowed. Returns null when the command is taken, otherwise why it is
// refused (a line for the answer).
const char *parseCaptureCommand(const char *data, std::size_t size, const char *referenceHost,
                                CaptureCommand *command);

// The filter of a capture for the 10.0.x.x address (network byte order) in one direction (0 download,
// 1 upload): this computer's traffic with the outside, neither the campus's public /16 (campusPrefix,
// two dotted octets) nor the campus's own 10.0.
std::string captureFilter(int direction, std::uint32_t address, const char *campusPrefix);
