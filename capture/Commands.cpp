/*
 * Turns one line of text from the capture helper's input into a CaptureCommand, or into the reason
 * it is refused, and builds the capture filter for an open command. parseCaptureCommand drops one
 * trailing newline, caps the line at 64 bytes and refuses embedded NULs. It then matches the four
 * exact command forms; every address goes through readAddress. captureFilter takes the direction
 * and address an Open command carries.
 */
#include "capture/Commands.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// Dotted decimal only: inet_pton takes no octal, hex or short forms, and no leading zeros.
bool readAddress(const std::string &text, std::uint32_t *address)
{
    in_addr parsed = {};
    // 15 is the length of the longest dotted quad, 255.255.255.255.
    if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    *address = parsed.s_addr;
    return true;
}

} // namespace

const char *parseCaptureCommand(const char *data, std::size_t size, const char *referenceHost,
                                CaptureCommand *command)
{
    // Only one newline is dropped, so "stop\n\n" is still refused.
    if (size > 0 && data[size - 1] == '\n')
        --size;
    if (size == 0 || size > 64)
        return "refused: no command of this helper";
    const std::string line(data, size);
    if (line.find('\0') != std::string::npos)
        return "refused: no command of this helper";
    *command = CaptureCommand();
    if (line == "stop") {
        command->kind = CaptureCommand::Stop;
        return nullptr;
    }
    if (line == "flows") {
        command->kind = CaptureCommand::Flows;
        return nullptr;
    }
    if (line.rfind("echo ", 0) == 0) {
        std::uint32_t host = 0;
        std::uint32_t reference = 0;
        if (!readAddress(line.substr(5), &host))
            return "refused: not an IPv4 address";
        // The comparison is numeric. If referenceHost does not read as an address, every echo is
        // refused.
        if (!readAddress(referenceHost, &reference) || host != reference)
            return "refused: echo only to the campus reference host";
        command->kind = CaptureCommand::Echo;
        command->address = host;
        return nullptr;
    }
    std::string rest;
    if (line.rfind("open down ", 0) == 0) {
        command->direction = 0;
        rest = line.substr(10);
    } else if (line.rfind("open up ", 0) == 0) {
        command->direction = 1;
        rest = line.substr(8);
    } else {
        return "refused: no command of this helper (interfaces and filters are never taken)";
    }
    std::uint32_t address = 0;
    if (!readAddress(rest, &address))
        return "refused: not an IPv4 address";
    const auto *octets = reinterpret_cast<const unsigned char *>(&address);
    if (octets[0] != 10 || octets[1] != 0)
        return "refused: not a campus address (10.0.x.x)";
    command->kind = CaptureCommand::Open;
    command->address = address;
    return nullptr;
}

std::string captureFilter(int direction, std::uint32_t address, const char *campusPrefix)
{
    char local[INET_ADDRSTRLEN] = {};
    in_addr in = {};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, local, sizeof local);
    const std::string prefix = campusPrefix;
    return direction == 0
               ? "ip dst host " + std::string(local) + " and not src net ( " + prefix + " or 10.0 )"
               : "ip src host " + std::string(local) + " and not dst net ( " + prefix + " or 10.0 )";
}
